// SPDX-License-Identifier: MIT
// Tool blocks through real shared memory: the library takes a chunk of the
// daemon's carve-out through libdispsim-chunkmem, lays the block out in it,
// and the simulated tool keeps it (a WRITE) or fills it (a READ).  The
// header convention is the simulator's: word 0 selects the block, word 3 is
// 1 for a read.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispmw.h"
#include "sim_daemon.h"

namespace dispmw::test {
namespace {

constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kToolRead = 1;
constexpr uint8_t kUntouched = 0xee;

class Tools : public SimTest {
protected:
    // Room for the largest transfer and a few more, not much more, so a
    // chunk that is never given back runs the carve-out dry.
    std::vector<std::string> daemon_options() const override { return {"--carveout-size", "4194304"}; }
};

std::vector<uint8_t> pattern(std::size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

struct PanelCase {
    uint32_t payload;
    uint32_t chunk;
};

void PrintTo(const PanelCase &c, std::ostream *os)
{
    *os << c.payload << " bytes in " << c.chunk;
}

struct PanelCaseName {
    std::string operator()(const ::testing::TestParamInfo<PanelCase> &info) const
    {
        return std::to_string(info.param.payload) + "_in_" + std::to_string(info.param.chunk);
    }
};

class PanelTransfer : public Tools, public ::testing::WithParamInterface<PanelCase> {};

// WRITE a block, READ it back: the tool's header and exactly `payload`
// bytes come back, nothing beyond them is written.
TEST_P(PanelTransfer, WhatIsWrittenReadsBack)
{
    const auto [length, chunk] = GetParam();
    const uint32_t selector = 0x100 + length % 97;
    const std::vector<uint8_t> block = pattern(length, selector);
    const uint32_t header[4] = {selector, 0xabcd0001u, length, 0};
    ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(header, block.data(), chunk), 0);

    uint32_t back[4] = {selector, 0, 0, kToolRead};
    std::vector<uint8_t> buffer(length + 64, kUntouched);
    ASSERT_EQ(MID_DISP_Panel_Tool_READ(back, buffer.data(), chunk), 0);
    EXPECT_EQ(back[0], selector);
    EXPECT_EQ(back[1], 0xabcd0001u);
    EXPECT_EQ(back[2], length);
    EXPECT_EQ(back[3], 0u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin())) << "the payload differs";
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + length, buffer.end()), std::vector<uint8_t>(64, kUntouched))
        << "the read wrote past the tool's length";
    EXPECT_EQ(LogCapture::problems(), std::vector<LogLine>{});
}

INSTANTIATE_TEST_SUITE_P(Sim, PanelTransfer,
                         ::testing::Values(PanelCase{1, 17}, PanelCase{2, 4096}, PanelCase{4096 - kHeaderBytes, 4096},
                                           PanelCase{65536, 65536 + 16},
                                           PanelCase{(1u << 20) - kHeaderBytes, 1u << 20}),
                         PanelCaseName());

TEST_F(Tools, ABlockNeverWrittenReadsAsEmpty)
{
    uint32_t header[4] = {0x5150, 0x11, 0x22, kToolRead};
    std::vector<uint8_t> buffer(256, kUntouched);
    ASSERT_EQ(MID_DISP_Panel_Tool_READ(header, buffer.data(), 256), 0);
    EXPECT_EQ(header[0], 0x5150u);
    EXPECT_EQ(header[2], 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(256, kUntouched));
}

TEST_F(Tools, SelectorsKeepTheirOwnBlocks)
{
    const std::vector<uint8_t> one = pattern(300, 1), two = pattern(500, 2);
    const uint32_t h1[4] = {1, 0, 300, 0}, h2[4] = {2, 0, 500, 0};
    ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(h1, one.data(), 1024), 0);
    ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(h2, two.data(), 1024), 0);
    for (const auto &[selector, expected] : {std::pair{1u, one}, std::pair{2u, two}}) {
        uint32_t header[4] = {selector, 0, 0, kToolRead};
        std::vector<uint8_t> buffer(1024, kUntouched);
        ASSERT_EQ(MID_DISP_Panel_Tool_READ(header, buffer.data(), 1024), 0);
        EXPECT_EQ(header[2], expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << "selector " << selector;
    }
}

