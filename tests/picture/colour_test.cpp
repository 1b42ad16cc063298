// SPDX-License-Identifier: MIT
// Colour and luma adjustments: every byte on the wire, the traces before
// sending (setters) and after storing (queries), the result rule, and the
// outputs at their widths.
#include "command_cases.h"
#include "dispmw.h"
#include "harness.h"

#include <android/log.h>

#include <bit>
#include <cstring>

namespace dispmw::test {
namespace {

Bytes selected_word(uint32_t code, uint32_t value, uint32_t id)
{
    return cat({le32(code), le32(value), le32(id)});
}
Bytes selected_byte(uint32_t code, uint8_t value, uint32_t id)
{
    return cat({le32(code), {value, 0, 0, 0}, le32(id)});
}
Bytes saturation_record(uint32_t code, Bytes bits, uint32_t id)
{
    return cat({le32(code), zeros(4), bits, le32(id), zeros(4)});
}
Bytes luma_record(uint32_t code, uint32_t id, uint32_t brightness, uint32_t contrast)
{
    return cat({le32(code), le32(id), le32(brightness), le32(contrast)});
}

// A colour adjustment whose every field differs from the others, so that a
// swapped or dropped field shows; reserved fields non-zero.
const VideoFca kFca = {0xfedc, 0x1234, 0xabcd, 0x5a, 0xc8, 0x9876};
const Bytes kFcaBytes = cat({le16(0xfedc), le16(0x1234), le16(0xabcd), {0x5a, 0xc8}, le16(0x9876)});

// ---------------------------------------------------------------------------
// Setters

std::vector<SetterCase> setter_cases()
{
    return {
        // All 32 bits of the hue go out, and the trace prints them all.
        {"SetHue",
         [] { return MID_DISP_SetHue(0x89abcdef, 0x01020304); },
         selected_word(25, 0x89abcdef, 0x01020304),
         {debug("Set hue=0x89abcdef\n")}},
        {"SetHue_zero",
         [] { return MID_DISP_SetHue(0, 0xffffffff); },
         selected_word(25, 0, 0xffffffff),
         {debug("Set hue=0x0\n")}},
        // One byte, then three zero bytes, then the selector.
        {"SetContrast",
         [] { return MID_DISP_SetContrast(0xf7, 0xa0b0c0d0); },
         selected_byte(27, 0xf7, 0xa0b0c0d0),
         {debug("Contrast = 0xf7\n")}},
        {"SetBrightness",
         [] { return MID_DISP_SetBrightness(0x80, 3); },
         selected_byte(28, 0x80, 3),
         {debug("Brightness = 0x80\n")}},
        // The double at offset 8, zero at 4..7 and 20..23.
        {"SetSaturation_one",
         [] { return MID_DISP_SetSaturation(1.0, 2); },
         saturation_record(26, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f}, 2),
         {debug("Saturation:1.000000\n")}},
        {"SetSaturation_negative_fraction",
         [] { return MID_DISP_SetSaturation(-123456.789, 0xdeadbeef); },
         saturation_record(26, le64(0xc0fe240c9fbe76c9), 0xdeadbeef),
         {debug("Saturation:-123456.789000\n")}},
        // 2^24 + 1 does not survive a trip through a float.
        {"SetSaturation_beyond_float",
         [] { return MID_DISP_SetSaturation(16777217.0, 1); },
         saturation_record(26, le64(0x4170000010000000), 1),
         {debug("Saturation:16777217.000000\n")}},
        {"SetSaturation_large",
         [] { return MID_DISP_SetSaturation(1e20, 0); },
         saturation_record(26, le64(0x4415af1d78b58c40), 0),
         {debug("Saturation:100000000000000000000.000000\n")}},
        {"SetSaturation_negative_zero",
         [] { return MID_DISP_SetSaturation(-0.0, 7); },
         saturation_record(26, le64(0x8000000000000000), 7),
         {debug("Saturation:-0.000000\n")}},
        {"SetSaturation_third",
         [] { return MID_DISP_SetSaturation(1.0 / 3.0, 7); },
         saturation_record(26, le64(0x3fd5555555555555), 7),
         {debug("Saturation:0.333333\n")}},
        // A signalling NaN's payload goes out bit for bit.
        {"SetSaturation_nan_payload",
         [] { return MID_DISP_SetSaturation(std::bit_cast<double>(uint64_t{0x7ff4000000000001}), 5); },
         saturation_record(26, le64(0x7ff4000000000001), 5),
         {debug("Saturation:nan\n")}},
        // The luma traces print in signed decimal.
        {"Set_Video_Luma",
         [] { return MID_DISP_Set_Video_Luma(2, 0xffffffff, 0x80000000); },
         luma_record(55, 2, 0xffffffff, 0x80000000),
         {debug("Set VPP2, brightness=-1, contrast=-2147483648\n")}},
        {"Set_Osd_Luma",
         [] { return MID_DISP_Set_Osd_Luma(0xfffffffe, 300, 7); },
         luma_record(85, 0xfffffffe, 300, 7),
         {debug("Set OSD-2, brightness=300, contrast=7\n")}},
        // The caller's ten bytes as they are, reserved fields included, then
        // two zero bytes; five traces in order, the reserved fields unlogged.
        {"Set_Video_FCA",
         [] { return MID_DISP_Set_Video_FCA(7, &kFca); },
         cat({le32(57), le32(7), kFcaBytes, zeros(2)}),
         {debug("Set video ID=7\n"), debug("Set hue=65244\n"), debug("Set satsin=0x1234\n"),
          debug("Set satcos=0xabcd\n"), debug("Set saturation=200\n")}},
        {"Set_Video_FCA_extremes",
         [] {
             const VideoFca fca = {0, 0xffff, 0, 0xff, 0xff, 0xffff};
             return MID_DISP_Set_Video_FCA(0x80000000, &fca);
         },
         cat({le32(57), le32(0x80000000), {0, 0, 0xff, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff}, zeros(2)}),
         {debug("Set video ID=-2147483648\n"), debug("Set hue=0\n"), debug("Set satsin=0xffff\n"),
          debug("Set satcos=0x0\n"), debug("Set saturation=255\n")}},
    };
}

INSTANTIATE_TEST_SUITE_P(Colour, CommandSetterTest, ::testing::ValuesIn(setter_cases()), CaseName());

// The structure the caller hands over is only read.
TEST_F(ChannelTest, SetVideoFcaLeavesTheCallersStructureAlone)
{
    Sentinel<16> storage;
    std::memcpy(storage.bytes + 2, &kFca, sizeof kFca);
    const Bytes before = storage.image();
    transport().answer(0, {{8, Bytes(12, 0x11)}});
    EXPECT_EQ(MID_DISP_Set_Video_FCA(1, storage.at<const VideoFca>(2)), 0);
    EXPECT_EQ(hex(storage.image()), hex(before));
}

// ---------------------------------------------------------------------------
// Queries

// The first output sits at offset 8 of the storage, a second one at 16.
constexpr std::size_t kOut = 8;
constexpr std::size_t kOut2 = 16;

QueryCase saturation_query(std::string name, uint64_t bits, std::string line)
{
    // The driver also scribbles on the bytes around the double; only 8..15 count.
    return {
        name,
        [](OutputStorage &s) { return MID_DISP_GetSaturation(s.at<double>(kOut), 0x0a0b0c0d); },
        saturation_record(65, zeros(8), 0x0a0b0c0d),
        {{0, le32(0xffffffff)}, {4, le32(0xffffffff)}, {8, le64(bits)}, {16, le32(0xeeeeeeee)}, {20, le32(0xffffffff)}},
        {{kOut, le64(bits)}},
        {debug(std::move(line))}};
}

std::vector<QueryCase> query_cases()
{
    return {
        // The driver may rewrite the code and the selector too; they are not read.
        {"GetHue",
         [](OutputStorage &s) { return MID_DISP_GetHue(s.at<uint32_t>(kOut), 0x11223344); },
         selected_word(64, 0, 0x11223344),
         {{0, le32(0x99)}, {4, le32(0xfedcba98)}, {8, le32(0x55)}},
         {{kOut, le32(0xfedcba98)}},
         {debug("Get hue=0xfedcba98\n")}},
        // A zero reply is written and printed, not the old content.
        {"GetHue_zero",
         [](OutputStorage &s) { return MID_DISP_GetHue(s.at<uint32_t>(kOut), 0); },
         selected_word(64, 0, 0),
         {},
         {{kOut, le32(0)}},
         {debug("Get hue=0x0\n")},
         /*reply_covers_outputs=*/false},
        // Byte 4 alone is the answer: one byte written, bytes 5..7 ignored.
        {"GetContrast",
         [](OutputStorage &s) { return MID_DISP_GetContrast(s.at<uint8_t>(kOut), 0xc0ffee); },
         selected_byte(66, 0, 0xc0ffee),
         {{4, {0xc3, 0xff, 0xee, 0xdd}}},
         {{kOut, {0xc3}}},
         {debug("Contrast = 0xc3\n")}},
        {"GetContrast_zero",
         [](OutputStorage &s) { return MID_DISP_GetContrast(s.at<uint8_t>(kOut), 1); },
         selected_byte(66, 0, 1),
         {{4, {0x00, 0x12, 0x34, 0x56}}},
         {{kOut, {0x00}}},
         {debug("Contrast = 0x0\n")}},
        {"GetBrightness",
         [](OutputStorage &s) { return MID_DISP_GetBrightness(s.at<uint8_t>(kOut), 0xffffffff); },
         selected_byte(67, 0, 0xffffffff),
         {{4, {0x7e, 0x80, 0x81, 0x82}}},
         {{kOut, {0x7e}}},
         {debug("Brightness = 0x7e\n")}},
        {"GetBrightness_top",
         [](OutputStorage &s) { return MID_DISP_GetBrightness(s.at<uint8_t>(kOut), 2); },
         selected_byte(67, 0, 2),
         {{4, {0xff, 0x00, 0x00, 0x00}}},
         {{kOut, {0xff}}},
         {debug("Brightness = 0xff\n")}},
        saturation_query("GetSaturation_negative_fraction", 0xc006000000000000, "Saturation:-2.750000\n"),
        saturation_query("GetSaturation_tenth", 0x3fb999999999999a, "Saturation:0.100000\n"),
        saturation_query("GetSaturation_beyond_float", 0x4170000010000000, "Saturation:16777217.000000\n"),
        saturation_query("GetSaturation_large", 0x4415af1d78b58c40, "Saturation:100000000000000000000.000000\n"),
        // A signalling NaN reaches the caller bit for bit.
        saturation_query("GetSaturation_nan_payload", 0x7ff4000000000001, "Saturation:nan\n"),
        // Brightness then contrast; the plane printed is the argument, not
        // what the driver left at offset 4.
        {"Get_Video_Luma",
         [](OutputStorage &s) { return MID_DISP_Get_Video_Luma(3, s.at<uint32_t>(kOut), s.at<uint32_t>(kOut2)); },
         luma_record(56, 3, 0, 0),
         {{4, le32(99)}, {8, le32(0xfffffff6)}, {12, le32(0x7fffffff)}},
         {{kOut, le32(0xfffffff6)}, {kOut2, le32(0x7fffffff)}},
         {debug("Get VPP3, brightness=-10, contrast=2147483647\n")}},
        {"Get_Osd_Luma",
         [](OutputStorage &s) {
             return MID_DISP_Get_Osd_Luma(0xffffffff, s.at<uint32_t>(kOut), s.at<uint32_t>(kOut2));
         },
         luma_record(86, 0xffffffff, 0, 0),
         {{4, le32(5)}, {8, le32(128)}, {12, le32(0x80000000)}},
         {{kOut, le32(128)}, {kOut2, le32(0x80000000)}},
         {debug("Get OSD-1, brightness=128, contrast=-2147483648\n")}},
        // All ten bytes, reserved ones included; reply bytes 18 and 19 ignored;
        // the ID printed is the argument.
        {"Get_Video_FCA",
         [](OutputStorage &s) { return MID_DISP_Get_Video_FCA(9, s.at<VideoFca>(kOut)); },
         cat({le32(58), le32(9), zeros(12)}),
         {{4, le32(0x77)}, {8, kFcaBytes}, {18, {0xee, 0xff}}},
         {{kOut, kFcaBytes}},
         {debug("Get video ID=9\n"), debug("Get hue=65244\n"), debug("Get satsin=0x1234\n"),
          debug("Get satcos=0xabcd\n"), debug("Get saturation=200\n")}},
        // Zero reserved fields in the reply overwrite the caller's.
        {"Get_Video_FCA_zero",
         [](OutputStorage &s) { return MID_DISP_Get_Video_FCA(0xfffffff0, s.at<VideoFca>(kOut)); },
         cat({le32(58), le32(0xfffffff0), zeros(12)}),
         {{18, {0x01, 0x02}}},
         {{kOut, zeros(10)}},
         {debug("Get video ID=-16\n"), debug("Get hue=0\n"), debug("Get satsin=0x0\n"), debug("Get satcos=0x0\n"),
          debug("Get saturation=0\n")},
         /*reply_covers_outputs=*/false},
    };
}

INSTANTIATE_TEST_SUITE_P(Colour, CommandQueryTest, ::testing::ValuesIn(query_cases()), CaseName());

// A logger that notes what the caller's storage holds at the moment each
// line is written.
const OutputStorage *g_watched = nullptr;
std::vector<Bytes> g_seen;

void watch_storage(const struct __android_logger_data *, const char *)
{
    g_seen.push_back(g_watched->image());
}

// Every reply trace is written after the outputs are stored: each line
// already finds the caller's storage holding the reply.
class TraceOrderTest : public CommandQueryTest {};

TEST_P(TraceOrderTest, TracesFollowTheStores)
{
    const QueryCase &c = GetParam();
    transport().answer(0, c.reply);
    OutputStorage storage;
    g_watched = &storage;
    g_seen.clear();
    __android_log_set_logger(watch_storage);
    const int result = c.call(storage);
    LogCapture::start();
    EXPECT_EQ(result, 0);
    ASSERT_EQ(g_seen.size(), c.lines.size());
    for (const Bytes &seen : g_seen)
        EXPECT_EQ(hex(seen), hex(storage_with(c.outputs)));
}

INSTANTIATE_TEST_SUITE_P(Colour, TraceOrderTest, ::testing::ValuesIn(query_cases()), CaseName());

// When the caller passes one variable for both luma outputs, it ends up
// holding the contrast (stored second), and the brightness figure of the
// trace is read back from it after both stores.
struct SharedLumaCase {
    std::string name;
    int (*fn)(uint32_t, uint32_t *, uint32_t *);
    uint32_t code;
    std::string line;
};

void PrintTo(const SharedLumaCase &c, std::ostream *os)
{
    *os << c.name;
}

class SharedLumaOutputTest : public ChannelTest, public ::testing::WithParamInterface<SharedLumaCase> {};

TEST_P(SharedLumaOutputTest, BrightnessFigureIsReadBackAfterBothStores)
{
    const SharedLumaCase &c = GetParam();
    transport().answer(0, {{8, le32(40)}, {12, le32(60)}});
    OutputStorage storage;
    EXPECT_EQ(c.fn(1, storage.at<uint32_t>(kOut), storage.at<uint32_t>(kOut)), 0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(hex(calls()[0].bytes), hex(luma_record(c.code, 1, 0, 0)));
    EXPECT_EQ(hex(storage.image()), hex(storage_with({{kOut, le32(60)}})));
    EXPECT_EQ(log(), std::vector<LogLine>{debug(c.line)});
}

INSTANTIATE_TEST_SUITE_P(
    Colour, SharedLumaOutputTest,
    ::testing::Values(SharedLumaCase{"Video", MID_DISP_Get_Video_Luma, 56, "Get VPP1, brightness=60, contrast=60\n"},
                      SharedLumaCase{"Osd", MID_DISP_Get_Osd_Luma, 86, "Get OSD1, brightness=60, contrast=60\n"}),
    CaseName());

} // namespace
} // namespace dispmw::test
