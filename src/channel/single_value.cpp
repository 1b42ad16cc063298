// Single-value commands: one value set or read, or one action triggered,
// with a record of at most 8 bytes.
#include "dispmw.h"

#include "channel/record.h"

namespace dispmw {
namespace {

// A 32-bit value at offset 4.
using WordRecord = WordsRecord<1>;

// Up to three 8-bit values from offset 4 on, zero in the rest.
struct ByteRecord {
    Code code;
    // The fourth byte is named although no setter fills it: CommandRecord refuses hidden padding
    // and any size that is not a multiple of four.
    uint8_t value[4];
};
DISPMW_RECORD_SIZE(ByteRecord, 8);
DISPMW_RECORD_FIELD(ByteRecord, value, 4);

// The command code alone.
struct CodeRecord {
    Code code;
};
// Four bytes is the smallest size CommandRecord accepts, so a bare code still goes through the
// same exchange() as the larger records.
DISPMW_RECORD_SIZE(CodeRecord, 4);

// Bytes the caller leaves out travel as zero, and the fourth is zero in every case. For example,
// set_bytes(code, 0x10, 0x80) sends the code followed by 10 80 00 00. Values are not range-checked
// here. The result is 0, or 1 after exchange() has logged the failure.
int set_bytes(Code code, uint8_t b0, uint8_t b1 = 0, uint8_t b2 = 0) noexcept
{
    ByteRecord rec{code, {b0, b1, b2, 0}};
    return exchange(rec);
}

int send_code(Code code) noexcept
{
    CodeRecord rec{code};
    return exchange(rec);
}

// Writes *out only when the transport returns 0. After a failure the caller's variable keeps its
// old value, so the result must be tested before the output is used.
int get_word(Code code, uint32_t *out) noexcept
{
    WordRecord rec{code, {0}};
    // Capturing the pointer by value is enough, because exchange() runs the lambda before it
    // returns and never stores it. The pointer is not tested for null, so callers must pass a
    // valid one.
    return exchange(rec, [out](const WordRecord &reply) { *out = reply.word[0]; });
}

// The background layer queries answer a word and report it as a flag byte.
int get_word_as_flag(Code code, uint8_t *out) noexcept
{
    WordRecord rec{code, {0}};
    // The comparison must be made on the full word. Narrowing to uint8_t instead would turn a
    // reply of 0x100 into 0, while this gives 1.
    return exchange(rec, [out](const WordRecord &reply) { *out = reply.word[0] != 0 ? 1 : 0; });
}

// Returns 0 or 1 like the other setters, but a failure writes no error line, so the result is the
// only sign of it.
int set_word_silently(Code code, uint32_t value) noexcept
{
    WordRecord rec{code, {value}};
    return exchange_silently(rec);
}

} // namespace
} // namespace dispmw

using dispmw::Code;

