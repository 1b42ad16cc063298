// SPDX-License-Identifier: MIT
// dispmw-compliance as a platform engineer runs it, against a dispsimd of
// the test's own (SimTest): every test passes against the simulator; each
// kind of fault the simulator can inject, and each of its misbehave modes,
// fails the test that covers it, naming the condition; an interrupted run
// leaves the driver as it found it; tool blocks are written only when asked,
// and only to the scratch selectors.  In a cross build the tool runs under
// the emulator against the native daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compliance_paths.h"
#include "dispmw.h"
#include "program_command.h"
#include "sim_daemon.h"

extern char **environ;

namespace dispmw::test {
namespace {

using nlohmann::json;

struct Outcome {
    int status = -1; // the exit status, or -1 when the tool did not exit normally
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

// Every "test NAME: RESULT" line of a run.
std::map<std::string, std::string> verdicts(const std::string &out)
{
    std::map<std::string, std::string> v;
    static const std::regex line("^test ([^ ]+): (.*)$");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            v[m[1]] = m[2];
    }
    return v;
}

// The fail: lines printed just before a test's line.
std::vector<std::string> failures_of(const std::string &out, const std::string &test)
{
    std::vector<std::string> pending, found;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.starts_with("    fail: "))
            pending.push_back(l.substr(10));
        if (l.starts_with("test ")) {
            if (l.starts_with("test " + test + ": "))
                found = pending;
            pending.clear();
        }
    }
    return found;
}

// What the driver holds, as a value per instance: an instance set to its
// defaults reads as one never set (no driver can unset a value), and the
// counters are left out.
json effective_state(const std::string &state_json)
{
    const json s = json::parse(state_json);
    json out = json::object();
    for (const auto &[name, st] : s.at("states").items())
        for (const json &set : st.at("set"))
            for (const auto &[field, value] : set.at("values").items())
                if (!st.at("defaults").contains(field) || st.at("defaults").at(field) != value) {
                    out[name][set.at("keys").dump()] = set.at("values");
                    break;
                }
    out["blocks"] = s.at("blocks");
    return out;
}

class Compliance : public SimTest {
protected:
    // Starts the tool with `args`; its output goes to files in the daemon's
    // folder.  With the chunk memory stand-in preloaded, as the manual says.
    pid_t start(const std::vector<std::string> &args)
    {
        ProgramCommand command =
            program_command(kEmulator, kCompliance, args, {std::string("LD_PRELOAD=") + kChunkMemory},
                            [](std::string_view e) { return variable_of(e, "DRVIPC_DRY_RUN"); });
        out_ = daemon_.folder() + "/stdout";
        err_ = daemon_.folder() + "/stderr.tool";
        std::vector<char *> cargv = command.argv_pointers(), cenv = command.env_pointers();
        std::vector<char *> eargv = command.emulated_argv_pointers(), eenv = command.emulated_env_pointers();
        const std::string out = out_, err = err_;
        return spawn([&] {
            return exec_redirected(cargv.data(), cenv.data(), "/dev/null", out.c_str(), err.c_str(), eargv.data(),
                                   eenv.data());
        });
    }

    Outcome finish(pid_t child)
    {
        const int status = wait_child(child, 300);
        Outcome r;
        r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(out_);
        r.err = read_file(err_);
        return r;
    }

    Outcome run(std::vector<std::string> args) { return finish(start(args)); }

    // The whole suite, quickly: few latency calls, the tool tests on scratch selectors.
    Outcome run_all(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--latency-calls", "5",     "--allow-tool-writes", "--panel-scratch", "0xc0de",
                                         "--pq-scratch",    "0x7e57"};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }

    std::string state()
    {
        std::string reply;
        EXPECT_EQ(daemon_.control("state --json", &reply), sim::Status::Ok) << reply;
        return reply;
    }

    // Values a platform holds before the run, none of them the defaults, so
    // that a restore to defaults cannot pass for one to what was there.
    void give_the_driver_settings()
    {
        ASSERT_EQ(MID_DISP_SetHue(0x33, 0), 0);
        ASSERT_EQ(MID_DISP_SetHue(0x44, 1), 0);
        ASSERT_EQ(MID_DISP_SetSrcWin(0x1, DispWindow{10, 20, 300, 400}), 0);
        ASSERT_EQ(MID_DISP_SetSaturation(0.625, 0), 0);
        ASSERT_EQ(MID_DISP_SetDispSpanMode(0, 2), 0);
        ASSERT_EQ(MID_DISP_Set_DispOutputRatio(1, 7, 0), 0);
        const uint32_t header[4] = {0xc0de, 0, 8, 0};
        const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(header, block, 4096), 0);
        // No library call deletes a block: a scratch selector that held none
        // keeps the test's, so give the PQ one a block too.
        const uint32_t pq_header[4] = {0x7e57, 4, 0, 0};
        ASSERT_EQ(MID_DISP_PQ_Tool_WRITE(pq_header, block), 0);
    }

    std::string out_, err_;
};