// Every transfer gives its chunk back: many more 1 MiB transfers than the
// carve-out holds go through.
TEST_F(Tools, EveryTransferGivesItsChunkBack)
{
    const std::vector<uint8_t> block = pattern((1u << 20) - kHeaderBytes, 9);
    std::vector<uint8_t> buffer(block.size());
    for (int i = 0; i < 24; ++i) {
        const uint32_t header[4] = {9, 0, static_cast<uint32_t>(block.size()), 0};
        ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(header, block.data(), 1u << 20), 0) << "transfer " << i;
        uint32_t back[4] = {9, 0, 0, kToolRead};
        ASSERT_EQ(MID_DISP_Panel_Tool_READ(back, buffer.data(), 1u << 20), 0) << "transfer " << i;
    }
    EXPECT_EQ(buffer, block);
}

TEST_F(Tools, PqToolBlocksReadBack)
{
    for (const uint32_t length : {1u, 400u, 816u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const uint32_t selector = 40 + length;
        const std::vector<uint8_t> block = pattern(length, selector);
        const uint32_t header[4] = {selector, length, 0x77, 0};
        ASSERT_EQ(MID_DISP_PQ_Tool_WRITE(header, block.data()), 0);
        uint32_t back[4] = {selector, 0, 0, kToolRead};
        std::vector<uint8_t> buffer(816 + 16, kUntouched);
        ASSERT_EQ(MID_DISP_PQ_Tool_READ(back, buffer.data()), 0);
        EXPECT_EQ(back[1], length);
        EXPECT_EQ(back[2], 0x77u);
        EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + length, buffer.end()),
                  std::vector<uint8_t>(buffer.size() - length, kUntouched));
    }
}

// The entry exchange: a record with byte 11 set is kept and not copied
// back; one with byte 11 zero asks for the kept record, which the library
// copies to its caller with its INFO line.
TEST_F(Tools, PqEntryGivesBackWhatWasKept)
{
    std::vector<uint8_t> record = pattern(832, 77);
    const uint32_t selector = 0x4242;
    std::memcpy(record.data(), &selector, 4);
    record[11] = 1;
    std::vector<uint8_t> sent = record;
    ASSERT_EQ(MID_PQ_Entry(sent.data()), 0);
    EXPECT_EQ(sent, record) << "not the read case, yet the record changed";
    EXPECT_EQ(LogCapture::lines().size(), 0u);

    std::vector<uint8_t> ask(832, 0);
    std::memcpy(ask.data(), &selector, 4);
    ASSERT_EQ(MID_PQ_Entry(ask.data()), 0);
    std::vector<uint8_t> expected = record;
    expected[11] = 0;
    EXPECT_EQ(ask, expected);
    EXPECT_EQ(LogCapture::lines(), std::vector<LogLine>{log_info("Enter read function switch\n")});
}

TEST_F(Tools, DebugRecordsReadBack)
{
    uint32_t record[4] = {0x99, 0x12345678, 0x9abcdef0, 0};
    ASSERT_EQ(MID_DISP_SDBG_CMD_WRITE(record), 0);
    uint32_t ask[4] = {0x99, 0, 0, kToolRead};
    ASSERT_EQ(MID_DISP_SDBG_CMD_READ(ask), 0);
    EXPECT_EQ(ask[1], 0x12345678u);
    EXPECT_EQ(ask[2], 0x9abcdef0u);
    EXPECT_EQ(LogCapture::problems(), std::vector<LogLine>{});
}

