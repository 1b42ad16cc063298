// SPDX-License-Identifier: MIT
// The PQ entry exchange and the debug commands: the message, the log lines,
// the caller's record and the result.
#include "dispmw.h"
#include "harness.h"

#include <android/log.h>

#include <climits>
#include <tuple>

namespace dispmw::test {
namespace {

constexpr std::size_t kAt = 8; // the caller's record sits at this offset of sentinel storage

Bytes pattern(std::size_t n, uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 13 * i);
    return b;
}

template <std::size_t N>
Bytes storage_with(const Bytes &record)
{
    Bytes b(N, Sentinel<N>::kFill);
    std::copy(record.begin(), record.end(), b.begin() + kAt);
    return b;
}

// ---------------------------------------------------------------------------
// MID_PQ_Entry

constexpr std::size_t kPqSize = 832;
using PqStorage = Sentinel<kPqSize + 16>;

// The caller's record and the driver's answer differ in every byte.
Bytes pq_record(uint8_t byte11)
{
    Bytes b = pattern(kPqSize, 0x31);
    b[11] = byte11;
    return b;
}
Bytes pq_reply(uint8_t byte11)
{
    Bytes b = pattern(kPqSize, 0x92);
    b[11] = byte11;
    return b;
}

// Any non-zero transport result fails the PQ entry exchange.
const int32_t kPqFailures[] = {1, -1, 2, INT32_MIN, INT32_MAX};

class PqEntryTest : public ChannelTest {
protected:
    // The driver answers in the message and returns `result`; it also notes
    // whether the message was the caller's own storage.
    void answer(const Bytes &reply, int32_t result, const void *caller)
    {
        transport().set_handler([this, reply, result, caller](uint32_t, void *msg, uint32_t length) {
            sent_in_place_ = msg == caller;
            if (length == reply.size())
                std::memcpy(msg, reply.data(), reply.size());
            return result;
        });
    }

    void expect_message(const Bytes &record)
    {
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].service, 7u);
        EXPECT_EQ(calls()[0].length, kPqSize);
        EXPECT_EQ(hex(calls()[0].bytes), hex(record));
        EXPECT_FALSE(sent_in_place_) << "the exchange runs on a local copy";
    }

    bool sent_in_place_ = false;
};

TEST_F(PqEntryTest, AFailedExchangeLeavesTheRecordUntouched)
{
    for (int32_t result : kPqFailures) {
        SCOPED_TRACE(result);
        SetUp();
        PqStorage storage;
        const Bytes record = pq_record(0);
        std::memcpy(storage.at<uint8_t>(kAt), record.data(), record.size());
        // Even a read-case answer goes nowhere when the exchange failed.
        answer(pq_reply(0), result, storage.at<uint8_t>(kAt));
        EXPECT_EQ(MID_PQ_Entry(storage.at<uint8_t>(kAt)), 1);
        expect_message(record);
        EXPECT_EQ(log(), std::vector<LogLine>{error("PQ IPC fails\n")});
        EXPECT_EQ(hex(storage.image()), hex(storage_with<kPqSize + 16>(record)));
    }
}

// Byte 11 of the driver's answer, not of the caller's record, decides.
struct PqCase {
    std::string name;
    uint8_t sent_byte11;
    uint8_t reply_byte11;
};
void PrintTo(const PqCase &c, std::ostream *os)
{
    *os << c.name;
}

class PqEntryCaseTest : public PqEntryTest, public ::testing::WithParamInterface<PqCase> {};

TEST_P(PqEntryCaseTest, WritesTheAnswerBackOnlyInTheReadCase)
{
    const PqCase &c = GetParam();
    PqStorage storage;
    const Bytes record = pq_record(c.sent_byte11);
    const Bytes reply = pq_reply(c.reply_byte11);
    std::memcpy(storage.at<uint8_t>(kAt), record.data(), record.size());
    answer(reply, 0, storage.at<uint8_t>(kAt));

    EXPECT_EQ(MID_PQ_Entry(storage.at<uint8_t>(kAt)), 0);
    expect_message(record);
    if (c.reply_byte11 == 0) {
        EXPECT_EQ(log(), std::vector<LogLine>{info("Enter read function switch\n")});
        EXPECT_EQ(hex(storage.image()), hex(storage_with<kPqSize + 16>(reply)));
    } else {
        EXPECT_TRUE(log().empty());
        EXPECT_EQ(hex(storage.image()), hex(storage_with<kPqSize + 16>(record)));
    }
}

