// OSD scaling, display instances, routing of video sources to displays,
// display modes and output ratios: one record per call, the values sent to
// the driver as the caller passed them and the replies copied out unchanged.
#include "dispmw.h"

#include <cstring>

#include "channel/record.h"

namespace dispmw {
namespace {

using TwoWords = WordsRecord<2>;
using ThreeWords = WordsRecord<3>;
using FourWords = WordsRecord<4>;
DISPMW_RECORD_SIZE(TwoWords, 12);
DISPMW_RECORD_FIELD(TwoWords, word, 4);
DISPMW_RECORD_SIZE(ThreeWords, 16);
DISPMW_RECORD_FIELD(ThreeWords, word, 4);
DISPMW_RECORD_SIZE(FourWords, 20);
DISPMW_RECORD_FIELD(FourWords, word, 4);

// The OSD scaling switch-on: the window, a word the driver gets as zero,
// then the scaling rectangle as four 16-bit values.
struct OsdScalingRecord {
    Code code;
    uint32_t window;
    uint32_t zero;
    uint16_t wStartX;
    uint16_t wStartY;
    uint16_t wResW;
    uint16_t wResH;
};
DISPMW_RECORD_SIZE(OsdScalingRecord, 20);
DISPMW_RECORD_FIELD(OsdScalingRecord, window, 4);
DISPMW_RECORD_FIELD(OsdScalingRecord, zero, 8);
DISPMW_RECORD_FIELD(OsdScalingRecord, wStartX, 12);
DISPMW_RECORD_FIELD(OsdScalingRecord, wStartY, 14);
DISPMW_RECORD_FIELD(OsdScalingRecord, wResW, 16);
DISPMW_RECORD_FIELD(OsdScalingRecord, wResH, 18);

// A display instance and its enable byte.
struct DispEnableRecord {
    Code code;
    uint32_t dInstId;
    uint8_t bEnable;
    uint8_t pad[3];
};
DISPMW_RECORD_SIZE(DispEnableRecord, 12);
DISPMW_RECORD_FIELD(DispEnableRecord, dInstId, 4);
DISPMW_RECORD_FIELD(DispEnableRecord, bEnable, 8);
DISPMW_RECORD_FIELD(DispEnableRecord, pad, 9);

// The direct buffer flip: three values, then the first four bytes of the
// caller's block in their order in memory.
struct DirectFlipRecord {
    Code code;
    uint32_t dFlipParam0;
    uint32_t dFlipParam1;
    uint32_t dFlipParam2;
    uint8_t flip_data[4];
};
DISPMW_RECORD_SIZE(DirectFlipRecord, 20);
DISPMW_RECORD_FIELD(DirectFlipRecord, dFlipParam0, 4);
DISPMW_RECORD_FIELD(DirectFlipRecord, dFlipParam1, 8);
DISPMW_RECORD_FIELD(DirectFlipRecord, dFlipParam2, 12);
DISPMW_RECORD_FIELD(DirectFlipRecord, flip_data, 16);

} // namespace
} // namespace dispmw

using dispmw::Code;

