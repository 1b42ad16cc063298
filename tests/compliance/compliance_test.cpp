// SPDX-License-Identifier: MIT
// dispmw-compliance as a platform engineer runs it, against a dispsimd of
// the test's own (SimTest): every test passes against the simulator; each
// kind of fault the simulator can inject, and each of its misbehave modes,
// fails the test that covers it, naming the condition; an interrupted run
// leaves the driver as it found it; tool blocks are written only when asked,
// and only to the scratch selectors; a run without a driver or a chunk
// device gives no verdict.  In a cross build the tool runs under the
// emulator against the native daemon.
#include <signal.h>

#include <chrono>
#include <thread>

#include "compliance_fixture.h"

namespace dispmw::test {
namespace {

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
                         ", Failed: 0, Not Supported: 0, Warnings: 0\n"),
              std::string::npos)
        << r.out;
    // What was tested comes first: the versions, the transport and its
    // socket, the chunk device, the date.
    static const std::regex header("^dispmw-compliance [0-9.]+, libdispmw [0-9.]+ \\(.*\\), transport .*drvipc.* "
                                   "\\(socket " +
                                   daemon_.socket() + "\\), chunk device /dev/chunkmem, 20[0-9-]+T[0-9:]+Z\n");
    EXPECT_TRUE(std::regex_search(r.out.substr(0, r.out.find('\n') + 1), header)) << r.out.substr(0, 400);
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
    if (chunks_from_device() && c.rule.find(" chunk-") != std::string::npos)
        GTEST_SKIP() << "the chunk memory stand-in injects this fault, the kernel's driver does not";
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

// A command that fails every time is a failure that names it and its
// result; Not Supported only when the platform declares it so, on the
// command line or in a profile.
TEST_F(Compliance, ACommandThatAlwaysFailsIsAFailureUnlessDeclared)
{
    control_ok("fault fail GetSrcWin always");
    const std::vector<std::string> depend = {"setting.SetSrcWin", "keys.src_win",      "threads.2",
                                             "threads.8",         "latency.SetSrcWin", "latency.GetSrcWin"};
    Outcome r = run_all({"--thread-calls", "5"});
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(r);
    std::map<std::string, std::string> v = verdicts(r.out);
    for (const std::string &name : depend) {
        EXPECT_EQ(v[name], "FAIL") << name << "\n" << r.out;
        const std::vector<std::string> fails = failures_of(r.out, name);
        ASSERT_FALSE(fails.empty()) << name;
        EXPECT_NE(fails.front().find("DISP GetSrcWin mask=0x1 -> -1, and again: MID_DISP_GetSrcWin fails every time"),
                  std::string::npos)
            << fails.front();
    }
    EXPECT_NE(r.out.find("Failed: 6, Not Supported: 0, "), std::string::npos) << r.out;

    const std::string profile = daemon_.folder() + "/tv.profile";
    std::ofstream(profile) << "# a single-display TV\nGetSrcWin  no source window query\n";
    for (const std::vector<std::string> &declare :
         {std::vector<std::string>{"--not-supported", "SetHue,GetSrcWin"}, {"--profile", profile}}) {
        std::vector<std::string> more = declare;
        more.insert(more.end(), {"--thread-calls", "5"});
        r = run_all(more);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r);
        v = verdicts(r.out);
        for (const std::string &name : depend)
            EXPECT_EQ(v[name], "OK (Not Supported)") << name << "\n" << r.out;
        EXPECT_NE(r.out.find("    info: could not use GetSrcWin (declared unsupported"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(", Failed: 0, Not Supported: 6, "), std::string::npos) << r.out;
    }
    // SetHue answers although declared: a warning, once.
    r = run({"--not-supported", "SetHue", "--run", "setting.SetHue", "--run", "keys.hue", "--no-tools"});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r);
    EXPECT_NE(r.out.find("    warn: SetHue is declared unsupported but answers: DISP SetHue disp=0x0 hue=0x1 -> 0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Total: 2, Succeeded: 2, Failed: 0, Not Supported: 0, Warnings: 1\n"), std::string::npos)
        << r.out;
}

