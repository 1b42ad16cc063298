// SPDX-License-Identifier: MIT
// The tracer and the driver simulator tell a tool transfer in the same
// words: dispmw-trace in front of dispctl, with the simulator's chunk memory
// stand-in as the user's own preload (behind the tracer), against a dispsimd
// of the test's own; each of the tracer's lines must be in the daemon's
// trace as it is.  In a cross build the command puts the emulator in front
// of the ARM dispctl itself, and the daemon is the native one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_preload.h"
#include "program_command.h"
#include "sim_daemon.h"
#include "trace_paths.h"

extern char **environ;

namespace {

using dispmw::test::SimTest;

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using dispmw::test::exec_redirected;
using dispmw::test::kNative;
using dispmw::test::program_command;
using dispmw::test::ProgramCommand;
using dispmw::test::variable_of;

class TraceSim : public SimTest {
protected:
    Ran trace(const std::vector<std::string> &args)
    {
        // dispmw-trace sees to the emulator itself: it runs natively.
        std::vector<std::string> command_args{"--", kDispctl};
        command_args.insert(command_args.end(), args.begin(), args.end());
        std::vector<std::string> variables{"DISPSIM_SOCKET=" + daemon_.socket()};
        dispmw::test::add_chunk_preload(variables, kChunkMemory);
        ProgramCommand command = program_command(kNative, kCommand, command_args, variables, [](std::string_view e) {
            return e.starts_with("DISPMW_TRACE") || variable_of(e, "LD_LIBRARY_PATH") ||
                   variable_of(e, "DRVIPC_DRY_RUN") || variable_of(e, "DISPSIM_SOCKET");
        });

        const std::string out = daemon_.folder() + "/stdout", err = daemon_.folder() + "/stderr";
        std::vector<char *> cargv = command.argv_pointers(), cenv = command.env_pointers();
        const pid_t child = dispmw::test::spawn(
            [&] { return exec_redirected(cargv.data(), cenv.data(), nullptr, out.c_str(), err.c_str()); });
        const int status = dispmw::test::wait_child(child, 120);
        Ran r;
        r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }
};

// The tracer's lines on stderr (the library's log lines left out).
std::vector<std::string> trace_lines(const std::string &err)
{
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("["))
            lines.push_back(line);
    return lines;
}

TEST_F(TraceSim, ToolTransfersAreToldAsTheDaemonTellsThem)
{
    struct Step {
        std::vector<std::string> args;
        std::string block; // the end of the line
    };
    const std::vector<Step> steps = {
        {{"panel-tool-write", "--header", "0x10,0,4,0", "--hex", "01020304", "--chunk-size", "272"},
         " -> 0 [write sel=0x10 len=4]"},
        {{"panel-tool-read", "--header", "0x10,0,0,1", "--chunk-size", "272"}, " -> 0 [read sel=0x10 len=4]"},
        {{"pq-tool-write", "--header", "0x20,3,0,0", "--hex", "aabbcc"}, " -> 0 [write sel=0x20 len=3]"},
        {{"pq-tool-read", "--header", "0x20,0,0,1"}, " -> 0 [read sel=0x20 len=3]"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.args.front());
        const Ran r = trace(step.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = trace_lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(lines[0].ends_with(step.block)) << lines[0];
        // The same pid, the same decoding, the same block.
        EXPECT_NE(daemon_.trace().find(lines[0] + "\n"), std::string::npos) << lines[0] << "\n" << daemon_.trace();
    }
}

} // namespace
