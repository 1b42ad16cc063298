// SPDX-License-Identifier: MIT
#include "command_cases.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dispmw::test {

// Builds a fake driver's answer from byte patches, runs each table case against it and compares
// the message sent, the log and the caller's outputs. A test first arms the handler with
// answer_noting_log, then makes the call, which runs the handler and fills logged_at_send_; only
// then can it check what was sent and logged. Patches are applied in list order, so a later one
// wins where two overlap.
void PrintTo(const SetterCase &c, std::ostream *os)
{
    *os << c.name;
}
void PrintTo(const QueryCase &c, std::ostream *os)
{
    *os << c.name;
}

Bytes storage_with(const std::vector<Patch> &outputs)
{
    // Starting from untouched storage keeps the sentinel in every byte no patch covers, so a stray
    // write shows up in the comparison.
    Bytes image = OutputStorage().image();
    for (const Patch &p : outputs) {
        if (p.offset + p.bytes.size() > image.size()) {
            ADD_FAILURE() << "expected output at " << p.offset << " runs past the storage";
            continue;
        }
        std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(p.offset));
    }
    return image;
}

std::vector<Patch> reply_over(std::size_t length, std::vector<Patch> fields)
{
    // The fill must come first: placed after the fields, it would overwrite them.
    fields.insert(fields.begin(), Patch{0, Bytes(length, 0xee)});
    return fields;
}

void CommandTest::answer_noting_log(int32_t result, std::vector<Patch> writes)
{
    // Cleared so that lines noted by an earlier call can't pass for this one's if the handler
    // never runs.
    logged_at_send_.clear();
    transport().set_handler([this, result, writes = std::move(writes)](uint32_t, void *msg, uint32_t length) {
        logged_at_send_ = log();
        for (const Patch &p : writes) {
            // A patch beyond the message is a fault in the test, not in the library.
            if (p.offset + p.bytes.size() > length) {
                ADD_FAILURE() << "reply patch at " << p.offset << " runs past the " << length << "-byte message";
                continue;
            }
            // The bound above counts the patch's end: 4 bytes at offset 8 need a message of at
            // least 12 bytes.
            std::memcpy(static_cast<uint8_t *>(msg) + p.offset, p.bytes.data(), p.bytes.size());
        }
        return result;
    });
}

void CommandTest::expect_sent_once(const Bytes &record)
{
    // Stops here when nothing was sent, as calls()[0] would then not exist; the calling test still
    // goes on with its own checks.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].service, kDisplayService);
    EXPECT_EQ(calls()[0].length, record.size());
    EXPECT_EQ(hex(calls()[0].bytes), hex(record));
}

std::vector<CommandQueryTest::Reply> CommandQueryTest::replies(const QueryCase &c)
{
    std::vector<Reply> out{{"reply as given", c.reply}};
    if (c.reply_covers_outputs) {
        std::vector<Patch> writes{{0, Bytes(c.request.size(), 0x3c)}};
        writes.insert(writes.end(), c.reply.begin(), c.reply.end());
        out.push_back({"reply over junk", std::move(writes)});
    }
    return out;
}

// Only the programs of the command families instantiate these; the others
// link this file with the rest of the harness.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CommandSetterTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CommandQueryTest);

TEST_P(CommandSetterTest, SendsItsRecordAfterItsTraces)
{
    const SetterCase &c = GetParam();
    answer_noting_log(0);
    EXPECT_EQ(c.call(), 0);
    expect_sent_once(c.record);
    EXPECT_EQ(logged_at_send_, c.lines);
    EXPECT_EQ(log(), c.lines);
}

TEST_P(CommandSetterTest, AnyNonZeroTransportResultIsFailureOne)
{
    const SetterCase &c = GetParam();
    std::vector<LogLine> expected = c.lines;
    if (!c.silent)
        expected.push_back(error("PQ IPC fails\n"));
    for (int32_t result : kFailures) {
        SCOPED_TRACE(result);
        // Each round expects exactly one message and a whole log of its own, so the fixture is set
        // up afresh before the handler is armed.
        SetUp();
        answer_noting_log(result);
        EXPECT_EQ(c.call(), 1);
        expect_sent_once(c.record);
        EXPECT_EQ(logged_at_send_, c.lines);
        EXPECT_EQ(log(), expected);
    }
}

// The driver writes all over the record in its reply; a setter reads none of it.
TEST_P(CommandSetterTest, IgnoresTheReply)
{
    const SetterCase &c = GetParam();
    answer_noting_log(0, {{0, Bytes(c.record.size(), 0xff)}});
    EXPECT_EQ(c.call(), 0);
    expect_sent_once(c.record);
    EXPECT_EQ(log(), c.lines);
}

TEST_P(CommandQueryTest, SendsItsRequestAndHandsOutTheReplyAtItsWidth)
{
    const QueryCase &c = GetParam();
    for (const Reply &reply : replies(c)) {
        SCOPED_TRACE(reply.label);
        SetUp();
        answer_noting_log(0, reply.writes);
        // New storage for each reply, so outputs left by the first can't hide a missing write in
        // the second.
        OutputStorage storage;
        EXPECT_EQ(c.call(storage), 0);
        expect_sent_once(c.request);
        // A query's lines may depend on the reply, so none may exist at sending time.
        EXPECT_TRUE(logged_at_send_.empty());
        EXPECT_EQ(hex(storage.image()), hex(storage_with(c.outputs)));
        EXPECT_EQ(log(), c.lines);
    }
}

// Whatever the driver left in the record, a failed exchange hands out
// nothing and traces nothing: no reply trace, no range warning, only the
// error line.
TEST_P(CommandQueryTest, FailureLeavesEveryOutputUntouched)
{
    const QueryCase &c = GetParam();
    for (const Reply &reply : replies(c)) {
        SCOPED_TRACE(reply.label);
        // With both replies and the five failure results, a case runs ten times.
        for (int32_t result : kFailures) {
            SCOPED_TRACE(result);
            SetUp();
            answer_noting_log(result, reply.writes);
            OutputStorage storage;
            EXPECT_EQ(c.call(storage), 1);
            expect_sent_once(c.request);
            EXPECT_EQ(hex(storage.image()), hex(OutputStorage().image()));
            EXPECT_EQ(log(), std::vector<LogLine>{error("PQ IPC fails\n")});
        }
    }
}

} // namespace dispmw::test
