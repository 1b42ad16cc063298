// Source and display windows, the ExtScan crop settings and the Dmix plane.
//
// Nothing here looks at a coordinate: windows, masks, selectors and ratios go
// to the driver as the caller passed them, and replies come back as the
// driver wrote them.  A window takes 16 bytes of a record, its four fields in
// declaration order, so a DispWindow member has the wire layout as it is.
#include "dispmw.h"

#include "channel/record.h"

namespace dispmw {
namespace {

// Source window of the planes in the mask (set and query).
struct SrcWinRecord {
    Code code;
    DispWindow win;
    uint8_t plane_mask;
    uint8_t pad[3];
};
DISPMW_RECORD_SIZE(SrcWinRecord, 24);
DISPMW_RECORD_FIELD(SrcWinRecord, win, 4);
DISPMW_RECORD_FIELD(SrcWinRecord, plane_mask, 20);
DISPMW_RECORD_FIELD(SrcWinRecord, pad, 21);

// Display window of the planes in the mask on one display (set and query).
struct DispWinRecord {
    Code code;
    uint32_t disp_id;
    DispWindow win;
    uint8_t plane_mask;
    uint8_t pad[3];
};
DISPMW_RECORD_SIZE(DispWinRecord, 28);
DISPMW_RECORD_FIELD(DispWinRecord, disp_id, 4);
DISPMW_RECORD_FIELD(DispWinRecord, win, 8);
DISPMW_RECORD_FIELD(DispWinRecord, plane_mask, 24);
DISPMW_RECORD_FIELD(DispWinRecord, pad, 25);

// Both windows in one command: the source window, then what follows the
// code in a display window record.
struct SrcAndDispWinRecord {
    Code code;
    DispWindow src_win;
    uint32_t disp_id;
    DispWindow disp_win;
    uint8_t plane_mask;
    uint8_t pad[3];
};
DISPMW_RECORD_SIZE(SrcAndDispWinRecord, 44);
DISPMW_RECORD_FIELD(SrcAndDispWinRecord, src_win, 4);
DISPMW_RECORD_FIELD(SrcAndDispWinRecord, disp_id, 20);
DISPMW_RECORD_FIELD(SrcAndDispWinRecord, disp_win, 24);
DISPMW_RECORD_FIELD(SrcAndDispWinRecord, plane_mask, 40);
DISPMW_RECORD_FIELD(SrcAndDispWinRecord, pad, 41);

// ExtScan control word and the four crop ratios (set and query; the query
// reads back the ratios only).
struct ExtScanRecord {
    Code code;
    uint32_t ext_scan_ctrl;
    uint8_t crop_ratio[4];
    uint8_t plane_mask;
    uint8_t pad[3];
};
DISPMW_RECORD_SIZE(ExtScanRecord, 16);
DISPMW_RECORD_FIELD(ExtScanRecord, ext_scan_ctrl, 4);
DISPMW_RECORD_FIELD(ExtScanRecord, crop_ratio, 8);
DISPMW_RECORD_FIELD(ExtScanRecord, plane_mask, 12);
DISPMW_RECORD_FIELD(ExtScanRecord, pad, 13);

// Display format and window of the Dmix plane (set and query).
struct DmixPlaneRecord {
    Code code;
    uint32_t disp_fmt;
    DispWindow win;
};
DISPMW_RECORD_SIZE(DmixPlaneRecord, 24);
DISPMW_RECORD_FIELD(DmixPlaneRecord, disp_fmt, 4);
DISPMW_RECORD_FIELD(DmixPlaneRecord, win, 8);

} // namespace
} // namespace dispmw

// A window's trace: its four fields as signed decimals, behind an optional
// label ("SRC:", "DISP:") that is part of the literal format.
#define DISPMW_TRACE_WINDOW(label, w) \
    DISPMW_DEBUG(label "Start (%d, %d), Res (%d, %d)\n", (w).dStartX, (w).dStartY, (w).dResW, (w).dResH)

using dispmw::Code;