// A READ made without the read flag reaches the tool as a WRITE of 0 bytes
// (the wire does not tell them apart): it is refused, the library reports
// the failure, and the block kept stays as it was, for either tool.
TEST_F(Tools, AReadWithoutTheFlagLeavesTheBlock)
{
    const std::vector<uint8_t> block = pattern(200, 0x11);
    const uint32_t panel[4] = {0x11, 0, 200, 0};
    ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(panel, block.data(), 256), 0);
    const uint32_t pq[4] = {0x11, 200, 0, 0};
    ASSERT_EQ(MID_DISP_PQ_Tool_WRITE(pq, block.data()), 0);

    uint32_t unflagged[4] = {0x11, 0, 0, 0};
    std::vector<uint8_t> buffer(816 + 16, kUntouched);
    EXPECT_EQ(MID_DISP_Panel_Tool_READ(unflagged, buffer.data(), 256), 1);
    uint32_t unflagged_pq[4] = {0x11, 0, 0, 0};
    EXPECT_EQ(MID_DISP_PQ_Tool_READ(unflagged_pq, buffer.data()), 1);
    EXPECT_NE(daemon_.trace().find("[refused: an empty write is refused: a read must set header word 3 to 1]"),
              std::string::npos)
        << daemon_.trace();

    uint32_t back[4] = {0x11, 0, 0, kToolRead};
    std::vector<uint8_t> read(256, kUntouched);
    ASSERT_EQ(MID_DISP_Panel_Tool_READ(back, read.data(), 256), 0);
    EXPECT_EQ(back[2], 200u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), read.begin())) << "the panel block changed";
    uint32_t back_pq[4] = {0x11, 0, 0, kToolRead};
    std::fill(buffer.begin(), buffer.end(), kUntouched);
    ASSERT_EQ(MID_DISP_PQ_Tool_READ(back_pq, buffer.data()), 0);
    EXPECT_EQ(back_pq[1], 200u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin())) << "the PQ block changed";

    // Forgetting a block is a control command of its own.
    control_ok("clear-block panel 0x11");
    uint32_t gone[4] = {0x11, 0, 0, kToolRead};
    ASSERT_EQ(MID_DISP_Panel_Tool_READ(gone, read.data(), 256), 0);
    EXPECT_EQ(gone[2], 0u);
    std::string reply;
    EXPECT_EQ(daemon_.control("clear-block panel 0x11", &reply), sim::Status::Refused);
    EXPECT_EQ(reply, "no panel tool block is kept under selector 0x11");
}

// What the library set, saved and loaded back after a reset: the same
// state, settings and blocks, and the queries answer it again.
TEST_F(Tools, ASavedStateLoadsBack)
{
    ASSERT_EQ(MID_DISP_SetSrcWin(0x3, DispWindow{-16, 8, 720, 480}), 0);
    ASSERT_EQ(MID_DISP_SetHue(53, 0), 0);
    ASSERT_EQ(MID_DISP_SetSaturation(1.375, 0), 0);
    const std::vector<uint8_t> block = pattern(300, 5);
    const uint32_t header[4] = {0xca1, 0, 300, 0};
    ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(header, block.data(), 1024), 0);
    std::string before;
    ASSERT_EQ(daemon_.control("state", &before), sim::Status::Ok);

    std::string saved;
    ASSERT_EQ(daemon_.control("save", &saved), sim::Status::Ok) << saved;
    control_ok("reset");
    std::string empty;
    ASSERT_EQ(daemon_.control("state", &empty), sim::Status::Ok);
    EXPECT_EQ(empty, "nothing set: every query answers its default\n");

    std::string reply;
    ASSERT_EQ(daemon_.control("load " + saved, &reply), sim::Status::Ok) << reply;
    std::string after;
    ASSERT_EQ(daemon_.control("state", &after), sim::Status::Ok);
    EXPECT_EQ(after, before);
    DispWindow win{};
    ASSERT_EQ(MID_DISP_GetSrcWin(0x3, &win), 0);
    EXPECT_EQ(win.dStartX, -16);
    EXPECT_EQ(win.dResH, 480);
    double saturation = 0;
    ASSERT_EQ(MID_DISP_GetSaturation(&saturation, 0), 0);
    EXPECT_EQ(saturation, 1.375);
    uint32_t back[4] = {0xca1, 0, 0, kToolRead};
    std::vector<uint8_t> buffer(1024 - kHeaderBytes, kUntouched);
    ASSERT_EQ(MID_DISP_Panel_Tool_READ(back, buffer.data(), 1024), 0);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));

    // A bad one changes nothing.
    EXPECT_EQ(
        daemon_.control("load {\"format\": \"dispsim-state\", \"version\": 1, \"states\": {\"nope\": {}}}", &reply),
        sim::Status::Refused);
    EXPECT_EQ(reply, "states: unknown state 'nope'");
    ASSERT_EQ(daemon_.control("state", &after), sim::Status::Ok);
    EXPECT_EQ(after, before);
}

} // namespace
} // namespace dispmw::test
