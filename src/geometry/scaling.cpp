// SPDX-License-Identifier: MIT
// OSD scaling, display instances, routing of video sources to displays,
// display modes and output ratios: one record per call, the values sent to
// the driver as the caller passed them and the replies copied out unchanged.
#include "dispmw.h"

#include <cstdint>
#include <cstring>

#include "channel/exchange.h"
#include "channel/log.h"
#include "wire/scaling.h"

using namespace dispmw::wire;
using dispmw::exchange;
using dispmw::send;

extern "C" {

// One record carries both the window selector and its placement, so moving or resizing a scaled
// window means calling this again with all four values.
int MID_DISP_EnableOsdScaling(uint32_t window, [[maybe_unused]] uint32_t dReserved, uint16_t wStartX, uint16_t wStartY,
                              uint16_t wResW, uint16_t wResH)
{
    // dReserved goes nowhere: the word after the window is always zero.
    OsdScalingRecord rec{.code = Code::EnableOsdScaling,
                         .window = window,
                         .start_x = wStartX,
                         .start_y = wStartY,
                         .res_w = wResW,
                         .res_h = wResH};
    // The 16-bit values widen without sign, so none prints as negative.
    DISPMW_DEBUG("Start=(%d, %d), Res=(%d, %d)\n", static_cast<int>(wStartX), static_cast<int>(wStartY),
                 static_cast<int>(wResW), static_cast<int>(wResH));
    DISPMW_DEBUG("Enable window=0x%x\n", window);
    return send(rec);
}

int MID_DISP_DisableOsdScaling(uint32_t window)
{
    // Switching off takes a record type of its own that holds just the window; the start and size
    // given to the enabling call are not repeated.
    OsdWindowRecord rec{.code = Code::DisableOsdScaling, .window = window};
    DISPMW_DEBUG("Disable window=0x%x\n", window);
    return send(rec);
}

int MID_DISP_UpdateScaling(uint32_t dInstId, uint32_t dScalingParam)
{
    UpdateScalingRecord rec{.code = Code::UpdateScaling, .inst_id = dInstId, .scaling_param = dScalingParam};
    // The trace shows the instance alone; the scaling parameter goes to the driver without
    // appearing in the log.
    DISPMW_DEBUG("dInstId=0x%x\n", dInstId);
    return send(rec);
}

int MID_DISP_SetDispEnableEx(uint32_t dInstId, uint8_t bEnable)
{
    // The byte goes out as passed, not reduced to 0 or 1.
    DispEnableRecord rec{.code = Code::SetDispEnableEx, .inst_id = dInstId, .enable = bEnable};
    DISPMW_DEBUG("dInstId=0x%x\n", dInstId);
    // A uint8_t would reach a printf-style call promoted to int, while %x takes an unsigned int;
    // the cast makes the two agree.
    DISPMW_DEBUG("bEnable=0x%x\n", static_cast<unsigned>(bEnable));
    return send(rec);
}

// The record serves both directions: the instance goes out in it and exchange() leaves the reply
// in the same object, so the enable byte has meaning only after a successful exchange. On failure
// the call returns 1 and *pbEnable keeps what it held.
int MID_DISP_GetDispEnableEx(uint32_t dInstId, uint8_t *pbEnable)
{
    DispEnableRecord rec{.code = Code::GetDispEnableEx, .inst_id = dInstId};
    if (!exchange(rec))
        return 1;
    *pbEnable = rec.enable;
    return 0;
}

// pFlipData has no length argument and no null check: the caller must supply at least as many
// readable bytes as the record's flip_data field holds. The record takes a copy of the block, not
// its address, so the copy has to come before send().
int MID_DISP_DirectFlipBufferEx(uint32_t dFlipParam0, uint32_t dFlipParam1, uint32_t dFlipParam2, const void *pFlipData)
{
    DirectFlipRecord rec{.code = Code::DirectFlipBufferEx,
                         .flip_param0 = dFlipParam0,
                         .flip_param1 = dFlipParam1,
                         .flip_param2 = dFlipParam2};
    // Only as much of the block as the record's field holds is read.
    std::memcpy(rec.flip_data, pFlipData, sizeof rec.flip_data);
    return send(rec);
}

int MID_DISP_GetActivePlane(uint32_t dDispId, uint32_t *pdActivePlane)
{
    ActivePlaneRecord rec{.code = Code::GetActivePlane, .disp_id = dDispId};
    if (!exchange(rec))
        return 1;
    *pdActivePlane = rec.active_plane;
    return 0;
}

// Shares its record type with MID_DISP_GetVideoSrcToDisp: here both fields are filled in, while
// the query fills in just the display and reads the source back.
int MID_DISP_SetVideoSrcToDisp(uint32_t dVideoSrc, uint32_t dDispId)
{
    VideoSrcToDispRecord rec{.code = Code::SetVideoSrcToDisp, .video_src = dVideoSrc, .disp_id = dDispId};
    return send(rec);
}

int MID_DISP_SetVideoSrcToDispWithRatio(uint32_t dVideoSrc, uint32_t dDispId, uint32_t dRatio)
{
    // The ratio travels under a separate code and record type, so the plain routing call above
    // sends no ratio at all, not even a default one.
    VideoSrcToDispRatioRecord rec{
        .code = Code::SetVideoSrcToDispWithRatio, .video_src = dVideoSrc, .disp_id = dDispId, .ratio = dRatio};
    return send(rec);
}

int MID_DISP_GetVideoSrcToDisp(uint32_t *pdVideoSrc, uint32_t dDispId)
{
    VideoSrcToDispRecord rec{.code = Code::GetVideoSrcToDisp, .disp_id = dDispId};
    if (!exchange(rec))
        return 1;
    *pdVideoSrc = rec.video_src;
    return 0;
}

// The result is just the status from send(); no dumped data comes back through this interface.
int MID_DISP_Dump_Vpp_Buf(uint32_t dDumpParam0, uint32_t dDumpParam1)
{
    DumpVppBufRecord rec{.code = Code::Dump_Vpp_Buf, .dump_param0 = dDumpParam0, .dump_param1 = dDumpParam1};
    return send(rec);
}

int MID_DISP_Set_DisplayModeBgc(uint32_t dDispId, uint32_t dBgc0, uint32_t dBgc1, uint32_t dBgc2)
{
    DisplayModeBgcRecord rec{
        .code = Code::Set_DisplayModeBgc, .disp_id = dDispId, .bgc0 = dBgc0, .bgc1 = dBgc1, .bgc2 = dBgc2};
    return send(rec);
}

int MID_DISP_Get_DisplayModeBgc(uint32_t dDispId, uint32_t *pdBgc0, uint32_t *pdBgc1, uint32_t *pdBgc2)
{
    DisplayModeBgcRecord rec{.code = Code::Get_DisplayModeBgc, .disp_id = dDispId};
    // The outputs are written only after the exchange has succeeded, so a failed query never
    // leaves a mix of old and new values. If the caller passes one variable for several outputs,
    // the last store, bgc2, is the one that stays.
    if (!exchange(rec))
        return 1;
    *pdBgc0 = rec.bgc0;
    *pdBgc1 = rec.bgc1;
    *pdBgc2 = rec.bgc2;
    return 0;
}

int MID_DISP_Set_DisplayMode(uint32_t dDispId, uint32_t dDisplayMode)
{
    DisplayModeRecord rec{.code = Code::Set_DisplayMode, .disp_id = dDispId, .display_mode = dDisplayMode};
    return send(rec);
}

int MID_DISP_Get_DisplayMode(uint32_t dDispId, uint32_t *pdDisplayMode)
{
    DisplayModeRecord rec{.code = Code::Get_DisplayMode, .disp_id = dDispId};
    if (!exchange(rec))
        return 1;
    *pdDisplayMode = rec.display_mode;
    return 0;
}

int MID_DISP_Set_DispOutputRatio(uint32_t id, uint32_t ratio_mode, uint32_t dRatioParam)
{
    DispOutputRatioRecord rec{
        .code = Code::Set_DispOutputRatio, .id = id, .ratio_mode = ratio_mode, .ratio_param = dRatioParam};
    // Printed as signed decimals: all 32 bits set shows as -1.
    DISPMW_DEBUG("id = %d, ratio_mode = %d\n", static_cast<int>(id), static_cast<int>(ratio_mode));
    return send(rec);
}

// Unlike the other outputs of a query, dRatioParam is an input here as well: it goes out by value
// with the id, and just the ratio mode is copied back. What the reply holds in ratio_param is not
// read.
int MID_DISP_Get_DispOutputRatio(uint32_t id, uint32_t *pdRatioMode, uint32_t dRatioParam)
{
    DispOutputRatioRecord rec{.code = Code::Get_DispOutputRatio, .id = id, .ratio_param = dRatioParam};
    if (!exchange(rec))
        return 1;
    *pdRatioMode = rec.ratio_mode;
    return 0;
}

} // extern "C"
