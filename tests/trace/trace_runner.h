// SPDX-License-Identifier: MIT
// Running a test program with the tracer preloaded in front of it (under
// the emulator in a cross build, where the preload and the tracer's
// variables go to the emulated program with -E), bounded in time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_command.h"
#include "trace_paths.h"

extern char **environ;

namespace trace_test {

struct Outcome {
    int status = -1; // the exit status, or -1 when the program did not exit normally
    long pid = -1;
    bool timed_out = false; // killed after the test's time limit
    std::string out;
    std::string err;
};

inline std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

using dispmw::test::kNative;
using dispmw::test::program_command;
using dispmw::test::ProgramCommand;
using dispmw::test::variable_of;

class TraceTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = std::string(kWorkRoot) + "/trace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        work_ = pattern;
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }

    // Runs a program with the given variables; with `preload`, the tracer in
    // front of it.  A program still running after `limit_` is killed.
    Outcome run(const char *program, std::vector<std::string> args, std::vector<std::string> variables,
                bool preload = true)
    {
        if (preload)
            variables.push_back(std::string("LD_PRELOAD=") + kTracer);

        // Our own environment without anything of the tracer's.
        ProgramCommand command = program_command(kEmulator, program, args, variables, [](std::string_view e) {
            return e.starts_with("DISPMW_TRACE") || e.starts_with("DISPMW_RECORD");
        });
        return launch(std::move(command));
    }

    // Runs a command line as it is, with our environment (less the tracer's
    // variables, any preload and the emulated program's library path) and
    // the given variables: a program that sees to the emulator itself.
    Outcome run_command(std::vector<std::string> argv, const std::vector<std::string> &variables)
    {
        const std::vector<std::string> args(argv.begin() + 1, argv.end());
        ProgramCommand command = program_command(kNative, argv.front(), args, variables, [](std::string_view e) {
            return e.starts_with("DISPMW_TRACE") || e.starts_with("DISPMW_RECORD") ||
                   variable_of(e, "LD_LIBRARY_PATH") || variable_of(e, "DRVIPC_DRY_RUN") ||
                   variable_of(e, "DISPSIM_SOCKET");
        });
        return launch(std::move(command));
    }

    Outcome launch(ProgramCommand command)
    {
        const std::string program = command.argv.empty() ? std::string() : command.argv.front();
        const std::filesystem::path out = work_ / "stdout", err = work_ / "stderr";
        Outcome r;
        std::vector<char *> cargv = command.argv_pointers(), cenv = command.env_pointers();
        std::vector<char *> eargv = command.emulated_argv_pointers(), eenv = command.emulated_env_pointers();
        const pid_t child = fork();
        if (child == 0)
            _exit(dispmw::test::exec_redirected(cargv.data(), cenv.data(), nullptr, out.c_str(), err.c_str(),
                                                eargv.data(), eenv.data()));
        EXPECT_GT(child, 0) << std::strerror(errno);
        if (child < 0)
            return r;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            r.timed_out = true;
            kill(child, SIGKILL);
            done = waitpid(child, &status, 0);
        }
        EXPECT_EQ(done, child);
        EXPECT_FALSE(r.timed_out) << program << " still ran after " << limit_.count() << " s";
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.pid = child; // exec keeps it, and so does the emulator, whose guest is that process
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    std::filesystem::path work_;
    std::chrono::seconds limit_{60};
};

} // namespace trace_test