// The record is still the caller's own when the read-case line is written:
// the answer goes back after the line, so a logger that looks at the
// caller's record (or a crash in it) sees the record as it was sent.
const uint8_t *g_watched = nullptr;
Bytes g_seen_at_line;
void snapshot_at_line(const struct __android_logger_data *data, const char *)
{
    if (data->priority == ANDROID_LOG_INFO && g_watched != nullptr)
        g_seen_at_line.assign(g_watched, g_watched + kPqSize);
}

TEST_F(PqEntryTest, WritesTheReadCaseLineBeforeHandingTheRecordBack)
{
    PqStorage storage;
    const Bytes record = pq_record(0);
    std::memcpy(storage.at<uint8_t>(kAt), record.data(), record.size());
    answer(pq_reply(0), 0, storage.at<uint8_t>(kAt));
    g_watched = storage.at<uint8_t>(kAt);
    g_seen_at_line.clear();
    __android_log_set_logger(snapshot_at_line);
    const int result = MID_PQ_Entry(storage.at<uint8_t>(kAt));
    LogCapture::start(); // the harness's logger again
    g_watched = nullptr;

    EXPECT_EQ(result, 0);
    EXPECT_EQ(hex(g_seen_at_line), hex(record)) << "the answer was in the caller's record before the line";
    EXPECT_EQ(hex(storage.image()), hex(storage_with<kPqSize + 16>(pq_reply(0))));
}

INSTANTIATE_TEST_SUITE_P(Tools, PqEntryCaseTest,
                         ::testing::Values(PqCase{"ReadCase", 0, 0}, PqCase{"ReadCaseByTheAnswer", 0x01, 0},
                                           PqCase{"NotReadCase", 0x01, 0x01},
                                           PqCase{"NotReadCaseByTheAnswer", 0, 0x80}),
                         [](const auto &p) { return p.param.name; });

// ---------------------------------------------------------------------------
// MID_DISP_SDBG_CMD_READ and MID_DISP_SDBG_CMD_WRITE

using DebugStorage = Sentinel<32>;

struct DebugCase {
    std::string name;
    int (*call)(void *);
    int32_t transport_result;
    int result;
};
void PrintTo(const DebugCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<DebugCase> debug_cases()
{
    std::vector<DebugCase> cases;
    const std::pair<const char *, int (*)(void *)> calls[] = {{"Read", MID_DISP_SDBG_CMD_READ},
                                                              {"Write", MID_DISP_SDBG_CMD_WRITE}};
    // Only a negative result fails here, unlike on the display service.
    const std::pair<const char *, int32_t> results[] = {{"Minus1", -1}, {"Minus2", -2}, {"Min", INT32_MIN},
                                                        {"Zero", 0},    {"One", 1},     {"Max", INT32_MAX}};
    for (const auto &[call_name, call] : calls)
        for (const auto &[result_name, result] : results)
            cases.push_back({std::string(call_name) + "_" + result_name, call, result, result < 0 ? 1 : 0});
    return cases;
}

class DebugTest : public ChannelTest, public ::testing::WithParamInterface<DebugCase> {};

// The caller's 16 bytes go out in place, unchanged; whatever the driver
// writes back stays there, success or not.
TEST_P(DebugTest, SendsTheCallersRecordInPlace)
{
    const DebugCase &c = GetParam();
    DebugStorage storage;
    const Bytes record = pattern(16, 0x40);
    const Bytes reply = pattern(16, 0xe7);
    void *const mine = storage.at<uint8_t>(kAt);
    std::memcpy(mine, record.data(), record.size());
    bool in_place = false;
    transport().set_handler([&](uint32_t, void *msg, uint32_t length) {
        in_place = msg == mine;
        if (in_place && length == reply.size())
            std::memcpy(msg, reply.data(), reply.size());
        return c.transport_result;
    });

    EXPECT_EQ(c.call(mine), c.result);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_TRUE(in_place);
    EXPECT_EQ(calls()[0].service, 14u);
    EXPECT_EQ(calls()[0].length, 16u);
    EXPECT_EQ(hex(calls()[0].bytes), hex(record));
    EXPECT_EQ(hex(storage.image()), hex(storage_with<32>(reply)));
    if (c.result == 0) {
        EXPECT_TRUE(log().empty());
    } else {
        EXPECT_EQ(log(), std::vector<LogLine>{error("SDEBUG IPC fail\n")});
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, DebugTest, ::testing::ValuesIn(debug_cases()),
                         [](const auto &p) { return p.param.name; });

} // namespace
} // namespace dispmw::test