TEST_F(Compliance, EveryTestPassesAgainstTheSimulatorAndTheDriverIsLeftAsItWas)
{
    give_the_driver_settings();
    const json before = effective_state(state());
    const Outcome r = run_all();
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r);
    const std::map<std::string, std::string> v = verdicts(r.out);
    ASSERT_GT(v.size(), 100u) << r.out;
    for (const auto &[name, result] : v)
        EXPECT_EQ(result, "OK") << name;
    // Every family ran, tool writes included.
    for (const char *family : {"setting.", "keys.", "range.", "storage.", "threads.", "chunk.", "tool.panel", "tool.pq",
                               "pq.", "debug.", "latency."})
        EXPECT_TRUE(std::any_of(v.begin(), v.end(), [&](const auto &e) { return e.first.starts_with(family); }))
            << family;
    EXPECT_NE(r.out.find("Total: " + std::to_string(v.size()) + ", Succeeded: " + std::to_string(v.size()) +
                         ", Failed: 0, Warnings: 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(effective_state(state()), before);
}

TEST_F(Compliance, JsonIsTheSameRunAsOneDocument)
{
    const Outcome r =
        run({"--json", "--run", "setting.*", "--run", "range.*", "--run", "latency.GetHue", "--latency-calls", "50"});
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r);
    const json doc = json::parse(r.out);
    const json &tests = doc.at("tests");
    EXPECT_EQ(doc.at("summary").at("total"), tests.size());
    EXPECT_EQ(doc.at("summary").at("failed"), 0);
    EXPECT_EQ(doc.at("interrupted"), false);
    bool latency = false;
    for (const json &t : tests) {
        EXPECT_EQ(t.at("result"), "OK") << t.dump();
        if (t.at("name") == "latency.GetHue") {
            latency = true;
            EXPECT_EQ(t.at("figures").at("calls"), 50);
            EXPECT_GT(t.at("figures").at("p99_ms").get<double>(), 0);
            EXPECT_LE(t.at("figures").at("median_ms").get<double>(), t.at("figures").at("p99_ms").get<double>());
        }
    }
    EXPECT_TRUE(latency);
}

// --- Each fault the simulator injects fails the test that covers it ---------

