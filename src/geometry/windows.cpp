// SPDX-License-Identifier: MIT
// Source and display windows, the ExtScan crop settings and the Dmix plane.
//
// Nothing here looks at a coordinate: windows, masks, selectors and ratios go
// to the driver as the caller passed them, and replies come back as the
// driver wrote them.
#include "dispmw.h"

#include <cstdint>

#include "channel/exchange.h"
#include "channel/log.h"
#include "wire/windows.h"

// A window's trace: its four fields as signed decimals, behind an optional
// label ("SRC:", "DISP:") that is part of the literal format.
#define DISPMW_TRACE_WINDOW(label, w) \
    DISPMW_DEBUG(label "Start (%d, %d), Res (%d, %d)\n", (w).dStartX, (w).dStartY, (w).dResW, (w).dResH)

using namespace dispmw::wire;
using dispmw::exchange;
using dispmw::send;

extern "C" {

int MID_DISP_SetSrcWin(uint8_t bSrcPlaneMask, DispWindow stWin)
{
    SrcWinRecord rec{.code = Code::SetSrcWin, .win = stWin, .plane_mask = bSrcPlaneMask};
    DISPMW_DEBUG("bSrcPlaneMask:=0x%x\n", bSrcPlaneMask);
    DISPMW_TRACE_WINDOW("", stWin);
    return send(rec);
}

int MID_DISP_GetSrcWin(uint8_t bSrcPlaneMask, DispWindow *pstWin)
{
    SrcWinRecord rec{.code = Code::GetSrcWin, .plane_mask = bSrcPlaneMask};
    if (!exchange(rec))
        return 1;
    *pstWin = rec.win;
    return 0;
}

int MID_DISP_SetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow stWin)
{
    DispWinRecord rec{.code = Code::SetDispWin, .disp_id = dDispId, .win = stWin, .plane_mask = bSrcPlaneMask};
    DISPMW_DEBUG("bSrcPlaneMask:=0x%x\n", bSrcPlaneMask);
    DISPMW_TRACE_WINDOW("", stWin);
    return send(rec);
}

int MID_DISP_GetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow *pstWin)
{
    DispWinRecord rec{.code = Code::GetDispWin, .disp_id = dDispId, .plane_mask = bSrcPlaneMask};
    if (!exchange(rec))
        return 1;
    *pstWin = rec.win;
    return 0;
}

int MID_DISP_SetSrcWin_and_SetDispWin(uint8_t bSrcPlaneMask, DispWindow stSrcWin, uint32_t dDispId,
                                      DispWindow stDispWin)
{
    SrcAndDispWinRecord rec{.code = Code::SetSrcWin_and_SetDispWin,
                            .src_win = stSrcWin,
                            .disp_id = dDispId,
                            .disp_win = stDispWin,
                            .plane_mask = bSrcPlaneMask};
    DISPMW_DEBUG("bSrcPlaneMask:=0x%x\n", bSrcPlaneMask);
    DISPMW_TRACE_WINDOW("SRC:", stSrcWin);
    DISPMW_TRACE_WINDOW("DISP:", stDispWin);
    return send(rec);
}

int MID_DISP_SetExtScanInfo(uint8_t bSrcPlaneMask, uint32_t bExtScanCtrl, const uint8_t *pbCropRatio)
{
    ExtScanRecord rec{.code = Code::SetExtScanInfo,
                      .ext_scan_ctrl = bExtScanCtrl,
                      .crop_ratio = {pbCropRatio[0], pbCropRatio[1], pbCropRatio[2], pbCropRatio[3]},
                      .plane_mask = bSrcPlaneMask};
    DISPMW_DEBUG("bSrcPlaneMask=0x%x\n", bSrcPlaneMask);
    DISPMW_DEBUG("bExtScanCtrl=0x%x\n", bExtScanCtrl);
    DISPMW_DEBUG("bCropRatio0=0x%x\n", rec.crop_ratio[0]);
    DISPMW_DEBUG("bCropRatio1=0x%x\n", rec.crop_ratio[1]);
    DISPMW_DEBUG("bCropRatio2=0x%x\n", rec.crop_ratio[2]);
    DISPMW_DEBUG("bCropRatio3=0x%x\n", rec.crop_ratio[3]);
    return send(rec);
}

int MID_DISP_GetExtScanInfo(uint8_t bSrcPlaneMask, uint8_t *pbCropRatio)
{
    // The driver's control word comes back too; the caller has no place for it.
    ExtScanRecord rec{.code = Code::GetExtScanInfo, .plane_mask = bSrcPlaneMask};
    if (!exchange(rec))
        return 1;
    pbCropRatio[0] = rec.crop_ratio[0];
    pbCropRatio[1] = rec.crop_ratio[1];
    pbCropRatio[2] = rec.crop_ratio[2];
    pbCropRatio[3] = rec.crop_ratio[3];
    return 0;
}

int MID_DISP_SetDmixPlane(uint32_t bDispFmt, DispWindow stWin)
{
    DmixPlaneRecord rec{.code = Code::SetDmixPlane, .disp_fmt = bDispFmt, .win = stWin};
    DISPMW_DEBUG("bDispFmt:=0x%x\n", bDispFmt);
    DISPMW_TRACE_WINDOW("DISP:", stWin);
    return send(rec);
}

int MID_DISP_GetDmixPlane(uint32_t *pdDispFmt, DispWindow *pstWin)
{
    DmixPlaneRecord rec{.code = Code::GetDmixPlane};
    if (!exchange(rec))
        return 1;
    *pdDispFmt = rec.disp_fmt;
    *pstWin = rec.win;
    return 0;
}

} // extern "C"
