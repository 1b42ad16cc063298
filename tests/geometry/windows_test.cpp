// SPDX-License-Identifier: MIT
// Windows, ExtScan crop and the Dmix plane: every byte on the wire, the log
// lines and their order, the result rule, and the outputs at their widths.
//
// The windows passed by value have four different fields with their top bits
// set: on the target a 16-byte structure travels partly in registers and
// partly on the stack, and where it lands depends on the arguments before it.
#include "command_cases.h"
#include "dispmw.h"
#include "harness.h"

#include <cstring>
#include <memory>

namespace dispmw::test {
namespace {

constexpr DispWindow window(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    return {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w), static_cast<int32_t>(h)};
}

// Top bits set, every field different; and the extremes of a field.
constexpr DispWindow kHighA = window(0x81020304, 0x85060708, 0x890a0b0c, 0x8d0e0f10);
constexpr DispWindow kHighB = window(0x91929394, 0x95969798, 0x999a9b9c, 0x9d9e9fa0);
constexpr DispWindow kMixed = window(0xc1c2c3c4, 0x45464748, 0xc9cacbcc, 0x4d4e4f50);
constexpr DispWindow kExtremes = window(0x80000000, 0x7fffffff, 0xffffffff, 0);

// The window's 16 bytes in a record.
Bytes wire(const DispWindow &w)
{
    return cat({le32(static_cast<uint32_t>(w.dStartX)), le32(static_cast<uint32_t>(w.dStartY)),
                le32(static_cast<uint32_t>(w.dResW)), le32(static_cast<uint32_t>(w.dResH))});
}

// The windows' traces, as the driver's log reader would see them.
const char kHighALine[] = "Start (-2130574588, -2063202552), Res (-1995830516, -1928458480)\n";
const char kHighBLine[] = "Start (-1852664940, -1785292904), Res (-1717920868, -1650548832)\n";
const char kMixedLine[] = "Start (-1044200508, 1162233672), Res (-909456436, 1296977744)\n";
const char kExtremesLine[] = "Start (-2147483648, 2147483647), Res (-1, 0)\n";

std::string label(const char *prefix, const char *line)
{
    return std::string(prefix) + line;
}

std::vector<SetterCase> setter_cases()
{
    return {
        // The record written out by hand once, byte for byte.
        {"SetSrcWin_Example",
         [] {
             return MID_DISP_SetSrcWin(0x3, DispWindow{-16, 8, 720, 480});
         },
         {0x06, 0x00, 0x00, 0x00, 0xf0, 0xff, 0xff, 0xff, 0x08, 0x00, 0x00, 0x00,
          0xd0, 0x02, 0x00, 0x00, 0xe0, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
         {debug("bSrcPlaneMask:=0x3\n"), debug("Start (-16, 8), Res (720, 480)\n")}},
        {"SetSrcWin_HighBits",
         [] { return MID_DISP_SetSrcWin(0xff, kHighA); },
         cat({le32(6), wire(kHighA), {0xff, 0, 0, 0}}),
         {debug("bSrcPlaneMask:=0xff\n"), debug(kHighALine)}},
        {"SetSrcWin_Zero",
         [] {
             return MID_DISP_SetSrcWin(0, DispWindow{0, 0, 0, 0});
         },
         cat({le32(6), zeros(20)}),
         {debug("bSrcPlaneMask:=0x0\n"), debug("Start (0, 0), Res (0, 0)\n")}},
        {"SetDispWin_HighBits",
         [] { return MID_DISP_SetDispWin(0x80, 0xfedcba98, kHighB); },
         cat({le32(13), le32(0xfedcba98), wire(kHighB), {0x80, 0, 0, 0}}),
         {debug("bSrcPlaneMask:=0x80\n"), debug(kHighBLine)}},
        {"SetDispWin_Extremes",
         [] { return MID_DISP_SetDispWin(0x01, 0xffffffff, kExtremes); },
         cat({le32(13), le32(0xffffffff), wire(kExtremes), {0x01, 0, 0, 0}}),
         {debug("bSrcPlaneMask:=0x1\n"), debug(kExtremesLine)}},
        // One record with both windows and the mask once, at the end.
        {"SetSrcWin_and_SetDispWin_HighBits",
         [] { return MID_DISP_SetSrcWin_and_SetDispWin(0xc3, kHighA, 0x89abcdef, kHighB); },
         cat({le32(15), wire(kHighA), le32(0x89abcdef), wire(kHighB), {0xc3, 0, 0, 0}}),
         {debug("bSrcPlaneMask:=0xc3\n"), debug(label("SRC:", kHighALine)), debug(label("DISP:", kHighBLine))}},
        {"SetSrcWin_and_SetDispWin_Mixed",
         [] { return MID_DISP_SetSrcWin_and_SetDispWin(0x04, kMixed, 2, kExtremes); },
         cat({le32(15), wire(kMixed), le32(2), wire(kExtremes), {0x04, 0, 0, 0}}),
         {debug("bSrcPlaneMask:=0x4\n"), debug(label("SRC:", kMixedLine)), debug(label("DISP:", kExtremesLine))}},
        // The control word is 32 bits wide; the ratio bytes print unsigned.
        {"SetExtScanInfo",
         [] {
             // Exactly four bytes of the caller's on the heap, so that a read
             // past them shows under the address sanitizer.
             auto ratios = std::make_unique<uint8_t[]>(4);
             const uint8_t given[4] = {0xff, 0x80, 0x01, 0x7f};
             std::memcpy(ratios.get(), given, sizeof given);
             return MID_DISP_SetExtScanInfo(0x5a, 0x100, ratios.get());
         },
         cat({le32(11), le32(0x100), {0xff, 0x80, 0x01, 0x7f}, {0x5a, 0, 0, 0}}),
         {debug("bSrcPlaneMask=0x5a\n"), debug("bExtScanCtrl=0x100\n"), debug("bCropRatio0=0xff\n"),
          debug("bCropRatio1=0x80\n"), debug("bCropRatio2=0x1\n"), debug("bCropRatio3=0x7f\n")}},
        {"SetExtScanInfo_AllOnes",
         [] {
             const uint8_t ratios[4] = {0, 0, 0, 0xfe};
             return MID_DISP_SetExtScanInfo(0xff, 0xffffffff, ratios);
         },
         cat({le32(11), le32(0xffffffff), {0, 0, 0, 0xfe}, {0xff, 0, 0, 0}}),
         {debug("bSrcPlaneMask=0xff\n"), debug("bExtScanCtrl=0xffffffff\n"), debug("bCropRatio0=0x0\n"),
          debug("bCropRatio1=0x0\n"), debug("bCropRatio2=0x0\n"), debug("bCropRatio3=0xfe\n")}},
        // The format is 32 bits wide; no mask, no filler.
        {"SetDmixPlane_HighBits",
         [] { return MID_DISP_SetDmixPlane(0x100, kHighA); },
         cat({le32(16), le32(0x100), wire(kHighA)}),
         {debug("bDispFmt:=0x100\n"), debug(label("DISP:", kHighALine))}},
        {"SetDmixPlane_Mixed",
         [] { return MID_DISP_SetDmixPlane(0x80000001, kMixed); },
         cat({le32(16), le32(0x80000001), wire(kMixed)}),
         {debug("bDispFmt:=0x80000001\n"), debug(label("DISP:", kMixedLine))}},
    };
}

INSTANTIATE_TEST_SUITE_P(Windows, CommandSetterTest, ::testing::ValuesIn(setter_cases()), CaseName());

std::vector<QueryCase> query_cases()
{
    return {
        {"GetSrcWin_HighBits",
         [](OutputStorage &s) { return MID_DISP_GetSrcWin(0x81, s.at<DispWindow>(8)); },
         cat({le32(7), zeros(16), {0x81, 0, 0, 0}}),
         reply_over(24, {{4, wire(kHighA)}}),
         {{8, wire(kHighA)}}},
        {"GetSrcWin_Extremes",
         [](OutputStorage &s) { return MID_DISP_GetSrcWin(0, s.at<DispWindow>(16)); },
         cat({le32(7), zeros(20)}),
         {{4, wire(kExtremes)}},
         {{16, wire(kExtremes)}}},
        // The selector and the mask go out; what the driver leaves in their
        // place is not read.
        {"GetDispWin_HighBits",
         [](OutputStorage &s) { return MID_DISP_GetDispWin(0x02, 0xfedcba98, s.at<DispWindow>(8)); },
         cat({le32(14), le32(0xfedcba98), zeros(16), {0x02, 0, 0, 0}}),
         reply_over(28, {{8, wire(kHighB)}}),
         {{8, wire(kHighB)}}},
        {"GetDispWin_Mixed",
         [](OutputStorage &s) { return MID_DISP_GetDispWin(0xff, 0, s.at<DispWindow>(24)); },
         cat({le32(14), zeros(20), {0xff, 0, 0, 0}}),
         {{8, wire(kMixed)}},
         {{24, wire(kMixed)}}},
        // Four bytes out, whatever the driver writes in the control word.
        {"GetExtScanInfo",
         [](OutputStorage &s) { return MID_DISP_GetExtScanInfo(0x40, s.at<uint8_t>(9)); },
         cat({le32(12), zeros(8), {0x40, 0, 0, 0}}),
         reply_over(16, {{4, le32(0xffffffff)}, {8, {0xff, 0x00, 0x80, 0x01}}}),
         {{9, {0xff, 0x00, 0x80, 0x01}}}},
        {"GetDmixPlane",
         [](OutputStorage &s) { return MID_DISP_GetDmixPlane(s.at<uint32_t>(4), s.at<DispWindow>(16)); },
         cat({le32(17), zeros(20)}),
         {{4, le32(0x80000100)}, {8, wire(kHighA)}},
         {{4, le32(0x80000100)}, {16, wire(kHighA)}}},
        {"GetDmixPlane_Zero",
         [](OutputStorage &s) { return MID_DISP_GetDmixPlane(s.at<uint32_t>(32), s.at<DispWindow>(8)); },
         cat({le32(17), zeros(20)}),
         {{4, zeros(20)}},
         {{32, zeros(4)}, {8, zeros(16)}}},
    };
}

INSTANTIATE_TEST_SUITE_P(Windows, CommandQueryTest, ::testing::ValuesIn(query_cases()), CaseName());

} // namespace
} // namespace dispmw::test