// The example profile of the manual: a single-display TV without span mode.
TEST_F(Compliance, TheExampleProfileDeclaresWhatASingleDisplayTvHasNot)
{
    control_ok("fault fail GetDispSpanMode always");
    control_ok("fault fail SetDispSpanMode always");
    const Outcome r = run({"--profile", kTvProfile, "--latency-calls", "5", "--thread-calls", "5", "--no-tools"});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r);
    const std::map<std::string, std::string> v = verdicts(r.out);
    for (const char *name : {"range.GetDispSpanMode", "setting.SetDispSpanMode", "keys.span_mode",
                             "latency.GetDispSpanMode", "latency.SetDispSpanMode"})
        EXPECT_EQ(v.at(name), "OK (Not Supported)") << name << "\n" << r.out;
    EXPECT_NE(r.out.find("    info: could not use GetDispSpanMode (declared unsupported: one panel: no picture to "
                         "span across displays): DISP GetDispSpanMode disp=0x0 -> -1, and again\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", Failed: 0, Not Supported: 5, "), std::string::npos) << r.out;
}

// The highest legal value is legal: a driver answering it passes.
TEST_F(Compliance, AnAnswerAtTheTopOfItsRangePasses)
{
    control_ok("fault reply GetDispSpanMode mode=3 always");
    control_ok("fault reply GetDTGFormat format=4 rate_type=2 always");
    control_ok("fault reply GetATGFormat format=4 always");
    const Outcome r = run({"--run", "range.*", "--no-tools"});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r);
    EXPECT_EQ(verdicts(r.out),
              (std::map<std::string, std::string>{
                  {"range.GetATGFormat", "OK"}, {"range.GetDTGFormat", "OK"}, {"range.GetDispSpanMode", "OK"}}))
        << r.out;
}

// --- No verdict without a driver and a chunk device --------------------------

