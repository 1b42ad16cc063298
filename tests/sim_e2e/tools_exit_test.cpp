// SPDX-License-Identifier: MIT
// What the programs' exit statuses tell, against a dispsimd of the test's
// own: output that cannot be written is a failure with one line, in every
// program we ship; a daemon that does not answer makes a call fail within
// its bound, and the next call, once it answers again, works.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "program_command.h"
#include "sim_daemon.h"
#include "tools_exit_paths.h"

namespace dispmw::test {
namespace {

struct Outcome {
    int status = -1; // the exit status, -1 when the program did not exit normally
    std::string out;
    std::string err;
};

void PrintTo(const Outcome &r, std::ostream *os)
{
    *os << "exit " << r.status << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t occurrences(const std::string &haystack, std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
        ++n;
    return n;
}

struct Invocation {
    const char *program;           // empty: not in this build
    bool emulated;                 // a program of the build's machine (under the emulator in a cross build)
    std::vector<std::string> args; // after the program
    std::vector<std::string> env;  // "NAME=value" for it
    std::string input;             // its standard input
};

class ToolsExit : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        if (IsSkipped())
            return;
        // A full device of our own: writes to it fail with ENOSPC.
        full_ = daemon_.folder() + "/full";
        if (::mknod(full_.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
            GTEST_SKIP() << "cannot make a character device here (mknod: " << std::strerror(errno) << ")";
    }

    // Runs it with standard output to `out`; standard input and error are
    // files in the daemon's folder.
    Outcome run(const Invocation &r, const std::string &out, unsigned seconds = 120)
    {
        std::vector<std::string> variables = r.env;
        // The daemon is the one the tests start (DISPSIM_HOST_DAEMON may name another machine's build).
        const std::string program = r.program == kDispsimd ? SimDaemon::program() : std::string(r.program);
        ProgramCommand command = program_command(r.emulated ? kEmulator : kNative, program, r.args, variables,
                                                 [](std::string_view e) { return variable_of(e, "DRVIPC_DRY_RUN"); });
        const std::string in = daemon_.folder() + "/stdin", err = daemon_.folder() + "/stderr.tool";
        {
            std::ofstream file(in, std::ios::binary | std::ios::trunc);
            file << r.input;
        }
        std::vector<char *> cargv = command.argv_pointers(), cenv = command.env_pointers();
        std::vector<char *> eargv = command.emulated_argv_pointers(), eenv = command.emulated_env_pointers();
        const pid_t child = spawn([&] {
            return exec_redirected(cargv.data(), cenv.data(), in.c_str(), out.c_str(), err.c_str(), eargv.data(),
                                   eenv.data());
        });
        const int status = wait_child(child, seconds);
        Outcome o;
        o.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = out == full_ ? "" : read_file(out);
        o.err = read_file(err);
        return o;
    }

    std::string full_;
};

struct FullCase {
    std::string name;
    Invocation run;
    std::string line; // the one line on stderr that says so, or its start
};

void PrintTo(const FullCase &c, std::ostream *os)
{
    *os << c.name;
}

class FullOutput : public ToolsExit, public ::testing::WithParamInterface<FullCase> {};

// Written to a file, the command succeeds and prints something; written to
// a full device, it exits 1 with one line that says why, once.
TEST_P(FullOutput, IsAFailureWithOneLine)
{
    const FullCase &c = GetParam();
    if (*c.run.program == '\0')
        GTEST_SKIP() << "not built for this machine";
    const Outcome to_file = run(c.run, daemon_.folder() + "/stdout");
    ASSERT_EQ(to_file.status, 0) << ::testing::PrintToString(to_file);
    ASSERT_FALSE(to_file.out.empty()) << "it prints nothing: the case shows nothing";

    const Outcome to_full = run(c.run, full_);
    EXPECT_EQ(to_full.status, 1) << ::testing::PrintToString(to_full);
    EXPECT_EQ(occurrences(to_full.err, "cannot write"), 1u) << to_full.err;
    EXPECT_EQ(occurrences(to_full.err, c.line), 1u) << to_full.err;
}

const std::string kNoSpace = ": cannot write the output: No space left on device";
const std::string kChunkPreload = std::string("LD_PRELOAD=") + kChunkMemory;

INSTANTIATE_TEST_SUITE_P(
    Programs, FullOutput,
    ::testing::Values(
        FullCase{"dispctl_get", {kDispctl, true, {"get-hue", "0"}, {}, ""}, "dispctl" + kNoSpace},
        FullCase{"dispctl_dump", {kDispctl, true, {"dump"}, {}, ""}, "dispctl" + kNoSpace},
        FullCase{"dispctl_batch_from_stdin",
                 {kDispctl, true, {"-f", "-"}, {}, "get-hue 0\nget-sys-mode\nset-hue 1 0x33\nget-hue 1\n"},
                 "dispctl" + kNoSpace},
        FullCase{"dispctl_tool_read",
                 {kDispctl, true, {"panel-tool-read", "0x11,0,0,1", "256"}, {kChunkPreload}, ""},
                 "dispctl" + kNoSpace},
        FullCase{"dispctl_help", {kDispctl, true, {"--help"}, {}, ""}, "dispctl" + kNoSpace},
        FullCase{"dispctl_version", {kDispctl, true, {"--version"}, {}, ""}, "dispctl" + kNoSpace},
        FullCase{"compliance",
                 {kCompliance, true, {"--run", "range.*"}, {kChunkPreload}, ""},
                 "dispmw-compliance" + kNoSpace},
        FullCase{"compliance_list", {kCompliance, true, {"--list"}, {}, ""}, "dispmw-compliance" + kNoSpace},
        FullCase{"dispsim_state", {kDispsim, true, {"state"}, {}, ""}, "dispsim" + kNoSpace},
        FullCase{
            "dispsim_state_json", {kDispsim, true, {"state", "--json"}, {}, ""}, "dispsim: cannot write the output"},
        FullCase{"dispsim_help", {kDispsim, true, {"--help"}, {}, ""}, "dispsim" + kNoSpace},
        FullCase{"dispsimd_help", {kDispsimd, false, {"--help"}, {}, ""}, "dispsimd" + kNoSpace},
        FullCase{
            "dispmw_trace_help", {kTraceCommand, false, {"--help"}, {}, ""}, "dispmw-trace: cannot write the output"},
        FullCase{"dispmw_trace_version",
                 {kTraceCommand, false, {"--version"}, {}, ""},
                 "dispmw-trace: cannot write the output"},
        FullCase{"tv_app", {kTvApp, true, {"3"}, {kChunkPreload}, ""}, "tv_app" + kNoSpace},
        FullCase{"demo", {kDemo, true, {}, {"DRVIPC_DRY_RUN=1"}, ""}, "dispmw_demo: cannot write the output"}),
    CaseName());

// A daemon that stops answering (SIGSTOP): the call fails within the bound
// with the library's failure line and the stand-in's, and once the daemon
// goes on, the next call works.
TEST_F(ToolsExit, AStoppedDaemonFailsTheCallWithinItsBound)
{
    const Invocation get{kDispctl, true, {"get-hue", "0"}, {"DRVIPC_TIMEOUT_MS=700"}, ""};
    const std::string out = daemon_.folder() + "/stdout";
    ASSERT_EQ(run(get, out).status, 0);

    ASSERT_EQ(::kill(daemon_.pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const Outcome stopped = run(get, out, 60);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::kill(daemon_.pid(), SIGCONT), 0);
    EXPECT_EQ(stopped.status, 1) << ::testing::PrintToString(stopped);
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(occurrences(stopped.err, "E DispMiddleware: PQ IPC fails\n"), 1u) << stopped.err;
    EXPECT_EQ(occurrences(stopped.err, "dispctl: MID_DISP_GetHue: the driver answered -110 (ETIMEDOUT, from the IPC "
                                       "stand-in: no answer in time)\n"),
              1u)
        << stopped.err;
    EXPECT_EQ(occurrences(stopped.err, "did not answer within 700 ms (DRVIPC_TIMEOUT_MS)\n"), 1u) << stopped.err;
    // The bound, and the start of a program (under the emulator too).
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::milliseconds(700 + 10000));

    const Outcome again = run(get, out);
    EXPECT_EQ(again.status, 0) << ::testing::PrintToString(again);
    EXPECT_EQ(again.out, "hue=0x0\n");
}

} // namespace
} // namespace dispmw::test
