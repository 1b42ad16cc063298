// SPDX-License-Identifier: MIT
// Records of OSD scaling, display instances, the routing of video sources
// to displays, display modes and output ratios.  A query's record is its
// setter's: the keys go out where the setter puts them, and the answer
// comes back where the setter puts the value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/codes.h"
#include "wire/record.h"

namespace dispmw::wire {

// The OSD scaling switch-on: the window, a word the driver gets as zero,
// then the scaling rectangle as four 16-bit values.
struct OsdScalingRecord {
    Code code;
    uint32_t window{};
    uint32_t zero{};
    uint16_t start_x{};
    uint16_t start_y{};
    uint16_t res_w{};
    uint16_t res_h{};
};
DISPMW_RECORD_SIZE(OsdScalingRecord, 20);
DISPMW_RECORD_FIELD(OsdScalingRecord, window, 4);
DISPMW_RECORD_FIELD(OsdScalingRecord, zero, 8);
DISPMW_RECORD_FIELD(OsdScalingRecord, start_x, 12);
DISPMW_RECORD_FIELD(OsdScalingRecord, start_y, 14);
DISPMW_RECORD_FIELD(OsdScalingRecord, res_w, 16);
DISPMW_RECORD_FIELD(OsdScalingRecord, res_h, 18);

// The OSD scaling switch-off: the window alone.
struct OsdWindowRecord {
    Code code;
    uint32_t window{};
};
DISPMW_RECORD_SIZE(OsdWindowRecord, 8);
DISPMW_RECORD_FIELD(OsdWindowRecord, window, 4);

// A scaling update of one display instance.
struct UpdateScalingRecord {
    Code code;
    uint32_t inst_id{};
    uint32_t scaling_param{};
};
DISPMW_RECORD_SIZE(UpdateScalingRecord, 12);
DISPMW_RECORD_FIELD(UpdateScalingRecord, inst_id, 4);
DISPMW_RECORD_FIELD(UpdateScalingRecord, scaling_param, 8);

// A display instance and its enable byte (set and query).
struct DispEnableRecord {
    Code code;
    uint32_t inst_id{};
    uint8_t enable{};
    uint8_t pad[3]{};
};
DISPMW_RECORD_SIZE(DispEnableRecord, 12);
DISPMW_RECORD_FIELD(DispEnableRecord, inst_id, 4);
DISPMW_RECORD_FIELD(DispEnableRecord, enable, 8);
DISPMW_RECORD_FIELD(DispEnableRecord, pad, 9);

// The direct buffer flip: three values, then the first four bytes of the
// caller's block in their order in memory.
struct DirectFlipRecord {
    Code code;
    uint32_t flip_param0{};
    uint32_t flip_param1{};
    uint32_t flip_param2{};
    uint8_t flip_data[4]{};
};
DISPMW_RECORD_SIZE(DirectFlipRecord, 20);
DISPMW_RECORD_FIELD(DirectFlipRecord, flip_param0, 4);
DISPMW_RECORD_FIELD(DirectFlipRecord, flip_param1, 8);
DISPMW_RECORD_FIELD(DirectFlipRecord, flip_param2, 12);
DISPMW_RECORD_FIELD(DirectFlipRecord, flip_data, 16);

// The active plane of a display (query only).
struct ActivePlaneRecord {
    Code code;
    uint32_t disp_id{};
    uint32_t active_plane{};
};
DISPMW_RECORD_SIZE(ActivePlaneRecord, 12);
DISPMW_RECORD_FIELD(ActivePlaneRecord, disp_id, 4);
DISPMW_RECORD_FIELD(ActivePlaneRecord, active_plane, 8);

// The video source routed to a display (set and query): the source comes
// first, ahead of the display it is routed to.
struct VideoSrcToDispRecord {
    Code code;
    uint32_t video_src{};
    uint32_t disp_id{};
};
DISPMW_RECORD_SIZE(VideoSrcToDispRecord, 12);
DISPMW_RECORD_FIELD(VideoSrcToDispRecord, video_src, 4);
DISPMW_RECORD_FIELD(VideoSrcToDispRecord, disp_id, 8);

// The same routing with a ratio.
struct VideoSrcToDispRatioRecord {
    Code code;
    uint32_t video_src{};
    uint32_t disp_id{};
    uint32_t ratio{};
};
DISPMW_RECORD_SIZE(VideoSrcToDispRatioRecord, 16);
DISPMW_RECORD_FIELD(VideoSrcToDispRatioRecord, video_src, 4);
DISPMW_RECORD_FIELD(VideoSrcToDispRatioRecord, disp_id, 8);
DISPMW_RECORD_FIELD(VideoSrcToDispRatioRecord, ratio, 12);

// A dump of the VPP buffer, its two parameters.
struct DumpVppBufRecord {
    Code code;
    uint32_t dump_param0{};
    uint32_t dump_param1{};
};
DISPMW_RECORD_SIZE(DumpVppBufRecord, 12);
DISPMW_RECORD_FIELD(DumpVppBufRecord, dump_param0, 4);
DISPMW_RECORD_FIELD(DumpVppBufRecord, dump_param1, 8);

// The display mode background colour of one display (set and query).
struct DisplayModeBgcRecord {
    Code code;
    uint32_t disp_id{};
    uint32_t bgc0{};
    uint32_t bgc1{};
    uint32_t bgc2{};
};
DISPMW_RECORD_SIZE(DisplayModeBgcRecord, 20);
DISPMW_RECORD_FIELD(DisplayModeBgcRecord, disp_id, 4);
DISPMW_RECORD_FIELD(DisplayModeBgcRecord, bgc0, 8);
DISPMW_RECORD_FIELD(DisplayModeBgcRecord, bgc1, 12);
DISPMW_RECORD_FIELD(DisplayModeBgcRecord, bgc2, 16);

// The display mode of one display (set and query).
struct DisplayModeRecord {
    Code code;
    uint32_t disp_id{};
    uint32_t display_mode{};
};
DISPMW_RECORD_SIZE(DisplayModeRecord, 12);
DISPMW_RECORD_FIELD(DisplayModeRecord, disp_id, 4);
DISPMW_RECORD_FIELD(DisplayModeRecord, display_mode, 8);

// The output ratio mode of one display (set and query): the mode sits
// between the two keys.
struct DispOutputRatioRecord {
    Code code;
    uint32_t id{};
    uint32_t ratio_mode{};
    uint32_t ratio_param{};
};
DISPMW_RECORD_SIZE(DispOutputRatioRecord, 16);
DISPMW_RECORD_FIELD(DispOutputRatioRecord, id, 4);
DISPMW_RECORD_FIELD(DispOutputRatioRecord, ratio_mode, 8);
DISPMW_RECORD_FIELD(DispOutputRatioRecord, ratio_param, 12);

} // namespace dispmw::wire