TEST_F(Compliance, NoDriverIsNoVerdict)
{
    const std::string socket = daemon_.folder() + "/no-driver-here";
    const Outcome r = run({"--socket", socket, "--latency-calls", "5"});
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(r);
    EXPECT_TRUE(verdicts(r.out).empty()) << r.out;
    EXPECT_NE(r.out.find("\npreflight: FAIL: no driver answers at " + socket +
                         ": DISP GetHue disp=0x0 -> -107 [the host stand-in reached no driver, not a driver's "
                         "answer]: start dispsimd there, or give --socket PATH"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out; // header, preflight, why, summary
    EXPECT_NE(r.out.find("\nTotal: 0, Succeeded: 0, Failed: 1, Not Supported: 0, Warnings: 0\n"), std::string::npos)
        << r.out;
}

struct NoDeviceCase {
    std::string name;
    std::vector<std::string> args;
};

void PrintTo(const NoDeviceCase &c, std::ostream *os)
{
    *os << c.name;
}

class NoChunkDevice : public Compliance, public ::testing::WithParamInterface<NoDeviceCase> {};

// The daemon runs, the chunk memory stand-in is not preloaded: the run names
// the device, not an earlier test's exchange, and gives no verdict.
TEST_P(NoChunkDevice, NamesTheDevice)
{
    if (access("/dev/chunkmem", F_OK) == 0)
        GTEST_SKIP() << "this machine has a chunk memory driver of its own (/dev/chunkmem)";
    preload_.clear();
    const Outcome r = run(GetParam().args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(r);
    EXPECT_TRUE(verdicts(r.out).empty()) << r.out;
    EXPECT_NE(r.out.find("\npreflight: FAIL: cannot open the chunk device /dev/chunkmem: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("LD_PRELOAD=libdispsim-chunkmem.so"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nTotal: 0, Succeeded: 0, Failed: 1, "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Runs, NoChunkDevice,
                         ::testing::Values(NoDeviceCase{"Plain", {"--latency-calls", "5"}},
                                           NoDeviceCase{"ToolWrites",
                                                        {"--latency-calls", "5", "--allow-tool-writes",
                                                         "--panel-scratch", "0xc0de", "--pq-scratch", "0x7e57"}},
                                           NoDeviceCase{"ToolPanelAlone",
                                                        {"--run", "tool.panel", "--allow-tool-writes",
                                                         "--panel-scratch", "0xc0de"}}),
                         CaseName());

// The device opens, the library's allocation fails: the transfer's line says
// the library failed before the driver and quotes it, never an earlier
// exchange.
TEST_F(Compliance, ALibraryFailureBeforeTheDriverIsBlamedOnTheLibrary)
{
    if (chunks_from_device())
        GTEST_SKIP() << "the chunk memory stand-in injects this fault, the kernel's driver does not";
    control_ok("fault fail chunk-alloc");
    const Outcome r =
        run({"--run", "setting.SetHue", "--run", "tool.panel", "--allow-tool-writes", "--panel-scratch", "0xc0de"});
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(r);
    EXPECT_EQ(failures_of(r.out, "tool.panel"),
              std::vector<std::string>{"reading the block to put back: panel tool READ sel=0xc0de: "
                                       "MID_DISP_Panel_Tool_READ failed before reaching the driver (the library "
                                       "logged 'CHUNK_MEM_ALLOC_NOCACHE fail'): expected success"})
        << r.out;
}

TEST_F(Compliance, NoToolsRunsWithoutTheChunkDevice)
{
    preload_.clear();
    const Outcome r = run({"--no-tools", "--latency-calls", "5", "--thread-calls", "5"});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r);
    const std::map<std::string, std::string> v = verdicts(r.out);
    EXPECT_GT(v.size(), 100u) << r.out;
    EXPECT_EQ(v.count("chunk.alloc") + v.count("tool.read-storage"), 0u) << r.out;
    EXPECT_NE(r.out.find("    info: chunk.alloc not run: --no-tools\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", chunk device not used (--no-tools), "), std::string::npos) << r.out;
}

// --- The restore, last change first -------------------------------------------

TEST_F(Compliance, TheRestoreUndoesTheChangesLastFirst)
{
    const std::size_t mark = daemon_.trace().size();
    const Outcome r = run({"--run", "threads.8", "--thread-calls", "3", "--no-tools"});
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r);
    // The test reads each instance twice, in its order, before it changes
    // anything; the trace's last setter calls put them back.
    static const std::regex call(R"(\] DISP (Get|Set)(\w+) (.*) -> -?\d+)");
    std::vector<std::string> reads, sets, lines;
    std::istringstream in(daemon_.trace().substr(mark));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, call))
            continue;
        if (m[1] == "Get" && sets.empty() && i + 1 < lines.size() && lines[i + 1] == lines[i]) {
            reads.push_back(m[2].str() + " " + m[3].str());
            ++i;
        } else if (m[1] == "Set") {
            sets.push_back(m[2].str() + " " + m[3].str());
        }
    }
    ASSERT_EQ(reads.size(), 8u) << daemon_.trace().substr(mark);
    ASSERT_GE(sets.size(), 8u);
    const std::vector<std::string> restores(sets.end() - 8, sets.end());
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(restores[i].starts_with(reads[7 - i] + " "))
            << "restore " << i << ": " << restores[i] << ", expected " << reads[7 - i];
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
                                    "the read-back: the driver answered DISP GetHue disp=0x0 -> 0 hue=0x0; the library "
                                    "handed back hue=0x0, expected hue=0x1 after DISP SetHue disp=0x0 hue=0x1 -> 0"},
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
    // In the middle of it the driver holds what the threads set (as soon as
    // a loaded machine has let them make their first calls).
    json during = effective_state(state());
    for (const auto threads_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         during == before && std::chrono::steady_clock::now() < threads_until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        during = effective_state(state());
    }
    EXPECT_NE(during, before);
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
                  "'setting.SetHue'?"},
        UsageCase{"UnknownOption", {"--lst"}, "no option '--lst'; did you mean '--list'?"},
        UsageCase{"NotANumber",
                  {"--latency-calls", "abc"},
                  "--latency-calls: 'abc' is not a number (see 'dispmw-compliance --help')"},
        UsageCase{"NoValue", {"--run"}, "--run needs a value (see 'dispmw-compliance --help')"},
        UsageCase{"UnknownCommandDeclared",
                  {"--not-supported", "GetHue,GetSrcWn"},
                  "--not-supported: unknown command 'GetSrcWn'; did you mean 'GetSrcWin'?"},
        UsageCase{"NoProfile",
                  {"--profile", "/nonexistent/tv.profile"},
                  "--profile: cannot read '/nonexistent/tv.profile': No such file or directory"},
        UsageCase{"ZeroTimeout", {"--timeout", "0"}, "--timeout: give a number of seconds over 0, at most 3600"}),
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
    EXPECT_NE(r.out.find("Total: 2, Succeeded: 0, Failed: 2, Not Supported: 0, Warnings: 0\n"), std::string::npos)
        << r.out;
    // The figures only with -v.
    EXPECT_EQ(r.out.find("    info: "), std::string::npos) << r.out;
    const Outcome verbose = run({"--run", "latency.GetHue", "--latency-calls", "20", "-v"});
    EXPECT_EQ(verbose.status, 0) << ::testing::PrintToString(verbose);
    EXPECT_NE(verbose.out.find("    info: MID_DISP_GetHue: 20 calls, median "), std::string::npos) << verbose.out;
}

} // namespace
} // namespace dispmw::test
