// SPDX-License-Identifier: MIT
// Single-value commands: every byte on the wire, the log lines, the result
// rule, and the outputs.
#include "command_cases.h"
#include "dispmw.h"
#include "harness.h"

namespace dispmw::test {
namespace {

Bytes word_record(uint32_t code, uint32_t value)
{
    return cat({le32(code), le32(value)});
}
Bytes byte_record(uint32_t code, Bytes values)
{
    values.resize(4, 0);
    return cat({le32(code), values});
}

std::vector<SetterCase> setter_cases()
{
    return {
        {"SetBgColor",
         [] { return MID_DISP_SetBgColor(0x12, 0xff, 0x80); },
         byte_record(29, {0x12, 0xff, 0x80}),
         {debug("(0x12, 0xff, 0x80)\n")}},
        {"SetBleEnable", [] { return MID_DISP_SetBleEnable(0xfe); }, byte_record(32, {0xfe}), {}},
        {"SetSrcPlaneEnableEx", [] { return MID_DISP_SetSrcPlaneEnableEx(3, 0x81); }, byte_record(33, {3, 0x81}), {}},
        {"SetSrcPlaneEnable", [] { return MID_DISP_SetSrcPlaneEnable(0); }, byte_record(33, {1, 0}), {}},
        {"SetDacOutputPath", [] { return MID_DISP_SetDacOutputPath(0x89abcdef); }, word_record(35, 0x89abcdef), {}},
        {"SetMaskSel",
         [] { return MID_DISP_SetMaskSel(0x44, 0xf0); },
         byte_record(36, {0x44, 0xf0}),
         {debug("bSdEnable=0xf0\n")}},
        {"SetForceDispMode",
         [] { return MID_DISP_SetForceDispMode(0x12345678); },
         word_record(37, 0x12345678),
         {debug("bForceMode = 0x12345678\n")}},
        {"SetVpp2BackgroundLayer", [] { return MID_DISP_SetVpp2BackgroundLayer(0x100); }, word_record(44, 0x100), {}},
        {"SetG2dBackgroundLayer",
         [] { return MID_DISP_SetG2dBackgroundLayer(0xffffffff); },
         word_record(46, 0xffffffff),
         {}},
        {"SetDispDisableDirectly",
         [] { return MID_DISP_SetDispDisableDirectly(0x80000001); },
         word_record(48, 0x80000001),
         {debug("dInstId = 0x80000001\n")}},
        {"SetSysMode", [] { return MID_DISP_SetSysMode(0x01020304); }, word_record(50, 0x01020304), {}},
        {"SetOverscanMode", [] { return MID_DISP_SetOverscanMode(7); }, word_record(59, 7), {}},
        {"Scene_Select", [] { return MID_DISP_Scene_Select(0xa0b0c0d0); }, word_record(62, 0xa0b0c0d0), {}},
        {"Black_Panel", [] { return MID_DISP_Black_Panel(1); }, word_record(63, 1), {}},
        {"Gamma_Change",
         [] { return MID_DISP_Gamma_Change(0xfffffffe); },
         word_record(68, 0xfffffffe),
         {debug("Gamma table indx = 0xfffffffe\n")}},
        {"Set_VppBlackScreenAfterClose",
         [] { return MID_DISP_Set_VppBlackScreenAfterClose(0x55); },
         word_record(69, 0x55),
         {}},
        {"SetSupFrontPanelLayerON", [] { return MID_DISP_SetSupFrontPanelLayerON(); }, le32(70), {}},
        {"SetSupFrontPanelLayerOFF", [] { return MID_DISP_SetSupFrontPanelLayerOFF(); }, le32(71), {}},
        {"PQ_Disable", [] { return MID_DISP_PQ_Disable(); }, le32(72), {debug("MID_DISP_PQ_Disable\n")}},
        {"Set_HomeUIEnable", [] { return MID_DISP_Set_HomeUIEnable(0x10000); }, word_record(73, 0x10000), {}},
        {"Set_ClosedCaptionEnable",
         [] { return MID_DISP_Set_ClosedCaptionEnable(0xcafe); },
         word_record(80, 0xcafe),
         {}},
        {"Set_CVBS_DAC_Switch",
         [] { return MID_DISP_Set_CVBS_DAC_Switch(0xdeadbeef); },
         word_record(82, 0xdeadbeef),
         {},
         true},
        {"Set_System_NP_Format", [] { return MID_DISP_Set_System_NP_Format(2); }, word_record(83, 2), {}, true},
        // The decoder setters print in decimal: a byte of 0xff is 255, not -1.
        {"TVD_SetContrast",
         [] { return MID_TVD_SetContrast(0xff); },
         byte_record(87, {0xff}),
         {debug("Set TVD contrast=255\n")}},
        {"TVD_SetBrightness",
         [] { return MID_TVD_SetBrightness(0x80); },
         byte_record(88, {0x80}),
         {debug("Set TVD Brightness=128\n")}},
        {"TVD_SetSaturation",
         [] { return MID_TVD_SetSaturation(0); },
         byte_record(89, {0}),
         {debug("Set TVD saturation=0\n")}},
        {"TVD_SetHue", [] { return MID_TVD_SetHue(42); }, byte_record(90, {42}), {debug("Set TVD hue=42\n")}},
        {"SetSharpness",
         [] { return MID_DISP_SetSharpness(0xc3); },
         byte_record(91, {0xc3}),
         {debug("Sharpness = 0xc3\n")}},
    };
}

INSTANTIATE_TEST_SUITE_P(SingleValue, CommandSetterTest, ::testing::ValuesIn(setter_cases()), CaseName());

// The outputs sit at offset 8 of the storage.
constexpr std::size_t kOut = 8;

std::vector<QueryCase> query_cases()
{
    const auto flag_query = [](std::string name, uint32_t code, int (*fn)(uint8_t *), uint32_t word, uint8_t flag) {
        return QueryCase{name,
                         [fn](OutputStorage &s) { return fn(s.at<uint8_t>(kOut)); },
                         word_record(code, 0),
                         {{4, le32(word)}},
                         {{kOut, {flag}}}};
    };
    return {
        // The selector goes out in byte 4, the answer comes back in byte 5.
        {"GetSrcPlaneEnableEx",
         [](OutputStorage &s) { return MID_DISP_GetSrcPlaneEnableEx(2, s.at<uint8_t>(kOut)); },
         byte_record(34, {2}),
         {{4, {0x77, 0x5a, 0x66, 0x99}}},
         {{kOut, {0x5a}}}},
        {"GetSrcPlaneEnable",
         [](OutputStorage &s) { return MID_DISP_GetSrcPlaneEnable(s.at<uint8_t>(kOut)); },
         byte_record(34, {1}),
         {{4, {0xee, 0x01, 0xff, 0xff}}},
         {{kOut, {0x01}}}},
        // The layer queries reduce the reply word to a flag byte.
        flag_query("GetVpp2BackgroundLayer_0x100", 45, MID_DISP_GetVpp2BackgroundLayer, 0x100, 1),
        flag_query("GetVpp2BackgroundLayer_0", 45, MID_DISP_GetVpp2BackgroundLayer, 0, 0),
        flag_query("GetVpp2BackgroundLayer_ffffffff", 45, MID_DISP_GetVpp2BackgroundLayer, 0xffffffff, 1),
        flag_query("GetG2dBackgroundLayer_0x100", 47, MID_DISP_GetG2dBackgroundLayer, 0x100, 1),
        flag_query("GetG2dBackgroundLayer_0", 47, MID_DISP_GetG2dBackgroundLayer, 0, 0),
        flag_query("GetG2dBackgroundLayer_0x80000000", 47, MID_DISP_GetG2dBackgroundLayer, 0x80000000, 1),
        {"GetSysMode",
         [](OutputStorage &s) { return MID_DISP_GetSysMode(s.at<uint32_t>(kOut)); },
         word_record(49, 0),
         {{4, le32(0xdeadbeef)}},
         {{kOut, le32(0xdeadbeef)}}},
        {"GetOverscanMode",
         [](OutputStorage &s) { return MID_DISP_GetOverscanMode(s.at<uint32_t>(kOut)); },
         word_record(60, 0),
         {{4, le32(0x80000002)}},
         {{kOut, le32(0x80000002)}}},
        {"Get_ClosedCaptionEnable",
         [](OutputStorage &s) { return MID_DISP_Get_ClosedCaptionEnable(s.at<uint32_t>(kOut)); },
         word_record(81, 0),
         {{4, le32(0)}},
         {{kOut, le32(0)}}},
    };
}

INSTANTIATE_TEST_SUITE_P(SingleValue, CommandQueryTest, ::testing::ValuesIn(query_cases()), CaseName());

// The two answers given without the driver, even a failing one.
TEST_F(ChannelTest, LocalAnswersNeedNoDriver)
{
    transport().set_handler([](uint32_t, void *, uint32_t) { return -1; });
    OutputStorage version, deint;
    MID_DISP_GetVersion(version.at<uint32_t>(kOut));
    EXPECT_EQ(MID_DISP_GetDeintEnable(deint.at<uint8_t>(kOut)), 0);
    EXPECT_EQ(hex(version.image()), hex(storage_with({{kOut, le32(0)}})));
    EXPECT_EQ(hex(deint.image()), hex(storage_with({{kOut, {1}}})));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log().empty());
}

} // namespace
} // namespace dispmw::test
