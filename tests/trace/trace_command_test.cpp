// SPDX-License-Identifier: MIT
// dispmw-trace, the command, in front of dispctl on the dry-run transport:
// the decoded line where the options send it, the program's output and
// status passed through, the user's own preload kept behind the tracer.  In
// a cross build the command itself puts the emulator in front of the ARM
// dispctl, so it runs as it is here.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trace_paths.h"
#include "trace_runner.h"

namespace {

using namespace trace_test;
using nlohmann::json;

class TraceCommandTest : public TraceTest {
protected:
    Outcome trace(std::vector<std::string> options, std::vector<std::string> program,
                  std::vector<std::string> variables = {"DRVIPC_DRY_RUN=1"})
    {
        std::vector<std::string> argv{kCommand};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), program.begin(), program.end());
        return run_command(argv, variables);
    }
    // dispctl as it runs without the tracer, for the status to compare.
    Outcome untraced(std::vector<std::string> args, std::vector<std::string> variables)
    {
        variables.emplace_back("LD_LIBRARY_PATH="); // nothing of the emulator's, natively
        return run(kDispctl, std::move(args), std::move(variables), false);
    }
};

// "[pid] " and the drvipc dry run's lines stripped from stderr: the trace lines.
std::vector<std::string> trace_lines(const std::string &err)
{
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(err))
        if (line.starts_with("["))
            lines.push_back(line);
    return lines;
}

TEST_F(TraceCommandTest, ShowsTheDecodedLineOnStderr)
{
    const Outcome r = trace({"--"}, {kDispctl, "get-src-win", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "win=0,0,0,0\n");
    // The command execs the program (or the emulator): the pid is the one the test started.
    EXPECT_EQ(trace_lines(r.err),
              std::vector<std::string>{'[' + std::to_string(r.pid) + "] DISP GetSrcWin mask=0x1 -> 0 win=(0,0,0,0)"})
        << r.err;
}

TEST_F(TraceCommandTest, OutputFileAndJson)
{
    const std::string file = (work_ / "trace.log").string();
    for (const bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "json" : "text");
        std::vector<std::string> options{"-o", file};
        if (as_json)
            options.emplace_back("--json");
        options.emplace_back("--");
        std::filesystem::remove(file);
        const Outcome r = trace(options, {kDispctl, "get-src-win", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "win=0,0,0,0\n");
        EXPECT_TRUE(trace_lines(r.err).empty()) << r.err;
        const std::vector<std::string> lines = lines_of(read_file(file));
        ASSERT_EQ(lines.size(), 1u) << read_file(file);
        if (!as_json) {
            EXPECT_EQ(lines[0], '[' + std::to_string(r.pid) + "] DISP GetSrcWin mask=0x1 -> 0 win=(0,0,0,0)");
            continue;
        }
        const json want = {{"pid", r.pid},
                           {"service", "DISP"},
                           {"command", "GetSrcWin"},
                           {"request", {{"mask", 1}}},
                           {"result", 0},
                           {"reply", {{"win", {0, 0, 0, 0}}}}};
        EXPECT_EQ(json::parse(lines[0], nullptr, false), want) << lines[0];
    }
}

// The program's status is the command's: a success, a driver that is not
// there (no simulator, no dry run), and trace_probe's 2 for a mode it does
// not know.
TEST_F(TraceCommandTest, TheProgramsStatusPassesThrough)
{
    const std::string nowhere = "DISPSIM_SOCKET=" + (work_ / "no-daemon").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> variables;
        int status;
    };
    const std::vector<Case> cases = {
        {{"get-src-win", "1"}, {"DRVIPC_DRY_RUN=1"}, 0},
        {{"get-src-win", "1"}, {nowhere}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variables.front());
        const Outcome plain = untraced(c.args, c.variables);
        EXPECT_EQ(plain.status, c.status) << plain.err;
        std::vector<std::string> program{kDispctl};
        program.insert(program.end(), c.args.begin(), c.args.end());
        const Outcome r = trace({"--"}, program, c.variables);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(trace_lines(r.err).size(), 1u) << r.err; // the call, whatever its result
    }
    const Outcome unknown = trace({"--"}, {kProbe, "no-such-mode"}, {});
    EXPECT_EQ(unknown.status, 2) << unknown.err;
    EXPECT_NE(unknown.err.find("trace_probe: unknown mode no-such-mode"), std::string::npos) << unknown.err;
}

// A preload of the user's stays, behind the tracer: here a driver library
// that defines IPC_FunctionCall, which the tracer hands the call to.
TEST_F(TraceCommandTest, TheUsersPreloadStaysBehindTheTracer)
{
    const Outcome r = trace({"--"}, {kDispctl, "get-src-win", "1"}, {std::string("LD_PRELOAD=") + kDriver});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "win=16,9,1280,720\n");
    EXPECT_EQ(trace_lines(r.err), std::vector<std::string>{'[' + std::to_string(r.pid) +
                                                           "] DISP GetSrcWin mask=0x1 -> 0 win=(16,9,1280,720)"})
        << r.err;
}

TEST_F(TraceCommandTest, OptionsOfItsOwn)
{
    for (const char *option : {"--version", "-V"}) {
        const Outcome r = trace({option}, {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("dispmw-trace ") + kProjectVersion + "\n");
    }
    const Outcome help = trace({"--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: dispmw-trace [-o FILE] [--json] [--follow] [--record FILE [--append]] -- PROGRAM"),
              std::string::npos);

    // Refused before anything runs: usage errors 2, a program or tracer not there 127.
    struct Refusal {
        std::vector<std::string> argv;
        std::vector<std::string> variables;
        int status;
        const char *says;
    };
    const std::vector<Refusal> refusals = {
        {{"--jsn", "--", kDispctl}, {}, 2, "unknown option --jsn"},
        {{"-o"}, {}, 2, "-o needs a file"},
        {{"--record"}, {}, 2, "--record needs a file"},
        {{"--"}, {}, 2, "no program to run"},
        {{"--", "no-such-program-here"}, {}, 127, "command not found"},
        {{"--", kDispctl, "get-src-win", "1"}, {"DISPMW_TRACER=/nonexistent/libdispmw-trace.so"}, 127, "no such file"},
    };
    for (const Refusal &refusal : refusals) {
        const Outcome r = trace(refusal.argv, {}, refusal.variables);
        EXPECT_EQ(r.status, refusal.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(refusal.says), std::string::npos) << r.err;
    }
}

} // namespace
