// SPDX-License-Identifier: MIT
// Faults injected into the simulated driver, as the caller of the library
// sees them: each kind of rule turns into the library's own failure (result
// 1 and its log line) or, for a stray reply, its warning with the output
// untouched.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispmw.h"
#include "sim_daemon.h"

namespace dispmw::test {
namespace {

// Outputs are preset to this value so that a call that writes nothing can be told from one that
// does. It lies far outside the small ranges checked here, so no accepted answer can equal it.
constexpr uint32_t kUntouched = 0xeeeeeeee;
constexpr uint32_t kPanelChunk = 4096;
constexpr uint32_t kToolRead = 1; // header word 3: the simulator's read

// Base of the fault tests. A rule reaches the daemon as a control command starting with "fault ",
// the library call that follows runs into it, and the test compares both the call's result and the
// log lines LogCapture has gathered.
class Faults : public SimTest {};

// ---- stray replies to the range-checked queries ------------------------------

struct StrayCase {
    const char *name;
    // Rules are sent one by one, without the "fault " prefix, which the test adds. One rule alters
    // one field, so a reply with two odd fields takes two rules on the same query.
    std::vector<const char *> rules;
    // The complete expected log, in order; an empty list means that the call must not warn at all.
    std::vector<LogLine> warnings;
    // The outputs afterwards, preset to kUntouched: the call's own check.
    std::function<void()> call_and_check;
};

// GoogleTest finds this overload through the namespace of StrayCase, so it has to stay beside the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const StrayCase &c, std::ostream *os)
{
    *os << c.name;
}

class StrayReply : public Faults, public ::testing::WithParamInterface<StrayCase> {};

// The rules have to be in place before the call, as they act on the next reply. The log is
// compared as a whole, so a surplus warning fails the case just as a missing one does.
TEST_P(StrayReply, WarnsAndLeavesTheOutput)
{
    const StrayCase &c = GetParam();
    for (const char *rule : c.rules)
        control_ok(std::string("fault ") + rule);
    c.call_and_check();
    EXPECT_EQ(LogCapture::problems(), c.warnings);
}

// The cases lie on both sides of the limits: span mode 3 is passed on and 4 is dropped, DTG format
// 4 is passed on and 7 is dropped, rate type 2 is passed on and 3 is dropped. The result stays 0
// in all of them, so a caller learns of a dropped value from the log or from its own preset.
const StrayCase kStrays[] = {
    {"SpanModeFour",
     {"reply GetDispSpanMode mode=4"},
     {log_warn("unknown span mode\n")},
     [] {
         uint32_t mode = kUntouched;
         EXPECT_EQ(MID_DISP_GetDispSpanMode(1, &mode), 0);
         EXPECT_EQ(mode, kUntouched);
     }},
    {"SpanModeAllBits",
     {"reply GetDispSpanMode mode=4294967295"},
     {log_warn("unknown span mode\n")},
     [] {
         uint32_t mode = kUntouched;
         EXPECT_EQ(MID_DISP_GetDispSpanMode(0, &mode), 0);
         EXPECT_EQ(mode, kUntouched);
     }},
    {"SpanModeThreeIsInRange",
     {"reply GetDispSpanMode mode=3"},
     {},
     [] {
         uint32_t mode = kUntouched;
         EXPECT_EQ(MID_DISP_GetDispSpanMode(0, &mode), 0);
         EXPECT_EQ(mode, 3u);
     }},
    {"AtgFormatFive",
     {"reply GetATGFormat format=5"},
     {log_warn("unknown ATG format\n")},
     [] {
         uint32_t format = kUntouched;
         EXPECT_EQ(MID_DISP_GetATGFormat(&format), 0);
         EXPECT_EQ(format, kUntouched);
     }},
    {"DtgFormatSeven",
     {"reply GetDTGFormat format=7", "reply GetDTGFormat rate_type=2"},
     {log_warn("unknown DTG format\n")},
     [] {
         // The two outputs are judged separately: format 7 is dropped and leaves 0xeeeeeeee, while
         // rate_type 2 from the same reply is still stored.
         uint32_t format = kUntouched, rate_type = kUntouched;
         EXPECT_EQ(MID_DISP_GetDTGFormat(&format, &rate_type), 0);
         EXPECT_EQ(format, kUntouched);
         EXPECT_EQ(rate_type, 2u);
     }},
    {"DtgRateTypeThree",
     {"reply GetDTGFormat format=4", "reply GetDTGFormat rate_type=3"},
     {log_warn("unknown frame rate type\n")},
     [] {
         uint32_t format = kUntouched, rate_type = kUntouched;
         EXPECT_EQ(MID_DISP_GetDTGFormat(&format, &rate_type), 0);
         EXPECT_EQ(format, 4u);
         EXPECT_EQ(rate_type, kUntouched);
     }},
    {"DtgBothOutOfRange",
     {"reply GetDTGFormat format=9", "reply GetDTGFormat rate_type=7"},
     {log_warn("unknown DTG format\n"), log_warn("unknown frame rate type\n")},
     [] {
         // Both fields fail here, which also fixes the order of the warnings: format first, then
         // rate type.
         uint32_t format = kUntouched, rate_type = kUntouched;
         EXPECT_EQ(MID_DISP_GetDTGFormat(&format, &rate_type), 0);
         EXPECT_EQ(format, kUntouched);
         EXPECT_EQ(rate_type, kUntouched);
     }},
    // A query without a range check passes the injected value on.
    {"SysModeAnyValue",
     {"reply GetSysMode value=0x5eed"},
     {},
     [] {
         uint32_t mode = kUntouched;
         EXPECT_EQ(MID_DISP_GetSysMode(&mode), 0);
         EXPECT_EQ(mode, 0x5eedu);
     }},
};
INSTANTIATE_TEST_SUITE_P(Sim, StrayReply, ::testing::ValuesIn(kStrays), CaseName());

// A reply rule answers one call by default; then the model answers again.
TEST_F(Faults, AReplyRuleLastsItsCount)
{
    // Mode 2 is stored first so that the third query has an answer of its own, different from the
    // injected 4 and from kUntouched.
    ASSERT_EQ(MID_DISP_SetDispSpanMode(0, 2), 0);
    control_ok("fault reply GetDispSpanMode mode=4 count 2");
    for (int i = 0; i < 2; ++i) {
        uint32_t mode = kUntouched;
        EXPECT_EQ(MID_DISP_GetDispSpanMode(0, &mode), 0);
        EXPECT_EQ(mode, kUntouched) << "call " << i;
    }
    uint32_t mode = kUntouched;
    EXPECT_EQ(MID_DISP_GetDispSpanMode(0, &mode), 0);
    EXPECT_EQ(mode, 2u);
    // Three queries but two warnings: the third reply came from the model and was in range.
    EXPECT_EQ(LogCapture::problems(),
              (std::vector<LogLine>{log_warn("unknown span mode\n"), log_warn("unknown span mode\n")}));
}

// ---- failures -----------------------------------------------------------------

struct FailCase {
    const char *name;
    const char *rule;
    // Invoked twice by the test, so it must set up its own input anew and return the library's
    // result unchanged.
    std::function<int()> call;  // the call the rule hits
    std::vector<LogLine> lines; // at WARN and above
};

void PrintTo(const FailCase &c, std::ostream *os)
{
    *os << c.name;
}

class InjectedFailure : public Faults, public ::testing::WithParamInterface<FailCase> {};

// Source for panel_write and destination for panel_read. Its contents play no part, since these
// cases compare results and log lines.
uint8_t g_payload[kPanelChunk];
uint8_t g_entry[832];
uint8_t g_debug[16];

int panel_write()
{
    const uint32_t header[4] = {7, 0, 64, 0};
    return MID_DISP_Panel_Tool_WRITE(header, g_payload, kPanelChunk);
}

int panel_read()
{
    // Not const, unlike the write header, because the read hands values back through it. Building
    // it anew gives the second run the same request as the first.
    uint32_t header[4] = {7, 0, 0, kToolRead};
    return MID_DISP_Panel_Tool_READ(header, g_payload, kPanelChunk);
}

int pq_tool_write()
{
    const uint32_t header[4] = {3, 32, 0, 0};
    return MID_DISP_PQ_Tool_WRITE(header, g_payload);
}

int pq_entry()
{
    // Cleared at the start of each run, so that nothing left by an earlier call can change what
    // the next one asks for.
    std::memset(g_entry, 0, sizeof g_entry);
    g_entry[11] = 1; // not the read case
    return MID_PQ_Entry(g_entry);
}

int debug_read()
{
    std::memset(g_debug, 0, sizeof g_debug);
    return MID_DISP_SDBG_CMD_READ(g_debug);
}

// Runs the call once under the rule and once after the rule is used up. The capture is started
// again in between, so the second comparison sees the lines of the second call alone. The return
// to 0 shows that the failure leaves no lasting state behind in the library.
TEST_P(InjectedFailure, TheCallerSeesTheLibrarysFailure)
{
    const FailCase &c = GetParam();
    control_ok(std::string("fault ") + c.rule);
    EXPECT_EQ(c.call(), 1);
    EXPECT_EQ(LogCapture::problems(), c.lines);
    // Count 1 by default: the next call goes through.
    LogCapture::start();
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(LogCapture::problems(), std::vector<LogLine>{});
}

// A rule can pick its target by command name, by exported function name, by service number or by
// chunk operation; the cases cover all four. Expected lines differ by path: a display command logs
// the PQ line, the debug service its own, and some failures are silent, which the empty lists pin
// down.
const FailCase kFailures[] = {
    {"Command",
     "fail SetSrcWin",
     [] {
         return MID_DISP_SetSrcWin(0x1, DispWindow{0, 0, 640, 480});
     },
     {log_error("PQ IPC fails\n")}},
    {"Query",
     "fail GetSrcWin",
     [] {
         // The presets add up to 10, so a failed query must leave that sum. The check is skipped
         // when r is 0, as the second run is meant to overwrite the window.
         DispWindow w{1, 2, 3, 4};
         const int r = MID_DISP_GetSrcWin(0x1, &w);
         if (r != 0) {
             EXPECT_EQ(w.dStartX + w.dStartY + w.dResW + w.dResH, 10) << "a failed query wrote its output";
         }
         return r;
     },
     {log_error("PQ IPC fails\n")}},
    // Any non-zero result fails a display command, a positive one too.
    {"PositiveResult",
     "fail SetSysMode result 3",
     [] { return MID_DISP_SetSysMode(1); },
     {log_error("PQ IPC fails\n")}},
    {"SilentCommand", "fail Set_CVBS_DAC_Switch", [] { return MID_DISP_Set_CVBS_DAC_Switch(1); }, {}},
    {"ByExportName",
     "fail MID_DISP_SetOverscanMode",
     [] { return MID_DISP_SetOverscanMode(2); },
     {log_error("PQ IPC fails\n")}},
    {"DisplayService", "fail service:9", [] { return MID_DISP_SetSharpness(3); }, {log_error("PQ IPC fails\n")}},
    {"DebugService", "fail service:14", debug_read, {log_error("SDEBUG IPC fail\n")}},
    {"PqEntry", "fail PQ_Entry", pq_entry, {log_error("PQ IPC fails\n")}},
    // The tool services' transport failure is not logged by the library.
    {"PanelToolService", "fail service:12", panel_write, {}},
    {"PqToolService", "fail service:7", pq_tool_write, {}},
    {"ChunkAllocOnWrite", "fail chunk-alloc", panel_write, {log_error("CHUNK_MEM_ALLOC_NOCACHE fail\n")}},
    {"ChunkAllocOnRead", "fail chunk-alloc", panel_read, {log_error("CHUNK_MEM_ALLOC_NOCACHE fail\n")}},
    {"ChunkFreeOnWrite", "fail chunk-free", panel_write, {log_error("CHUNK_MEM_FREE fail\n")}},
    {"ChunkFreeOnRead", "fail chunk-free", panel_read, {log_error("CHUNK_MEM_FREE fail\n")}},
};
INSTANTIATE_TEST_SUITE_P(Sim, InjectedFailure, ::testing::ValuesIn(kFailures), CaseName());

// A positive result on the debug service is a success for the library.
TEST_F(Faults, APositiveResultPassesOnTheDebugService)
{
    // Compare the PositiveResult case above, where result 3 on a display command reaches the
    // caller as 1.
    control_ok("fault fail service:14 result 5");
    EXPECT_EQ(debug_read(), 0);
    EXPECT_EQ(LogCapture::problems(), std::vector<LogLine>{});
}

TEST_F(Faults, CountAndAlwaysAndClear)
{
    // The count is used up by matching calls: two fail and the third succeeds without any clear.
    control_ok("fault fail SetSysMode count 2");
    EXPECT_EQ(MID_DISP_SetSysMode(1), 1);
    EXPECT_EQ(MID_DISP_SetSysMode(1), 1);
    EXPECT_EQ(MID_DISP_SetSysMode(1), 0);

    // Unlike a counted rule, this one does not wear out, so five calls in a row fail until the
    // clear below.
    control_ok("fault fail GetSysMode always");
    uint32_t mode = 0;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(MID_DISP_GetSysMode(&mode), 1) << "call " << i;
    control_ok("clear");
    EXPECT_EQ(MID_DISP_GetSysMode(&mode), 0);
}

TEST_F(Faults, TheRulesPrintAsValidInput)
{
    // The two rules differ in form, one with a negative result and a count, the other with no end,
    // so the round trip covers these options.
    control_ok("fault fail SetSrcWin result -5 count 3");
    control_ok("fault fail chunk-free always");
    std::string listed;
    ASSERT_EQ(daemon_.control("faults", &listed), sim::Status::Ok) << listed;
    EXPECT_NE(listed.find("SetSrcWin"), std::string::npos) << listed;
    EXPECT_NE(listed.find("chunk-free"), std::string::npos) << listed;
    // Given back as they were printed, the same rules hold again.
    control_ok("clear");
    std::string empty;
    ASSERT_EQ(daemon_.control("faults", &empty), sim::Status::Ok);
    // Splits the listing at newlines and skips blank and '#' lines. A last line without a newline
    // ends at the size of the text: for "a\nb" the second pass takes "b", sets start to 4, and the
    // loop stops.
    std::size_t start = 0;
    while (start < listed.size()) {
        std::size_t end = listed.find('\n', start);
        if (end == std::string::npos)
            end = listed.size();
        const std::string line = listed.substr(start, end - start);
        if (!line.empty() && line[0] != '#')
            control_ok("fault " + line);
        start = end + 1;
    }
    std::string again;
    ASSERT_EQ(daemon_.control("faults", &again), sim::Status::Ok);
    // Compared before any call that matches a rule, because such a call would use up one of the
    // three counts. The SetSrcWin afterwards shows that the rule acts as well as prints; its -5
    // arrives as the library's 1.
    EXPECT_EQ(again, listed);
    EXPECT_EQ(MID_DISP_SetSrcWin(0x1, DispWindow{}), 1);
}

TEST_F(Faults, ABadRuleIsRefusedAndNothingChanges)
{
    // One mistake each: an unknown command, an unknown field, a count that is no number, an
    // unknown verb, and a letter after the service number.
    for (const char *bad : {"fail NoSuchCommand", "reply GetDispSpanMode nosuchfield=1", "fail SetSrcWin count x",
                            "explode SetSrcWin", "fail service:99x"}) {
        std::string reply;
        EXPECT_EQ(daemon_.control(std::string("fault ") + bad, &reply), sim::Status::Refused) << bad;
        EXPECT_FALSE(reply.empty()) << bad << ": refused without a reason";
    }
    // Two of the bad rules name this real command, so a rule that was applied in part would make
    // this call return 1.
    EXPECT_EQ(MID_DISP_SetSrcWin(0x1, DispWindow{}), 0);
    EXPECT_EQ(LogCapture::problems(), std::vector<LogLine>{});
}

// ---- rules at start, and a daemon that takes none -------------------------------

class FaultsFromFile : public Faults {
protected:
    // Asking for the options also creates the file, so it exists before its path is handed over.
    std::vector<std::string> daemon_options() const override { return {"--faults", file()}; }

