// SPDX-License-Identifier: MIT
// Single-value commands: one value set or read, or one action triggered,
// with a record of at most 8 bytes.
#include "dispmw.h"

#include <cstdint>

#include "channel/exchange.h"
#include "channel/log.h"
#include "wire/single_value.h"

namespace dispmw {
namespace {

using namespace wire;

// Common body of the setters whose value is a full 32-bit word. It writes no trace, so a command
// that wants one must log before calling it.
int set_word(Code code, uint32_t value) noexcept
{
    WordRecord rec{.code = code, .value = value};
    return send(rec);
}

// The byte counterpart of set_word(), with a different record type. The code passed in must belong
// to a command that uses this record, since nothing here checks that the two match.
int set_byte(Code code, uint8_t value) noexcept
{
    ByteRecord rec{.code = code, .value = value};
    return send(rec);
}

// For commands that are complete without a value: the code is the whole request.
int send_code(Code code) noexcept
{
    CodeRecord rec{.code = code};
    return send(rec);
}

// Turns the bool of exchange() into the interface's status: true becomes 0, false becomes 1. On
// failure *out is left as it was.
int get_word(Code code, uint32_t *out) noexcept
{
    WordRecord rec{.code = code};
    if (!exchange(rec))
        return 1;
    *out = rec.value;
    return 0;
}

// The background layer queries answer a word and report it as a flag byte.
int get_word_as_flag(Code code, uint8_t *out) noexcept
{
    // The whole word is tested before it is narrowed. A reply of 0x100 therefore gives 1, where a
    // plain conversion to uint8_t would keep the low byte and give 0.
    WordRecord rec{.code = code};
    if (!exchange(rec))
        return 1;
    *out = rec.value != 0 ? 1 : 0;
    return 0;
}

// Differs from set_word() in one point: the record goes out through send_silently() instead of
// send(). Moving a command from one helper to the other changes that path, not the record.
int set_word_silently(Code code, uint32_t value) noexcept
{
    WordRecord rec{.code = code, .value = value};
    return send_silently(rec);
}

} // namespace
} // namespace dispmw

using dispmw::wire::Code;