struct FaultCase {
    std::string name;
    std::string rule;
    std::string test;      // the test that must fail
    std::string condition; // what its fail: line must say
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class FaultIsCaught : public Compliance, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultIsCaught, TheCoveringTestFailsNamingTheCondition)
{
    const FaultCase &c = GetParam();
    control_ok("fault " + c.rule);
    const Outcome r = run_all();
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(r);
    const std::map<std::string, std::string> v = verdicts(r.out);
    ASSERT_EQ(v.count(c.test), 1u) << r.out;
    EXPECT_EQ(v.at(c.test), "FAIL") << r.out;
    const std::vector<std::string> fails = failures_of(r.out, c.test);
    ASSERT_FALSE(fails.empty()) << r.out;
    EXPECT_NE(fails.front().find(c.condition), std::string::npos) << fails.front();
    // One rule, used once: only that test fails, and the summary counts it.
    std::size_t failed = 0;
    for (const auto &[name, result] : v)
        failed += result == "FAIL" ? 1 : 0;
    EXPECT_EQ(failed, 1u) << r.out;
    EXPECT_NE(r.out.find(", Failed: 1, "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FaultIsCaught,
    ::testing::Values(
        FaultCase{"FailedSetter", "fail SetHue", "setting.SetHue", "DISP SetHue disp=0x0 hue=0x1 -> -1: expected 0"},
        FaultCase{"FailedQuery", "fail GetDispWin result -5", "setting.SetDispWin",
                  "GetDispWin mask=0x1 disp=0x0 -> -5"},
        FaultCase{"WrongReplyField", "reply GetSrcWin win=1,2,3,4", "setting.SetSrcWin",
                  "GetSrcWin mask=0x1 -> 0 win=(1,2,3,4)"},
        FaultCase{"ReplyOutOfRange", "reply GetDispSpanMode mode=4", "range.GetDispSpanMode",
                  "GetDispSpanMode disp=0x0 -> 0 mode=4: mode must be 0..3"},
        FaultCase{"SecondFieldOutOfRange", "reply GetDTGFormat rate_type=3", "range.GetDTGFormat",
                  "rate_type must be 0..2"},
        FaultCase{"ChunkAllocationFails", "fail chunk-alloc", "chunk.alloc", "CHUNK_MEM_ALLOC_NOCACHE size=1 -> -1"},
        FaultCase{"ChunkFreeFails", "fail chunk-free result -5", "chunk.alloc", "CHUNK_MEM_FREE ref="},
        FaultCase{"PanelToolFails", "fail Panel_Tool", "tool.panel", "PANEL_TOOL Panel_Tool chunk="},
        FaultCase{"PqToolFails", "fail PQ_Tool", "tool.pq", "PQ PQ_Tool chunk="},
        FaultCase{"PqEntryFails", "fail PQ_Entry", "pq.entry", "PQ PQ_Entry entry="},
        FaultCase{"DebugFails", "fail SDBG_CMD", "debug.read", "SDEBUG SDBG_CMD record="}),
    CaseName());

// A driver that refuses a command for good has not got it: Not Supported,
// which is no failure.
TEST_F(Compliance, ACommandRefusedForGoodIsNotSupported)
{
    control_ok("fault fail GetDTGFormat always");
    const Outcome r = run({"--run", "range.*"});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r);
    const std::map<std::string, std::string> v = verdicts(r.out);
    EXPECT_EQ(v.at("range.GetDTGFormat"), "OK (Not Supported)") << r.out;
    EXPECT_EQ(v.at("range.GetDispSpanMode"), "OK") << r.out;
}

// --- Each misbehaviour the rules cannot express ----------------------------

struct MisbehaveCase {
    std::string name;
    std::string mode;
    std::string test;
    std::string condition;
};

void PrintTo(const MisbehaveCase &c, std::ostream *os)
{
    *os << c.name;
}

class MisbehaviourIsCaught : public Compliance, public ::testing::WithParamInterface<MisbehaveCase> {
protected:
    std::vector<std::string> daemon_options() const override { return {"--misbehave", GetParam().mode}; }
};

TEST_P(MisbehaviourIsCaught, TheCoveringTestFailsNamingTheCondition)
{
    const MisbehaveCase &c = GetParam();
    const Outcome r = run_all();
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(r);
    const std::map<std::string, std::string> v = verdicts(r.out);
    ASSERT_EQ(v.count(c.test), 1u) << r.out;
    EXPECT_EQ(v.at(c.test), "FAIL") << r.out;
    const std::vector<std::string> fails = failures_of(r.out, c.test);
    ASSERT_FALSE(fails.empty()) << r.out;
    EXPECT_NE(fails.front().find(c.condition), std::string::npos) << fails.front();
    EXPECT_EQ(r.out.find(", Failed: 0, "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MisbehaviourIsCaught,
    ::testing::Values(MisbehaveCase{"NoReadback", "no-readback", "setting.SetHue",
                                    "expected hue=0x1, got hue=0x0 after DISP SetHue disp=0x0 hue=0x1 -> 0"},
                      MisbehaveCase{"CrossThread", "cross-thread", "threads.2", "(not this thread's answer)"}),
    CaseName());

// --- Interrupted, the driver is as it was -------------------------------------

class Interrupted : public Compliance, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupted, EveryValueChangedIsPutBack)
{
    give_the_driver_settings();
    const json before = effective_state(state());
    const std::string listed = run({"--list", "--run", "setting.*"}).out;
    const auto settings = static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
    ASSERT_GT(settings, 10u) << listed;
    // Eight threads set their instances over and over until the signal.
    const pid_t tool =
        start({"--run", "setting.*", "--run", "threads.8", "--run", "latency.*", "--thread-calls", "100000000"});
    ASSERT_GT(tool, 0);
    // Wait until the threads test has begun: the settings tests are done.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (verdicts(read_file(out_)).size() < settings && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // In the middle of it the driver holds what the threads set.
    EXPECT_NE(effective_state(state()), before);
    ASSERT_EQ(::kill(tool, GetParam()), 0);
    const Outcome r = finish(tool);
    EXPECT_EQ(r.status, 130) << ::testing::PrintToString(r);
    EXPECT_NE(r.out.find("interrupted: every value changed was put back; "), std::string::npos) << r.out;
    EXPECT_EQ(verdicts(r.out).count("latency.GetHue"), 0u) << "the run went on after the signal:\n" << r.out;
    EXPECT_EQ(effective_state(state()), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &signal) {
                             return std::string(signal.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// --- What a run would change, and the tool writes' guard ----------------------

TEST_F(Compliance, DryListSaysWhatARunWouldChangeAndChangesNothing)
{
    give_the_driver_settings();
    const std::string before = state();
    const std::size_t trace_before = daemon_.trace().size();
    Outcome r = run({"--dry-list"});
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r);
    EXPECT_NE(r.out.find("setting.SetHue: hue disp=0x0: read with MID_DISP_GetHue, changed, put back with "
                         "MID_DISP_SetHue\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("keys.hue: hue disp=0x1: read with MID_DISP_GetHue"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("range.GetDispSpanMode: changes nothing\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tool.panel: not run (it writes a tool block: give --allow-tool-writes and "
                         "--panel-scratch SEL)\n"),
              std::string::npos)
        << r.out;
    r = run({"--dry-list", "--run", "tool.*", "--allow-tool-writes", "--panel-scratch", "0xc0de"});
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r);
    EXPECT_NE(r.out.find("tool.panel: panel tool block sel=0xc0de (--panel-scratch): written, then put back"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("tool.pq: not run (it writes a tool block: give --pq-scratch SEL)\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(state(), before);
    EXPECT_EQ(daemon_.trace().find("] DISP ", trace_before), std::string::npos) << "a dry list sent a command";
}

TEST_F(Compliance, ToolBlocksAreWrittenOnlyWhenAskedAndOnlyToTheScratchSelectors)
{
    give_the_driver_settings();
    const json before = effective_state(state());
    // Without the flag: no tool write at all.
    std::size_t mark = daemon_.trace().size();
    Outcome r = run({"--latency-calls", "5"});
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r);
    EXPECT_NE(r.out.find("    info: tool.panel not run: "), std::string::npos) << r.out;
    EXPECT_EQ(verdicts(r.out).count("tool.panel"), 0u);
    EXPECT_EQ(daemon_.trace().find("[write", mark), std::string::npos) << daemon_.trace().substr(mark);

    // With it: writes to the two scratch selectors only, and the panel block
    // that was there is there again.
    mark = daemon_.trace().size();
    r = run_all();
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r);
    const std::string trace = daemon_.trace().substr(mark);
    static const std::regex write_line(R"(\[write sel=(0x[0-9a-f]+))");
    std::size_t writes = 0;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), write_line); it != std::sregex_iterator(); ++it) {
        ++writes;
        EXPECT_TRUE((*it)[1] == "0xc0de" || (*it)[1] == "0x7e57") << (*it)[0];
    }
    EXPECT_GE(writes, 3u) << trace;
    EXPECT_EQ(effective_state(state()), before);
}

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    std::string says;
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << c.name;
}

class Refused : public Compliance, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Refused, BeforeAnyCall)
{
    const std::size_t mark = daemon_.trace().size();
    const Outcome r = run(GetParam().args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dispmw-compliance: " + GetParam().says + "\n");
    EXPECT_EQ(daemon_.trace().find("] DISP ", mark), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Usage, Refused,
    ::testing::Values(
        UsageCase{"ScratchWithoutTheFlag",
                  {"--panel-scratch", "0xc0de"},
                  "--panel-scratch names a block the tool tests write: give --allow-tool-writes too"},
        UsageCase{"FlagWithoutScratch",
                  {"--allow-tool-writes"},
                  "--allow-tool-writes writes only to scratch selectors: give --panel-scratch SEL, --pq-scratch "
                  "SEL or both"},
        UsageCase{"BadSelector",
                  {"--allow-tool-writes", "--pq-scratch", "0x1g"},
                  "--pq-scratch: '0x1g' is not a 32-bit selector"},
        UsageCase{"UnknownTest",
                  {"--run", "setting.SetHeu"},
                  "--run: no test named 'setting.SetHeu'; did you mean "
                  "'setting.SetHue'?"}),
    CaseName());

TEST_F(Compliance, ALatencyOverTheLimitFails)
{
    const Outcome r = run({"--run", "latency.GetHue", "--run", "latency.SetHue", "--latency-calls", "20",
                           "--max-latency-ms", "0.000001"});
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(r);
    EXPECT_EQ(verdicts(r.out),
              (std::map<std::string, std::string>{{"latency.GetHue", "FAIL"}, {"latency.SetHue", "FAIL"}}))
        << r.out;
    EXPECT_NE(failures_of(r.out, "latency.GetHue").at(0).find("over --max-latency-ms 1e-06"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    info: MID_DISP_GetHue: 20 calls, median "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Total: 2, Succeeded: 0, Failed: 2, Warnings: 0\n"), std::string::npos) << r.out;
}

} // namespace
} // namespace dispmw::test