extern "C" {

int MID_DISP_SetSrcWin(uint8_t bSrcPlaneMask, DispWindow stWin)
{
    dispmw::SrcWinRecord rec{Code::SetSrcWin, stWin, bSrcPlaneMask, {}};
    DISPMW_DEBUG("bSrcPlaneMask:=0x%x\n", bSrcPlaneMask);
    DISPMW_TRACE_WINDOW("", stWin);
    return dispmw::exchange(rec);
}

int MID_DISP_GetSrcWin(uint8_t bSrcPlaneMask, DispWindow *pstWin)
{
    dispmw::SrcWinRecord rec{Code::GetSrcWin, {}, bSrcPlaneMask, {}};
    return dispmw::exchange(rec, [pstWin](const dispmw::SrcWinRecord &reply) { *pstWin = reply.win; });
}

int MID_DISP_SetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow stWin)
{
    dispmw::DispWinRecord rec{Code::SetDispWin, dDispId, stWin, bSrcPlaneMask, {}};
    DISPMW_DEBUG("bSrcPlaneMask:=0x%x\n", bSrcPlaneMask);
    DISPMW_TRACE_WINDOW("", stWin);
    return dispmw::exchange(rec);
}

int MID_DISP_GetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow *pstWin)
{
    dispmw::DispWinRecord rec{Code::GetDispWin, dDispId, {}, bSrcPlaneMask, {}};
    return dispmw::exchange(rec, [pstWin](const dispmw::DispWinRecord &reply) { *pstWin = reply.win; });
}

int MID_DISP_SetSrcWin_and_SetDispWin(uint8_t bSrcPlaneMask, DispWindow stSrcWin, uint32_t dDispId,
                                      DispWindow stDispWin)
{
    dispmw::SrcAndDispWinRecord rec{Code::SetSrcWin_and_SetDispWin, stSrcWin, dDispId, stDispWin, bSrcPlaneMask,
                                    {}};
    DISPMW_DEBUG("bSrcPlaneMask:=0x%x\n", bSrcPlaneMask);
    DISPMW_TRACE_WINDOW("SRC:", stSrcWin);
    DISPMW_TRACE_WINDOW("DISP:", stDispWin);
    return dispmw::exchange(rec);
}

int MID_DISP_SetExtScanInfo(uint8_t bSrcPlaneMask, uint32_t bExtScanCtrl, const uint8_t *pbCropRatio)
{
    dispmw::ExtScanRecord rec{Code::SetExtScanInfo,
                              bExtScanCtrl,
                              {pbCropRatio[0], pbCropRatio[1], pbCropRatio[2], pbCropRatio[3]},
                              bSrcPlaneMask,
                              {}};
    DISPMW_DEBUG("bSrcPlaneMask=0x%x\n", bSrcPlaneMask);
    DISPMW_DEBUG("bExtScanCtrl=0x%x\n", bExtScanCtrl);
    DISPMW_DEBUG("bCropRatio0=0x%x\n", rec.crop_ratio[0]);
    DISPMW_DEBUG("bCropRatio1=0x%x\n", rec.crop_ratio[1]);
    DISPMW_DEBUG("bCropRatio2=0x%x\n", rec.crop_ratio[2]);
    DISPMW_DEBUG("bCropRatio3=0x%x\n", rec.crop_ratio[3]);
    return dispmw::exchange(rec);
}

int MID_DISP_GetExtScanInfo(uint8_t bSrcPlaneMask, uint8_t *pbCropRatio)
{
    // The driver's control word comes back too; the caller has no place for it.
    dispmw::ExtScanRecord rec{Code::GetExtScanInfo, 0, {}, bSrcPlaneMask, {}};
    return dispmw::exchange(rec, [pbCropRatio](const dispmw::ExtScanRecord &reply) {
        for (int i = 0; i < 4; ++i)
            pbCropRatio[i] = reply.crop_ratio[i];
    });
}

int MID_DISP_SetDmixPlane(uint32_t bDispFmt, DispWindow stWin)
{
    dispmw::DmixPlaneRecord rec{Code::SetDmixPlane, bDispFmt, stWin};
    DISPMW_DEBUG("bDispFmt:=0x%x\n", bDispFmt);
    DISPMW_TRACE_WINDOW("DISP:", stWin);
    return dispmw::exchange(rec);
}

int MID_DISP_GetDmixPlane(uint32_t *pdDispFmt, DispWindow *pstWin)
{
    dispmw::DmixPlaneRecord rec{Code::GetDmixPlane, 0, {}};
    return dispmw::exchange(rec, [pdDispFmt, pstWin](const dispmw::DmixPlaneRecord &reply) {
        *pdDispFmt = reply.disp_fmt;
        *pstWin = reply.win;
    });
}

} // extern "C"