    static std::string file()
    {
        // The static local writes the file once per process, at the first call. The process id
        // keeps test processes that run side by side apart, and the stream closes when the lambda
        // returns, so the text is on disk before the path is used.
        static const std::string path = [] {
            const std::string p = "/tmp/dispsim-e2e-faults." + std::to_string(getpid());
            std::ofstream out(p);
            out << "# a conformance run would refuse these\n"
                   "fail SetSysMode always\n"
                   "\n"
                   "reply GetDispSpanMode mode=4 count 1\n";
            return p;
        }();
        return path;
    }
    void TearDown() override
    {
        Faults::TearDown();
        std::remove(file().c_str());
    }
};

TEST_F(FaultsFromFile, RulesFromTheFileHoldFromTheStart)
{
    // No control command is sent in this test, so both failures and the dropped span mode come
    // from the file.
    EXPECT_EQ(MID_DISP_SetSysMode(1), 1);
    EXPECT_EQ(MID_DISP_SetSysMode(1), 1);
    uint32_t mode = kUntouched;
    EXPECT_EQ(MID_DISP_GetDispSpanMode(0, &mode), 0);
    EXPECT_EQ(mode, kUntouched);
}

class NoFaults : public Faults {
protected:
    std::vector<std::string> daemon_options() const override { return {"--no-faults"}; }
};

TEST_F(NoFaults, EveryRuleIsRefused)
{
    // One rule of each kind: a failed command, an altered reply and a failed chunk operation.
    for (const char *rule : {"fail SetSrcWin", "reply GetDispSpanMode mode=4", "fail chunk-alloc"}) {
        std::string reply;
        EXPECT_EQ(daemon_.control(std::string("fault ") + rule, &reply), sim::Status::Refused) << rule;
    }
    EXPECT_EQ(MID_DISP_SetSrcWin(0x1, DispWindow{}), 0);
    uint32_t mode = kUntouched;
    EXPECT_EQ(MID_DISP_GetDispSpanMode(0, &mode), 0);
    // The test never sets the mode, so any value in range will do. An injected 4 would have left
    // kUntouched, which fails this check.
    EXPECT_LE(mode, 3u);
}

} // namespace
} // namespace dispmw::test
