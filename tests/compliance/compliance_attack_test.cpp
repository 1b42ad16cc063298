// SPDX-License-Identifier: MIT
// dispmw-compliance against a driver that lies, dies or stops, and a library
// that breaks a rule on purpose: a lying answer is never what is put back
// (the driver holds afterwards what it held before), a driver that stops
// answering ends the run within the watchdog with no verdict, a failed tool
// READ that writes the caller's storage is caught.
#include <signal.h>

#include <chrono>
#include <thread>

#include "compliance_fixture.h"

namespace dispmw::test {
namespace {

struct HostileCase {
    std::string name;
    std::string rule;
    std::string query; // what a fail: line must name
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileReply : public Compliance, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileReply, TheDriverIsLeftAsItWas)
{
    give_the_driver_settings();
    const json before = effective_state(state());
    control_ok("fault " + GetParam().rule);
    const Outcome r = run_all({"--thread-calls", "5"});
    control_ok("clear");
    EXPECT_EQ(effective_state(state()), before) << ::testing::PrintToString(r);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(r);
    EXPECT_NE(r.out.find("    fail: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" DISP " + GetParam().query + " "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HostileReply,
    ::testing::Values(
        HostileCase{"SpanModeAllBits", "reply GetDispSpanMode mode=-1 always", "GetDispSpanMode"},
        HostileCase{"SpanModePastItsRange", "reply GetDispSpanMode mode=4 always", "GetDispSpanMode"},
        HostileCase{"DtgFormatAllBits", "reply GetDTGFormat format=0xffffffff always", "GetDTGFormat"},
        HostileCase{"DtgRateTypeAllBits", "reply GetDTGFormat rate_type=-1 always", "GetDTGFormat"},
        HostileCase{"AtgFormatPastItsRange", "reply GetATGFormat format=5 always", "GetATGFormat"},
        HostileCase{"SaturationNaN", "reply GetSaturation saturation=nan always", "GetSaturation"},
        HostileCase{"SaturationInfinite", "reply GetSaturation saturation=-inf always", "GetSaturation"},
        HostileCase{"SaturationPlusInfinity", "reply GetSaturation saturation=inf always", "GetSaturation"},
        HostileCase{"SrcWinPastInt32Max", "reply GetSrcWin win=2147483647,2147483647,16,16 always", "GetSrcWin"},
        HostileCase{"SrcWinNegativeSize", "reply GetSrcWin win=0,0,-1,-1 always", "GetSrcWin"},
        HostileCase{"SrcWinInt32MinHeight", "reply GetSrcWin win=0,0,1920,-2147483648 always", "GetSrcWin"},
        HostileCase{"DispWinAllBits", "reply GetDispWin win=-1,-1,-1,-1 always", "GetDispWin"},
        HostileCase{"DispWinEndPastInt32Max", "reply GetDispWin win=2147483647,0,1,0 always", "GetDispWin"},
        HostileCase{"DispWinNegativeHeight", "reply GetDispWin win=0,-2147483648,1920,-1 always", "GetDispWin"},
        HostileCase{"DtgFormatJustPast", "reply GetDTGFormat format=5 always", "GetDTGFormat"},
        HostileCase{"AtgFormatAllBits", "reply GetATGFormat format=-1 always", "GetATGFormat"},
        HostileCase{"SpanModeTopBit", "reply GetDispSpanMode mode=0x80000000 always", "GetDispSpanMode"}),
    CaseName());

// --- A driver that dies or stops mid-run -------------------------------------

class DriverStops : public Compliance, public ::testing::WithParamInterface<int> {};

TEST_P(DriverStops, TheRunEndsWithinTheWatchdogWithNoVerdict)
{
    // Long latency tests, so that the driver stops in the middle of one.
    const pid_t tool = start({"--run", "latency.*", "--latency-calls", "20000", "--timeout", "2", "--no-tools"});
    ASSERT_GT(tool, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (verdicts(read_file(out_)).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int signal = GetParam();
    const pid_t daemon = daemon_.pid();
    if (signal == SIGKILL)
        daemon_.kill();
    else
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    const int status = wait_child(tool, 60);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    if (signal == SIGSTOP)
        ::kill(daemon, SIGCONT);
    Outcome r;
    r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out_);
    r.err = read_file(err_);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(r);
    // The watchdog is 2 s: without it a stopped driver holds the run for
    // ever.  The rest only stops a hung test, with room for a loaded machine.
    EXPECT_LT(seconds, 2 + 20.0) << "the watchdog is 2 s";
    EXPECT_NE(r.out.find("\nrun ended: the driver stopped answering during latency."), std::string::npos) << r.out;
    if (signal == SIGSTOP)
        EXPECT_NE(r.out.find("    fail: no answer in 2 s: DISP "), std::string::npos) << r.out;
    else
        EXPECT_NE(r.out.find("    fail: the driver stopped answering: DISP "), std::string::npos) << r.out;
    // One test fails, the rest are not run: no verdict on them.
    const std::map<std::string, std::string> v = verdicts(r.out);
    EXPECT_EQ(std::count_if(v.begin(), v.end(), [](const auto &e) { return e.second == "FAIL"; }), 1) << r.out;
    EXPECT_NE(r.out.find(", Failed: 1, Not Supported: 0, "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Signals, DriverStops, ::testing::Values(SIGKILL, SIGSTOP),
                         [](const ::testing::TestParamInfo<int> &signal) {
                             return std::string(signal.param == SIGKILL ? "Killed" : "Stopped");
                         });

// --- A library that writes the caller's storage on a failed tool READ -----------

struct ScribbleCase {
    std::string name;
    std::string what; // SCRIBBLE=
    std::string says;
};

void PrintTo(const ScribbleCase &c, std::ostream *os)
{
    *os << c.name;
}

class ScribblingRead : public Compliance, public ::testing::WithParamInterface<ScribbleCase> {};

TEST_P(ScribblingRead, IsCaughtByTheReadStorageTest)
{
    preload_ = std::string(kChunkMemory) + ":" + kScribbleReads;
    ::setenv("SCRIBBLE", GetParam().what.c_str(), 1);
    const Outcome r = run({"--run", "tool.read-storage"});
    ::unsetenv("SCRIBBLE");
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(r);
    EXPECT_EQ(verdicts(r.out), (std::map<std::string, std::string>{{"tool.read-storage", "FAIL"}})) << r.out;
    const std::vector<std::string> fails = failures_of(r.out, "tool.read-storage");
    ASSERT_EQ(fails.size(), 2u) << r.out; // the panel and the PQ tool
    EXPECT_NE(fails[0].find("panel tool READ answered -1: " + GetParam().says), std::string::npos) << fails[0];
    EXPECT_NE(fails[1].find("PQ tool READ answered -1: " + GetParam().says), std::string::npos) << fails[1];
}

INSTANTIATE_TEST_SUITE_P(Storage, ScribblingRead,
                         ::testing::Values(ScribbleCase{"Header", "header",
                                                        "header 0x0,0xbad,0x0,0x1 written, expected 0x0,0x0,0x0,0x1"},
                                           ScribbleCase{"Buffer", "buffer", "byte 0 of the buffer written"}),
                         CaseName());

} // namespace
} // namespace dispmw::test
