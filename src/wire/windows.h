// SPDX-License-Identifier: MIT
// Records of the source and display windows, the ExtScan crop settings and
// the Dmix plane.  A window takes 16 bytes of a record, its four fields in
// declaration order, so a DispWindow member has the wire layout as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dispmw.h"
#include "wire/codes.h"
#include "wire/record.h"

namespace dispmw::wire {

// Source window of the planes in the mask (set and query).
struct SrcWinRecord {
    Code code;
    DispWindow win{};
    uint8_t plane_mask{};
    uint8_t pad[3]{};
};
DISPMW_RECORD_SIZE(SrcWinRecord, 24);
DISPMW_RECORD_FIELD(SrcWinRecord, win, 4);
DISPMW_RECORD_FIELD(SrcWinRecord, plane_mask, 20);
DISPMW_RECORD_FIELD(SrcWinRecord, pad, 21);

// Display window of the planes in the mask on one display (set and query).
struct DispWinRecord {
    Code code;
    uint32_t disp_id{};
    DispWindow win{};
    uint8_t plane_mask{};
    uint8_t pad[3]{};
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
    DispWindow src_win{};
    uint32_t disp_id{};
    DispWindow disp_win{};
    uint8_t plane_mask{};
    uint8_t pad[3]{};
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
    uint32_t ext_scan_ctrl{};
    uint8_t crop_ratio[4]{};
    uint8_t plane_mask{};
    uint8_t pad[3]{};
};
DISPMW_RECORD_SIZE(ExtScanRecord, 16);
DISPMW_RECORD_FIELD(ExtScanRecord, ext_scan_ctrl, 4);
DISPMW_RECORD_FIELD(ExtScanRecord, crop_ratio, 8);
DISPMW_RECORD_FIELD(ExtScanRecord, plane_mask, 12);
DISPMW_RECORD_FIELD(ExtScanRecord, pad, 13);

// Display format and window of the Dmix plane (set and query).
struct DmixPlaneRecord {
    Code code;
    uint32_t disp_fmt{};
    DispWindow win{};
};
DISPMW_RECORD_SIZE(DmixPlaneRecord, 24);
DISPMW_RECORD_FIELD(DmixPlaneRecord, disp_fmt, 4);
DISPMW_RECORD_FIELD(DmixPlaneRecord, win, 8);

} // namespace dispmw::wire
