// SPDX-License-Identifier: MIT
// OSD scaling, display instances, routing, display modes and output ratios:
// every byte on the wire, the log lines and their order, the result rule,
// and the outputs at their widths.
#include "command_cases.h"
#include "dispmw.h"
#include "harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace dispmw::test {
namespace {

// A flip block whose bytes all differ, so that a swapped, shifted or
// widened copy of its start shows on the wire.
const std::array<uint8_t, 256> &flip_block()
{
    static const std::array<uint8_t, 256> block = [] {
        std::array<uint8_t, 256> b{};
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(0xd0 + 7 * i);
        return b;
    }();
    return block;
}

Bytes words(uint32_t code, std::initializer_list<uint32_t> values)
{
    Bytes out = le32(code);
    for (uint32_t v : values) {
        const Bytes w = le32(v);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

Bytes osd_record(uint32_t window, uint16_t x, uint16_t y, uint16_t w, uint16_t h)
{
    return cat({le32(20), le32(window), zeros(4), le16(x), le16(y), le16(w), le16(h)});
}

std::vector<SetterCase> setter_cases()
{
    return {
        {"EnableOsdScaling",
         [] { return MID_DISP_EnableOsdScaling(3, 0x12345678, 16, 32, 640, 480); },
         Bytes{0x14, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0x20, 0, 0x80, 0x02, 0xe0, 0x01},
         {debug("Start=(16, 32), Res=(640, 480)\n"), debug("Enable window=0x3\n")}},
        // The 16-bit values print unsigned: all bits set is 65535, never -1.
        {"EnableOsdScaling_TopBits",
         [] { return MID_DISP_EnableOsdScaling(0x80000001, 0xffffffff, 0xffff, 0x8000, 0xffff, 0x8001); },
         osd_record(0x80000001, 0xffff, 0x8000, 0xffff, 0x8001),
         {debug("Start=(65535, 32768), Res=(65535, 32769)\n"), debug("Enable window=0x80000001\n")}},
        {"DisableOsdScaling",
         [] { return MID_DISP_DisableOsdScaling(0x80000005); },
         words(21, {0x80000005}),
         {debug("Disable window=0x80000005\n")}},
        {"UpdateScaling",
         [] { return MID_DISP_UpdateScaling(0x80000001, 0xfedcba98); },
         words(22, {0x80000001, 0xfedcba98}),
         {debug("dInstId=0x80000001\n")}},
        {"SetDispEnableEx",
         [] { return MID_DISP_SetDispEnableEx(0x12345678, 2); },
         cat({le32(38), le32(0x12345678), {0x02, 0, 0, 0}}),
         {debug("dInstId=0x12345678\n"), debug("bEnable=0x2\n")}},
        // A byte with its top bit set prints as a byte, not sign-extended.
        {"SetDispEnableEx_0xff",
         [] { return MID_DISP_SetDispEnableEx(0xffffffff, 0xff); },
         cat({le32(38), le32(0xffffffff), {0xff, 0, 0, 0}}),
         {debug("dInstId=0xffffffff\n"), debug("bEnable=0xff\n")}},
        {"DirectFlipBufferEx",
         [] { return MID_DISP_DirectFlipBufferEx(0x80000010, 0x7fffffff, 0x01020304, flip_block().data()); },
         cat({le32(40), le32(0x80000010), le32(0x7fffffff), le32(0x01020304),
              Bytes(flip_block().begin(), flip_block().begin() + 4)}),
         {}},
        {"SetVideoSrcToDisp",
         [] { return MID_DISP_SetVideoSrcToDisp(0xa1b2c3d4, 0x80000002); },
         words(52, {0xa1b2c3d4, 0x80000002}),
         {}},
        // Its own command: code 84, not the plain routing with a longer record.
        {"SetVideoSrcToDispWithRatio",
         [] { return MID_DISP_SetVideoSrcToDispWithRatio(0xa1b2c3d4, 0x80000002, 0xc0000003); },
         words(84, {0xa1b2c3d4, 0x80000002, 0xc0000003}),
         {}},
        {"Dump_Vpp_Buf",
         [] { return MID_DISP_Dump_Vpp_Buf(0xfffffff0, 0x0000ffff); },
         words(61, {0xfffffff0, 0x0000ffff}),
         {}},
        {"Set_DisplayModeBgc",
         [] { return MID_DISP_Set_DisplayModeBgc(0x80000000, 0x00ff00ff, 0xffffffff, 0x89abcdef); },
         words(74, {0x80000000, 0x00ff00ff, 0xffffffff, 0x89abcdef}),
         {}},
        {"Set_DisplayMode",
         [] { return MID_DISP_Set_DisplayMode(0xffffffff, 0x10203040); },
         words(75, {0xffffffff, 0x10203040}),
         {}},
        // Both printed as signed decimals.
        {"Set_DispOutputRatio_TopBits",
         [] { return MID_DISP_Set_DispOutputRatio(0xffffffff, 0x80000000, 0xa5a5a5a5); },
         words(78, {0xffffffff, 0x80000000, 0xa5a5a5a5}),
         {debug("id = -1, ratio_mode = -2147483648\n")}},
        {"Set_DispOutputRatio",
         [] { return MID_DISP_Set_DispOutputRatio(2, 0x7fffffff, 4); },
         words(78, {2, 0x7fffffff, 4}),
         {debug("id = 2, ratio_mode = 2147483647\n")}},
    };
}

INSTANTIATE_TEST_SUITE_P(Scaling, CommandSetterTest, ::testing::ValuesIn(setter_cases()), CaseName());

// The outputs sit at offsets 8, 16 and 24 of the storage.
constexpr std::size_t kOut0 = 8, kOut1 = 16, kOut2 = 24;

std::vector<QueryCase> query_cases()
{
    return {
        {"GetDispEnableEx",
         [](OutputStorage &s) { return MID_DISP_GetDispEnableEx(0x80000003, s.at<uint8_t>(kOut0)); },
         cat({le32(39), le32(0x80000003), zeros(4)}),
         {{8, {0x5a}}},
         {{kOut0, {0x5a}}}},
        // One byte comes back, whatever bytes 9 to 11 of the reply hold.
        {"GetDispEnableEx_Zero",
         [](OutputStorage &s) { return MID_DISP_GetDispEnableEx(0, s.at<uint8_t>(kOut0)); },
         cat({le32(39), zeros(8)}),
         {{8, {0x00, 0xff, 0x80, 0x01}}},
         {{kOut0, {0x00}}}},
        {"GetActivePlane",
         [](OutputStorage &s) { return MID_DISP_GetActivePlane(0xfffffffe, s.at<uint32_t>(kOut0)); },
         cat({le32(41), le32(0xfffffffe), zeros(4)}),
         {{8, le32(0x80000007)}},
         {{kOut0, le32(0x80000007)}}},
        // The output comes first and its field precedes the key.
        {"GetVideoSrcToDisp",
         [](OutputStorage &s) { return MID_DISP_GetVideoSrcToDisp(s.at<uint32_t>(kOut0), 0x80000004); },
         Bytes{0x33, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0x80},
         {{4, le32(0xc0ffee01)}},
         {{kOut0, le32(0xc0ffee01)}}},
        {"Get_DisplayModeBgc",
         [](OutputStorage &s) {
             return MID_DISP_Get_DisplayModeBgc(5, s.at<uint32_t>(kOut0), s.at<uint32_t>(kOut1), s.at<uint32_t>(kOut2));
         },
         cat({le32(76), le32(5), zeros(12)}),
         {{8, cat({le32(0x11223344), le32(0x80000000), le32(0xffffffff)})}},
         {{kOut0, le32(0x11223344)}, {kOut1, le32(0x80000000)}, {kOut2, le32(0xffffffff)}}},
        {"Get_DisplayMode",
         [](OutputStorage &s) { return MID_DISP_Get_DisplayMode(0xffffffff, s.at<uint32_t>(kOut0)); },
         cat({le32(77), le32(0xffffffff), zeros(4)}),
         {{8, le32(0x0000beef)}},
         {{kOut0, le32(0x0000beef)}}},
        // The output is the middle argument; the third value goes out as a key.
        {"Get_DispOutputRatio",
         [](OutputStorage &s) { return MID_DISP_Get_DispOutputRatio(0x80000001, s.at<uint32_t>(kOut0), 0xfffffff0); },
         cat({le32(79), le32(0x80000001), zeros(4), le32(0xfffffff0)}),
         {{8, le32(0x9abcdef0)}},
         {{kOut0, le32(0x9abcdef0)}}},
    };
}

INSTANTIATE_TEST_SUITE_P(Scaling, CommandQueryTest, ::testing::ValuesIn(query_cases()), CaseName());

class ScalingTest : public ChannelTest {};

// The second argument reaches neither the record nor the log, whatever it holds.
TEST_F(ScalingTest, EnableOsdScalingIgnoresItsReservedArgument)
{
    const Bytes record = osd_record(0x7, 0x1234, 0xfedc, 0x0780, 0x0438);
    const std::vector<LogLine> lines{debug("Start=(4660, 65244), Res=(1920, 1080)\n"), debug("Enable window=0x7\n")};
    for (uint32_t reserved : {0u, 1u, 0x7u, 0x80000000u, 0xdeadbeefu, 0xffffffffu}) {
        SCOPED_TRACE(reserved);
        SetUp();
        EXPECT_EQ(MID_DISP_EnableOsdScaling(0x7, reserved, 0x1234, 0xfedc, 0x0780, 0x0438), 0);
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(hex(calls()[0].bytes), hex(record));
        EXPECT_EQ(log(), lines);
    }
}

// A 4-byte block that ends where readable memory ends: the command reads it
// all, in memory order, and not a byte past it.
void expect_flip_reads_four_bytes(const uint8_t *block)
{
    EXPECT_EQ(MID_DISP_DirectFlipBufferEx(1, 2, 3, block), 0);
    ASSERT_EQ(FakeTransport::instance().calls().size(), 1u);
    const Message &m = FakeTransport::instance().calls()[0];
    EXPECT_EQ(m.length, 20u);
    EXPECT_EQ(hex(m.bytes), hex(cat({words(40, {1, 2, 3}), Bytes(block, block + 4)})));
}

// Before an inaccessible page: an over-read faults natively and under qemu.
TEST_F(ScalingTest, DirectFlipBufferExReadsNoMoreThanFourBytesBeforeAGuardPage)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *base = static_cast<uint8_t *>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    uint8_t *block = base + page - 4;
    block[0] = 0x9a;
    block[1] = 0x00;
    block[2] = 0xff;
    block[3] = 0x17;
    expect_flip_reads_four_bytes(block);
    EXPECT_EQ(munmap(map, 2 * page), 0);
}

// At the end of a 4-byte allocation: an over-read is caught by the address
// sanitizer.
TEST_F(ScalingTest, DirectFlipBufferExReadsNoMoreThanAFourByteAllocation)
{
    const auto block = std::make_unique<uint8_t[]>(4);
    block[0] = 0x01;
    block[1] = 0x80;
    block[2] = 0x7f;
    block[3] = 0xfe;
    expect_flip_reads_four_bytes(block.get());
}

} // namespace
} // namespace dispmw::test