extern "C" {

int MID_DISP_SetBgColor(uint8_t bComp0, uint8_t bComp1, uint8_t bComp2)
{
    // The trace comes before the exchange, so it appears even when the transport then fails.
    DISPMW_DEBUG("(0x%x, 0x%x, 0x%x)\n", bComp0, bComp1, bComp2);
    return dispmw::set_bytes(Code::SetBgColor, bComp0, bComp1, bComp2);
}

int MID_DISP_SetBleEnable(uint8_t bBleEnable)
{
    return dispmw::set_bytes(Code::SetBleEnable, bBleEnable);
}

int MID_DISP_SetSrcPlaneEnableEx(uint8_t bPlaneSel, uint8_t bPlaneEnable)
{
    // The selector must stay first: it lands at offset 4 and the enable value at offset 5, the
    // same positions the matching query uses.
    return dispmw::set_bytes(Code::SetSrcPlaneEnableEx, bPlaneSel, bPlaneEnable);
}

int MID_DISP_SetSrcPlaneEnable(uint8_t bPlaneEnable)
{
    // Fixes the selector at 1. MID_DISP_GetSrcPlaneEnable uses the same number, and the two must
    // change together or they would address different planes.
    return MID_DISP_SetSrcPlaneEnableEx(1, bPlaneEnable);
}

int MID_DISP_GetSrcPlaneEnableEx(uint8_t bPlaneSel, uint8_t *pbEnable)
{
    // The selector goes out in byte 4; the answer comes back in byte 5.
    dispmw::ByteRecord rec{Code::GetSrcPlaneEnableEx, {bPlaneSel, 0, 0, 0}};
    // The reply byte is passed on as it is, not reduced to 0 or 1 as the background layer queries
    // do. On failure *pbEnable stays untouched.
    return dispmw::exchange(rec, [pbEnable](const dispmw::ByteRecord &reply) { *pbEnable = reply.value[1]; });
}

int MID_DISP_GetSrcPlaneEnable(uint8_t *pbEnable)
{
    return MID_DISP_GetSrcPlaneEnableEx(1, pbEnable);
}

int MID_DISP_SetDacOutputPath(uint32_t dOutputPath)
{
    // send_words() accepts only uint32_t arguments, so passing a narrower type here would stop the
    // build rather than change the record's layout.
    return dispmw::send_words(Code::SetDacOutputPath, dOutputPath);
}

int MID_DISP_SetMaskSel(uint8_t bMaskSel, uint8_t bSdEnable)
{
    DISPMW_DEBUG("bSdEnable=0x%x\n", bSdEnable);
    return dispmw::set_bytes(Code::SetMaskSel, bMaskSel, bSdEnable);
}

int MID_DISP_SetForceDispMode(uint32_t bForceMode)
{
    DISPMW_DEBUG("bForceMode = 0x%x\n", bForceMode);
    return dispmw::send_words(Code::SetForceDispMode, bForceMode);
}

int MID_DISP_SetVpp2BackgroundLayer(uint32_t dEnable)
{
    // The whole word is sent, but the matching query reports only 0 or 1, so a value such as 2
    // cannot be read back through it.
    return dispmw::send_words(Code::SetVpp2BackgroundLayer, dEnable);
}

int MID_DISP_GetVpp2BackgroundLayer(uint8_t *pbEnable)
{
    return dispmw::get_word_as_flag(Code::GetVpp2BackgroundLayer, pbEnable);
}

int MID_DISP_SetG2dBackgroundLayer(uint32_t dEnable)
{
    return dispmw::send_words(Code::SetG2dBackgroundLayer, dEnable);
}

int MID_DISP_GetG2dBackgroundLayer(uint8_t *pbEnable)
{
    return dispmw::get_word_as_flag(Code::GetG2dBackgroundLayer, pbEnable);
}

int MID_DISP_SetDispDisableDirectly(uint32_t dInstId)
{
    DISPMW_DEBUG("dInstId = 0x%x\n", dInstId);
    return dispmw::send_words(Code::SetDispDisableDirectly, dInstId);
}

int MID_DISP_GetSysMode(uint32_t *pdSysMode)
{
    // All 32 bits of the reply reach the caller, unlike the flag queries, which reduce the word to
    // one byte.
    return dispmw::get_word(Code::GetSysMode, pdSysMode);
}

int MID_DISP_SetSysMode(uint32_t dSysMode)
{
    return dispmw::send_words(Code::SetSysMode, dSysMode);
}

int MID_DISP_SetOverscanMode(uint32_t dOverscanMode)
{
    return dispmw::send_words(Code::SetOverscanMode, dOverscanMode);
}

int MID_DISP_GetOverscanMode(uint32_t *pdOverscanMode)
{
    return dispmw::get_word(Code::GetOverscanMode, pdOverscanMode);
}

int MID_DISP_Scene_Select(uint32_t dScene)
{
    return dispmw::send_words(Code::Scene_Select, dScene);
}

int MID_DISP_Black_Panel(uint32_t dBlackPanel)
{
    return dispmw::send_words(Code::Black_Panel, dBlackPanel);
}

int MID_DISP_Gamma_Change(uint32_t dGammaIndex)
{
    DISPMW_DEBUG("Gamma table indx = 0x%x\n", dGammaIndex);
    return dispmw::send_words(Code::Gamma_Change, dGammaIndex);
}

int MID_DISP_Set_VppBlackScreenAfterClose(uint32_t dEnable)
{
    return dispmw::send_words(Code::Set_VppBlackScreenAfterClose, dEnable);
}

int MID_DISP_SetSupFrontPanelLayerON(void)
{
    // The code is the entire message, so ON and OFF are told apart by their two codes and not by
    // an argument.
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
    return dispmw::send_words(Code::Set_HomeUIEnable, dEnable);
}

int MID_DISP_Set_ClosedCaptionEnable(uint32_t dEnable)
{
    return dispmw::send_words(Code::Set_ClosedCaptionEnable, dEnable);
}

int MID_DISP_Get_ClosedCaptionEnable(uint32_t *pdEnable)
{
    return dispmw::get_word(Code::Get_ClosedCaptionEnable, pdEnable);
}

int MID_DISP_Set_CVBS_DAC_Switch(uint32_t dDacSwitch)
{
    // This setter and MID_DISP_Set_System_NP_Format take the silent path; switching them to
    // send_words() would add an error line on failure.
    return dispmw::set_word_silently(Code::Set_CVBS_DAC_Switch, dDacSwitch);
}

int MID_DISP_Set_System_NP_Format(uint32_t dNpFormat)
{
    return dispmw::set_word_silently(Code::Set_System_NP_Format, dNpFormat);
}

int MID_TVD_SetContrast(uint8_t bContrast)
{
    DISPMW_DEBUG("Set TVD contrast=%d\n", bContrast);
    return dispmw::set_bytes(Code::TVD_SetContrast, bContrast);
}

int MID_TVD_SetBrightness(uint8_t bBrightness)
{
    DISPMW_DEBUG("Set TVD Brightness=%d\n", bBrightness);
    return dispmw::set_bytes(Code::TVD_SetBrightness, bBrightness);
}

int MID_TVD_SetSaturation(uint8_t bSaturation)
{
    DISPMW_DEBUG("Set TVD saturation=%d\n", bSaturation);
    return dispmw::set_bytes(Code::TVD_SetSaturation, bSaturation);
}

int MID_TVD_SetHue(uint8_t bHue)
{
    DISPMW_DEBUG("Set TVD hue=%d\n", bHue);
    return dispmw::set_bytes(Code::TVD_SetHue, bHue);
}

int MID_DISP_SetSharpness(uint8_t bSharpness)
{
    DISPMW_DEBUG("Sharpness = 0x%x\n", bSharpness);
    return dispmw::set_bytes(Code::SetSharpness, bSharpness);
}

// The two answers the library gives without asking the driver.
void MID_DISP_GetVersion(uint32_t *pdVersion)
{
    *pdVersion = 0;
}

// No record is sent, so this cannot fail and the answer does not depend on any earlier call.
// pbEnable must point to writable storage.
int MID_DISP_GetDeintEnable(uint8_t *pbEnable)
{
    *pbEnable = 1;
    return 0;
}

} // extern "C"
