// SPDX-License-Identifier: MIT
// Fault rules: what parses (and how it prints back), what is refused with
// its line and reason, all-or-nothing, and how rules are used up.
#include "sim/daemon/faults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "wire/services.h"

namespace dispmw::sim {
namespace {

// Checks the fault rules in two layers. The text layer goes through canonical, which parses a text
// and prints its rules back one per line, or returns "error: " and the reason, so good and bad
// input can both be compared as plain strings. The Faults layer adds rules to an object and then
// asks it about calls, chunk operations and query replies. Those questions use rules up, so the
// order of the expectations inside such a test matters, and each test builds its own objects.
std::string canonical(const std::string &text)
{
    std::string error;
    const auto rules = parse_fault_rules(text, &error);
    if (!rules)
        return "error: " + error;
    std::string out;
    for (const FaultRule &r : *rules)
        out += format_fault_rule(r) + "\n";
    return out;
}

// Each rule as written, and as `dispsim faults` prints it.
TEST(FaultRules, GoodRulesPrintInFullForm)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"fail SetSrcWin", "fail SetSrcWin result -1 count 1"},
        {"fail MID_DISP_SetSrcWin result -5 count 3", "fail SetSrcWin result -5 count 3"},
        {"  fail\tGetSrcWin   count 2   result 7  # a comment", "fail GetSrcWin result 7 count 2"},
        {"fail service:12 always", "fail service:12 result -1 always"},
        {"fail service:3 count always", "fail service:3 result -1 always"},
        {"fail PQ_Entry result 1", "fail PQ_Entry result 1 count 1"},
        {"fail MID_DISP_Panel_Tool_READ", "fail Panel_Tool result -1 count 1"},
        {"fail chunk-alloc", "fail chunk-alloc result -1 count 1"},
        {"fail chunk-free result -12 always", "fail chunk-free result -12 always"},
        {"reply GetDispSpanMode mode=4", "reply GetDispSpanMode mode=4 count 1"},
        {"reply GetDispSpanMode mode=-1", "reply GetDispSpanMode mode=-1 count 1"},
        {"reply GetDispSpanMode mode=4294967295", "reply GetDispSpanMode mode=-1 count 1"},
        {"reply GetDispSpanMode mode=0x10 always", "reply GetDispSpanMode mode=16 always"},
        {"reply GetDTGFormat format=7 rate_type=3 count 2", "reply GetDTGFormat format=7 rate_type=3 count 2"},
        {"reply GetSrcWin win=(1,-2,3,4)", "reply GetSrcWin win=1,-2,3,4 count 1"},
        {"reply MID_DISP_GetSaturation saturation=0.25", "reply GetSaturation saturation=0.25 count 1"},
        {"reply GetContrast contrast=255", "reply GetContrast contrast=0xff count 1"},
        {"reply Get_DispOutputRatio mode=-3", "reply Get_DispOutputRatio mode=-3 count 1"},
        {"reply SDBG_CMD answer=0102", "reply SDBG_CMD answer=01020000000000000000000000000000 count 1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(canonical(c.in), std::string(c.out) + "\n") << c.in;
}

TEST(FaultRules, BadRulesSayTheirLineAndWhy)
{
    const struct {
        const char *in;
        const char *error;
    } cases[] = {
        {"fail", "line 1: fail needs a command, service:N, chunk-alloc or chunk-free"},
        {"reply", "line 1: reply needs a query and FIELD=VALUE"},
        {"fial SetSrcWin", "line 1: expected 'fail' or 'reply', got 'fial'"},
        {"fail GetFoo", "line 1: unknown command 'GetFoo'"},
        {"fail SetHeu", "line 1: unknown command 'SetHeu'; did you mean 'SetHue'?"},
        {"fail MID_DISP_SetHeu", "line 1: unknown command 'MID_DISP_SetHeu'; did you mean 'MID_DISP_SetHue'?"},
        {"fail service:x", "line 1: service:N needs a service number, got 'service:x'"},
        {"fail SetSrcWin bogus", "line 1: expected 'result R', 'count N' or 'always', got 'bogus'"},
        {"fail SetSrcWin result", "line 1: result needs a 32-bit number"},
        {"fail SetSrcWin result 99999999999", "line 1: result needs a 32-bit number"},
        {"fail SetSrcWin result 0", "line 1: result 0 is a success, not a fault"},
        {"fail SetSrcWin result -1 result -2", "line 1: 'result' given twice"},
        {"fail SetSrcWin count 0", "line 1: count needs a number from 1, or 'always', got '0'"},
        {"fail SetSrcWin count -2", "line 1: count needs a number from 1, or 'always', got '-2'"},
        {"fail SetSrcWin always count 2", "line 1: 'count' given twice"},
        {"fail chunk-alloc result 5", "line 1: a chunk ioctl fails with a negative result"},
        {"reply chunk-alloc x=1", "line 1: unknown command 'chunk-alloc'"},
        {"reply SetSrcWin win=1,2,3,4", "line 1: SetSrcWin is not a query: a reply rule needs one"},
        {"reply GetSrcWin", "line 1: reply GetSrcWin needs FIELD=VALUE (its reply fields: win)"},
        {"reply GetSrcWin mask=3", "line 1: GetSrcWin has no reply field 'mask' (it has win)"},
        {"reply GetSrcWin win=1,2,3", "line 1: win: a window is x,y,w,h"},
        {"reply GetSrcWin win=1,2,3,4,5", "line 1: win: a window is x,y,w,h"},
        {"reply GetContrast contrast=256", "line 1: contrast: '256' does not fit 1 byte"},
        {"reply GetContrast contrast=-129", "line 1: contrast: '-129' does not fit 1 byte"},
        {"reply GetDispSpanMode mode=four", "line 1: mode: 'four' is not a number"},
        {"reply GetDispSpanMode mode=1 mode=2", "line 1: field 'mode' given twice"},
        {"reply GetDispSpanMode mode=1 result -1", "line 1: expected FIELD=VALUE, 'count N' or 'always', got 'result'"},
        {"reply PQ_Entry answer=00", "line 1: answer: a field of 832 bytes cannot take a value"},
        {"# rules\nfail SetSrcWin\n\n  \nfail Bogus # no such\n", "line 5: unknown command 'Bogus'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(canonical(c.in), std::string("error: ") + c.error) << c.in;
}

// What `dispsim faults` prints is valid input again, and the same rules.
TEST(FaultRules, TheListingReadsBack)
{
    Faults faults(true);
    std::string error;
    ASSERT_TRUE(faults.add("fail SetSrcWin count 3\n"
                           "reply GetSrcWin win=(-1,2,3,4) always\n"
                           "reply GetSaturation saturation=0.1\n"
                           "fail service:14 result -9\n"
                           "fail chunk-free always\n",
                           &error))
        << error;
    // One use of the three is spent before listing, so the list must show the remaining count of
    // 2, not the count that was written.
    ASSERT_TRUE(faults.fail_call(IPC_SVC_DISP, catalogue::find("SetSrcWin")).has_value());
    const std::string listed = faults.list();
    EXPECT_NE(listed.find("fail SetSrcWin result -1 count 2\n"), std::string::npos) << listed;
    // The listing is already in full form, so parsing and printing it must change nothing.
    EXPECT_EQ(canonical(listed), listed);
    // A fresh object makes sure its list comes from reading the text alone.
    Faults again(true);
    ASSERT_TRUE(again.add(listed, &error)) << error;
    EXPECT_EQ(again.list(), listed);
}

// A text with one bad rule adds none of its rules.
TEST(Faults, AllOrNothing)
{
    Faults faults(true);
    std::string error;
    ASSERT_TRUE(faults.add("fail SetSrcWin", &error));
    // The bad rule stands between two good ones, so neither a rule parsed before the error nor one
    // after it may be kept. The single rule left is the one added earlier.
    EXPECT_FALSE(faults.add("fail SetDispWin\nreply GetSrcWin win=1\nfail SetHue", &error));
    EXPECT_EQ(error, "line 2: win: a window is x,y,w,h");
    EXPECT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults.list(), "fail SetSrcWin result -1 count 1\n");
}

// Built with false, the object refuses even a well-formed rule. The reason names no line, because
// the text is not at fault, and calls go through without a failure.
TEST(Faults, NoFaultsRefusesEveryRule)
{
    Faults faults(false);
    std::string error;
    EXPECT_FALSE(faults.add("fail SetSrcWin", &error));
    EXPECT_EQ(error, "fault injection is off (--no-faults)");
    EXPECT_EQ(faults.size(), 0u);
    EXPECT_FALSE(faults.fail_call(IPC_SVC_DISP, catalogue::find("SetSrcWin")).has_value());
}

// The first fail rule that matches decides, and each use counts.
TEST(Faults, FailRulesAreUsedUpInOrder)
{
    Faults faults(true);
    std::string error;
    ASSERT_TRUE(
        faults.add("fail SetHue result -7 count 2\nfail service:9 result -2\nfail SetSrcWin result -3", &error));
    const catalogue::Command *hue = catalogue::find("SetHue");
    const catalogue::Command *win = catalogue::find("SetSrcWin");
    // This spends the first of SetHue's two uses. The second is left until the other rules are
    // gone, to show that using those up does not disturb it.
    EXPECT_EQ(faults.fail_call(IPC_SVC_DISP, hue), -7);
    EXPECT_EQ(faults.fail_call(IPC_SVC_DISP, win), -2); // the service rule comes first
    // The service rule had one use and is spent, so the same command now falls through to its own
    // rule.
    EXPECT_EQ(faults.fail_call(IPC_SVC_DISP, win), -3);
    // With no matching rule left there is no value, which is different from a result of 0.
    EXPECT_EQ(faults.fail_call(IPC_SVC_DISP, win), std::nullopt);
    EXPECT_EQ(faults.fail_call(IPC_SVC_DISP, hue), -7);
    EXPECT_EQ(faults.fail_call(IPC_SVC_DISP, hue), std::nullopt);
    EXPECT_EQ(faults.size(), 0u);

    // Neither rule depends on a command name. The service rule gives no result, so it answers -1,
    // and with "always" it is not used up by the two calls below.
    ASSERT_TRUE(faults.add("fail service:3 always\nfail chunk-alloc result -12", &error));
    EXPECT_EQ(faults.fail_call(3, nullptr), -1); // a message the catalogue does not know
    EXPECT_EQ(faults.fail_call(3, nullptr), -1);
    // Asking about the other chunk operation must find nothing and must not spend the chunk-alloc
    // rule, which still has its one use on the next line.
    EXPECT_EQ(faults.fail_chunk(FaultRule::Target::ChunkFree), std::nullopt);
    EXPECT_EQ(faults.fail_chunk(FaultRule::Target::ChunkAlloc), -12);
    EXPECT_EQ(faults.fail_chunk(FaultRule::Target::ChunkAlloc), std::nullopt);
    // Clearing drops the "always" rule as well, which calls alone would not use up.
    faults.clear();
    EXPECT_EQ(faults.fail_call(3, nullptr), std::nullopt);
}

// Every reply rule of a query applies, each to its own field.
TEST(Faults, ReplyRulesAnswerTheirFields)
{
    Faults faults(true);
    std::string error;
    ASSERT_TRUE(faults.add("reply GetDTGFormat format=7\nreply GetDTGFormat rate_type=3 count 2", &error));
    const catalogue::Command *dtg = catalogue::find("GetDTGFormat");
    uint32_t record[3] = {43, 1, 2};
    // answer writes into the record in place through this view. The expectations place format in
    // the second word and rate_type in the third.
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t *>(record), sizeof record);
    // One call spends a use of both rules: format goes from 1 to 0 and rate_type from 2 to 1.
    EXPECT_TRUE(faults.answer(*dtg, bytes));
    EXPECT_EQ(record[1], 7u);
    EXPECT_EQ(record[2], 3u);
    // The old values are put back so that a field written by the second call can be told from one
    // left over from the first.
    record[1] = 1;
    record[2] = 2;
    EXPECT_TRUE(faults.answer(*dtg, bytes));
    EXPECT_EQ(record[1], 1u) << "the format rule was used up";
    EXPECT_EQ(record[2], 3u);
    // Both rules are used up by now, and false reports that nothing was applied.
    EXPECT_FALSE(faults.answer(*dtg, bytes));
    EXPECT_FALSE(faults.answer(*catalogue::find("GetATGFormat"), bytes));
}

// The words may come split by the shell, one quoted rule at a time, or as a whole file's text. The
// result is one text with a rule per line and no newline at the end.
TEST(FaultRules, WordsOfTheCommandLineMakeRules)
{
    // Without quotes the rule borders are lost, so a new line has to begin at the word "reply".
    const std::vector<std::string> unquoted = {"fail",  "SetSrcWin",       "result", "-1",
                                               "reply", "GetDispSpanMode", "mode=4", "always"};
    EXPECT_EQ(rules_from_words(unquoted), "fail SetSrcWin result -1\nreply GetDispSpanMode mode=4 always");
    const std::vector<std::string> quoted = {"fail SetSrcWin count 2", "reply GetSrcWin win=1,2,3,4"};
    EXPECT_EQ(rules_from_words(quoted), "fail SetSrcWin count 2\nreply GetSrcWin win=1,2,3,4");
    // Comments and blank lines are gone from the result, so line numbers in it no longer match the
    // file.
    const std::vector<std::string> file = {"# from a file\nfail SetHue\n\nfail chunk-alloc # the next one\n"};
    EXPECT_EQ(rules_from_words(file), "fail SetHue\nfail chunk-alloc");
    EXPECT_EQ(rules_from_words({}), "");
}

} // namespace
} // namespace dispmw::sim