extern "C" {

// The three components go out together in argument order, so one call replaces the whole colour.
// No conversion is made between colour formats.
int MID_DISP_SetBgColor(uint8_t bComp0, uint8_t bComp1, uint8_t bComp2)
{
    dispmw::wire::BgColorRecord rec{.code = Code::SetBgColor, .comp0 = bComp0, .comp1 = bComp1, .comp2 = bComp2};
    DISPMW_DEBUG("(0x%x, 0x%x, 0x%x)\n", bComp0, bComp1, bComp2);
    return dispmw::send(rec);
}

int MID_DISP_SetBleEnable(uint8_t bBleEnable)
{
    return dispmw::set_byte(Code::SetBleEnable, bBleEnable);
}

int MID_DISP_SetSrcPlaneEnableEx(uint8_t bPlaneSel, uint8_t bPlaneEnable)
{
    dispmw::wire::PlaneEnableRecord rec{
        .code = Code::SetSrcPlaneEnableEx, .plane_sel = bPlaneSel, .enable = bPlaneEnable};
    return dispmw::send(rec);
}

// Shorthand with the plane selector fixed at 1: passing 0 here sends plane_sel 1 and enable 0,
// exactly as MID_DISP_SetSrcPlaneEnableEx(1, 0) does.
int MID_DISP_SetSrcPlaneEnable(uint8_t bPlaneEnable)
{
    return MID_DISP_SetSrcPlaneEnableEx(1, bPlaneEnable);
}

int MID_DISP_GetSrcPlaneEnableEx(uint8_t bPlaneSel, uint8_t *pbEnable)
{
    // The selector has to be in the request, as it tells the driver which plane is meant. The
    // enable byte is then handed out as received, not reduced to 0 or 1.
    dispmw::wire::PlaneEnableRecord rec{.code = Code::GetSrcPlaneEnableEx, .plane_sel = bPlaneSel};
    if (!dispmw::exchange(rec))
        return 1;
    *pbEnable = rec.enable;
    return 0;
}

int MID_DISP_GetSrcPlaneEnable(uint8_t *pbEnable)
{
    // Must use the same selector as MID_DISP_SetSrcPlaneEnable, or the pair would set one plane
    // and report another.
    return MID_DISP_GetSrcPlaneEnableEx(1, pbEnable);
}

int MID_DISP_SetDacOutputPath(uint32_t dOutputPath)
{
    return dispmw::set_word(Code::SetDacOutputPath, dOutputPath);
}

int MID_DISP_SetMaskSel(uint8_t bMaskSel, uint8_t bSdEnable)
{
    dispmw::wire::MaskSelRecord rec{.code = Code::SetMaskSel, .mask_sel = bMaskSel, .sd_enable = bSdEnable};
    // Only the second argument is traced; the mask selector is sent without a log line.
    DISPMW_DEBUG("bSdEnable=0x%x\n", bSdEnable);
    return dispmw::send(rec);
}

// The parameter is 32 bits wide despite its prefix, and all of them are sent: 0x100 arrives as
// 0x100.
int MID_DISP_SetForceDispMode(uint32_t bForceMode)
{
    DISPMW_DEBUG("bForceMode = 0x%x\n", bForceMode);
    return dispmw::set_word(Code::SetForceDispMode, bForceMode);
}

int MID_DISP_SetVpp2BackgroundLayer(uint32_t dEnable)
{
    return dispmw::set_word(Code::SetVpp2BackgroundLayer, dEnable);
}

// The setter passes a full word but this query answers only 0 or 1, so a reply of 2 reads back as
// 1. Callers can't recover the exact word from it.
int MID_DISP_GetVpp2BackgroundLayer(uint8_t *pbEnable)
{
    return dispmw::get_word_as_flag(Code::GetVpp2BackgroundLayer, pbEnable);
}

int MID_DISP_SetG2dBackgroundLayer(uint32_t dEnable)
{
    return dispmw::set_word(Code::SetG2dBackgroundLayer, dEnable);
}

int MID_DISP_GetG2dBackgroundLayer(uint8_t *pbEnable)
{
    return dispmw::get_word_as_flag(Code::GetG2dBackgroundLayer, pbEnable);
}

// The word sent selects an instance; there is no on/off argument, so 0 is passed on as an instance
// value like any other.
int MID_DISP_SetDispDisableDirectly(uint32_t dInstId)
{
    DISPMW_DEBUG("dInstId = 0x%x\n", dInstId);
    return dispmw::set_word(Code::SetDispDisableDirectly, dInstId);
}

int MID_DISP_GetSysMode(uint32_t *pdSysMode)
{
    return dispmw::get_word(Code::GetSysMode, pdSysMode);
}

int MID_DISP_SetSysMode(uint32_t dSysMode)
{
    return dispmw::set_word(Code::SetSysMode, dSysMode);
}

int MID_DISP_SetOverscanMode(uint32_t dOverscanMode)
{
    return dispmw::set_word(Code::SetOverscanMode, dOverscanMode);
}

int MID_DISP_GetOverscanMode(uint32_t *pdOverscanMode)
{
    return dispmw::get_word(Code::GetOverscanMode, pdOverscanMode);
}

int MID_DISP_Scene_Select(uint32_t dScene)
{
    return dispmw::set_word(Code::Scene_Select, dScene);
}

int MID_DISP_Black_Panel(uint32_t dBlackPanel)
{
    return dispmw::set_word(Code::Black_Panel, dBlackPanel);
}

// The index is not checked against a table count before it is sent.
int MID_DISP_Gamma_Change(uint32_t dGammaIndex)
{
    DISPMW_DEBUG("Gamma table indx = 0x%x\n", dGammaIndex);
    return dispmw::set_word(Code::Gamma_Change, dGammaIndex);
}

int MID_DISP_Set_VppBlackScreenAfterClose(uint32_t dEnable)
{
    return dispmw::set_word(Code::Set_VppBlackScreenAfterClose, dEnable);
}

// On and off are two separate codes without a value, not one code with a flag, so each direction
// needs its own function.
int MID_DISP_SetSupFrontPanelLayerON(void)
{
    return dispmw::send_code(Code::SetSupFrontPanelLayerON);
}

int MID_DISP_SetSupFrontPanelLayerOFF(void)
{
    return dispmw::send_code(Code::SetSupFrontPanelLayerOFF);
}

int MID_DISP_PQ_Disable(void)
{
    DISPMW_DEBUG("MID_DISP_PQ_Disable\n");
    return dispmw::send_code(Code::PQ_Disable);
}

int MID_DISP_Set_HomeUIEnable(uint32_t dEnable)
{
    return dispmw::set_word(Code::Set_HomeUIEnable, dEnable);
}

int MID_DISP_Set_ClosedCaptionEnable(uint32_t dEnable)
{
    return dispmw::set_word(Code::Set_ClosedCaptionEnable, dEnable);
}

// Hands out the word as received, unlike the background layer queries, which reduce theirs to 0 or
// 1.
int MID_DISP_Get_ClosedCaptionEnable(uint32_t *pdEnable)
{
    return dispmw::get_word(Code::Get_ClosedCaptionEnable, pdEnable);
}

int MID_DISP_Set_CVBS_DAC_Switch(uint32_t dDacSwitch)
{
    return dispmw::set_word_silently(Code::Set_CVBS_DAC_Switch, dDacSwitch);
}

int MID_DISP_Set_System_NP_Format(uint32_t dNpFormat)
{
    return dispmw::set_word_silently(Code::Set_System_NP_Format, dNpFormat);
}

// The four TVD setters use codes of their own and take no display id, unlike the
// MID_DISP_SetContrast family, whose records name a display.
int MID_TVD_SetContrast(uint8_t bContrast)
{
    DISPMW_DEBUG("Set TVD contrast=%d\n", bContrast);
    return dispmw::set_byte(Code::TVD_SetContrast, bContrast);
}

int MID_TVD_SetBrightness(uint8_t bBrightness)
{
    DISPMW_DEBUG("Set TVD Brightness=%d\n", bBrightness);
    return dispmw::set_byte(Code::TVD_SetBrightness, bBrightness);
}

int MID_TVD_SetSaturation(uint8_t bSaturation)
{
    DISPMW_DEBUG("Set TVD saturation=%d\n", bSaturation);
    return dispmw::set_byte(Code::TVD_SetSaturation, bSaturation);
}

int MID_TVD_SetHue(uint8_t bHue)
{
    DISPMW_DEBUG("Set TVD hue=%d\n", bHue);
    return dispmw::set_byte(Code::TVD_SetHue, bHue);
}

int MID_DISP_SetSharpness(uint8_t bSharpness)
{
    DISPMW_DEBUG("Sharpness = 0x%x\n", bSharpness);
    return dispmw::set_byte(Code::SetSharpness, bSharpness);
}

// The two answers the library gives without asking the driver.
void MID_DISP_GetVersion(uint32_t *pdVersion)
{
    *pdVersion = 0;
}

// Both the flag and the status are constants: the call can't report a failure, and its answer
// doesn't depend on any earlier call.
int MID_DISP_GetDeintEnable(uint8_t *pbEnable)
{
    *pbEnable = 1;
    return 0;
}

} // extern "C"