extern "C" {

int MID_DISP_EnableOsdScaling(uint32_t window, [[maybe_unused]] uint32_t dReserved, uint16_t wStartX,
                              uint16_t wStartY, uint16_t wResW, uint16_t wResH)
{
    // dReserved goes nowhere: the word after the window is always zero.
    dispmw::OsdScalingRecord rec{Code::EnableOsdScaling, window, 0, wStartX, wStartY, wResW, wResH};
    // The 16-bit values widen without sign, so none prints as negative.
    DISPMW_DEBUG("Start=(%d, %d), Res=(%d, %d)\n", static_cast<int>(wStartX), static_cast<int>(wStartY),
                 static_cast<int>(wResW), static_cast<int>(wResH));
    DISPMW_DEBUG("Enable window=0x%x\n", window);
    return dispmw::exchange(rec);
}

int MID_DISP_DisableOsdScaling(uint32_t window)
{
    DISPMW_DEBUG("Disable window=0x%x\n", window);
    return dispmw::send_words(Code::DisableOsdScaling, window);
}

int MID_DISP_UpdateScaling(uint32_t dInstId, uint32_t dScalingParam)
{
    DISPMW_DEBUG("dInstId=0x%x\n", dInstId);
    return dispmw::send_words(Code::UpdateScaling, dInstId, dScalingParam);
}

int MID_DISP_SetDispEnableEx(uint32_t dInstId, uint8_t bEnable)
{
    // The byte goes out as passed, not reduced to 0 or 1.
    dispmw::DispEnableRecord rec{Code::SetDispEnableEx, dInstId, bEnable, {}};
    DISPMW_DEBUG("dInstId=0x%x\n", dInstId);
    DISPMW_DEBUG("bEnable=0x%x\n", static_cast<unsigned>(bEnable));
    return dispmw::exchange(rec);
}

int MID_DISP_GetDispEnableEx(uint32_t dInstId, uint8_t *pbEnable)
{
    dispmw::DispEnableRecord rec{Code::GetDispEnableEx, dInstId, 0, {}};
    return dispmw::exchange(rec,
                            [pbEnable](const dispmw::DispEnableRecord &reply) { *pbEnable = reply.bEnable; });
}

int MID_DISP_DirectFlipBufferEx(uint32_t dFlipParam0, uint32_t dFlipParam1, uint32_t dFlipParam2,
                                const void *pFlipData)
{
    dispmw::DirectFlipRecord rec{Code::DirectFlipBufferEx, dFlipParam0, dFlipParam1, dFlipParam2, {}};
    // Only as much of the block as the record's field holds is read.
    std::memcpy(rec.flip_data, pFlipData, sizeof rec.flip_data);
    return dispmw::exchange(rec);
}

int MID_DISP_GetActivePlane(uint32_t dDispId, uint32_t *pdActivePlane)
{
    dispmw::TwoWords rec{Code::GetActivePlane, {dDispId, 0}};
    return dispmw::exchange(rec,
                            [pdActivePlane](const dispmw::TwoWords &reply) { *pdActivePlane = reply.word[1]; });
}

int MID_DISP_SetVideoSrcToDisp(uint32_t dVideoSrc, uint32_t dDispId)
{
    return dispmw::send_words(Code::SetVideoSrcToDisp, dVideoSrc, dDispId);
}

int MID_DISP_SetVideoSrcToDispWithRatio(uint32_t dVideoSrc, uint32_t dDispId, uint32_t dRatio)
{
    return dispmw::send_words(Code::SetVideoSrcToDispWithRatio, dVideoSrc, dDispId, dRatio);
}

int MID_DISP_GetVideoSrcToDisp(uint32_t *pdVideoSrc, uint32_t dDispId)
{
    // The source comes back where the setter puts it, ahead of the display.
    dispmw::TwoWords rec{Code::GetVideoSrcToDisp, {0, dDispId}};
    return dispmw::exchange(rec,
                            [pdVideoSrc](const dispmw::TwoWords &reply) { *pdVideoSrc = reply.word[0]; });
}

int MID_DISP_Dump_Vpp_Buf(uint32_t dDumpParam0, uint32_t dDumpParam1)
{
    return dispmw::send_words(Code::Dump_Vpp_Buf, dDumpParam0, dDumpParam1);
}

int MID_DISP_Set_DisplayModeBgc(uint32_t dDispId, uint32_t dBgc0, uint32_t dBgc1, uint32_t dBgc2)
{
    return dispmw::send_words(Code::Set_DisplayModeBgc, dDispId, dBgc0, dBgc1, dBgc2);
}

int MID_DISP_Get_DisplayModeBgc(uint32_t dDispId, uint32_t *pdBgc0, uint32_t *pdBgc1, uint32_t *pdBgc2)
{
    dispmw::FourWords rec{Code::Get_DisplayModeBgc, {dDispId, 0, 0, 0}};
    return dispmw::exchange(rec, [=](const dispmw::FourWords &reply) {
        *pdBgc0 = reply.word[1];
        *pdBgc1 = reply.word[2];
        *pdBgc2 = reply.word[3];
    });
}

int MID_DISP_Set_DisplayMode(uint32_t dDispId, uint32_t dDisplayMode)
{
    return dispmw::send_words(Code::Set_DisplayMode, dDispId, dDisplayMode);
}

int MID_DISP_Get_DisplayMode(uint32_t dDispId, uint32_t *pdDisplayMode)
{
    dispmw::TwoWords rec{Code::Get_DisplayMode, {dDispId, 0}};
    return dispmw::exchange(rec,
                            [pdDisplayMode](const dispmw::TwoWords &reply) { *pdDisplayMode = reply.word[1]; });
}

int MID_DISP_Set_DispOutputRatio(uint32_t id, uint32_t ratio_mode, uint32_t dRatioParam)
{
    // Printed as signed decimals: all 32 bits set shows as -1.
    DISPMW_DEBUG("id = %d, ratio_mode = %d\n", static_cast<int>(id), static_cast<int>(ratio_mode));
    return dispmw::send_words(Code::Set_DispOutputRatio, id, ratio_mode, dRatioParam);
}

int MID_DISP_Get_DispOutputRatio(uint32_t id, uint32_t *pdRatioMode, uint32_t dRatioParam)
{
    // The mode comes back between the two keys, where the setter puts it.
    dispmw::ThreeWords rec{Code::Get_DispOutputRatio, {id, 0, dRatioParam}};
    return dispmw::exchange(rec,
                            [pdRatioMode](const dispmw::ThreeWords &reply) { *pdRatioMode = reply.word[1]; });
}

} // extern "C"
