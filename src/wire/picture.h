// SPDX-License-Identifier: MIT
// Records of the colour and luma adjustments: hue, saturation, contrast and
// brightness per display, luma per VPP and per OSD plane, and the video
// colour adjustment record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "dispmw.h"
#include "wire/codes.h"
#include "wire/record.h"

namespace dispmw::wire {

// A 32-bit value at offset 4 and the display selector at offset 8 (hue).
struct SelectedWordRecord {
    Code code;
    uint32_t value{};
    uint32_t disp_id{};
};
DISPMW_RECORD_SIZE(SelectedWordRecord, 12);
DISPMW_RECORD_FIELD(SelectedWordRecord, value, 4);
DISPMW_RECORD_FIELD(SelectedWordRecord, disp_id, 8);

// An 8-bit value in byte 4, three zero bytes, the display selector at 8
// (contrast, brightness).
struct SelectedByteRecord {
    Code code;
    uint8_t value{};
    uint8_t pad[3]{};
    uint32_t disp_id{};
};
DISPMW_RECORD_SIZE(SelectedByteRecord, 12);
DISPMW_RECORD_FIELD(SelectedByteRecord, value, 4);
DISPMW_RECORD_FIELD(SelectedByteRecord, pad, 5);
DISPMW_RECORD_FIELD(SelectedByteRecord, disp_id, 8);

// The saturation travels as a binary64 double on an 8-byte boundary, as a
// plain structure {code; double; id;} lays it out on the target.  It is
// carried here as its bit pattern, so the record keeps its alignment and
// stays a record whose every byte is a member.
struct SaturationRecord {
    Code code;
    uint8_t pad0[4]{};
    alignas(8) uint64_t saturation{};
    uint32_t disp_id{};
    uint8_t pad1[4]{};
};
DISPMW_RECORD_SIZE(SaturationRecord, 24);
DISPMW_RECORD_FIELD(SaturationRecord, pad0, 4);
DISPMW_RECORD_FIELD(SaturationRecord, saturation, 8);
DISPMW_RECORD_FIELD(SaturationRecord, disp_id, 16);
DISPMW_RECORD_FIELD(SaturationRecord, pad1, 20);
static_assert(alignof(SaturationRecord) == 8, "the saturation record is 8-byte aligned");
static_assert(sizeof(double) == sizeof(uint64_t) && std::numeric_limits<double>::is_iec559,
              "the saturation is an IEEE 754 binary64 double");

// Luma of one VPP or OSD plane: the plane, then brightness and contrast.
struct LumaRecord {
    Code code;
    uint32_t plane_id{};
    uint32_t brightness{};
    uint32_t contrast{};
};
DISPMW_RECORD_SIZE(LumaRecord, 16);
DISPMW_RECORD_FIELD(LumaRecord, plane_id, 4);
DISPMW_RECORD_FIELD(LumaRecord, brightness, 8);
DISPMW_RECORD_FIELD(LumaRecord, contrast, 12);

// The video colour adjustment: the caller's ten bytes at offset 8, as they
// are, reserved fields included; two zero bytes after them.
struct FcaRecord {
    Code code;
    uint32_t video_id{};
    VideoFca fca{};
    uint8_t pad[2]{};
};
DISPMW_RECORD_SIZE(FcaRecord, 20);
DISPMW_RECORD_FIELD(FcaRecord, video_id, 4);
DISPMW_RECORD_FIELD(FcaRecord, fca, 8);
DISPMW_RECORD_FIELD(FcaRecord, pad, 18);
static_assert(offsetof(VideoFca, hue) == 0 && offsetof(VideoFca, satsin) == 2 && offsetof(VideoFca, satcos) == 4 &&
                  offsetof(VideoFca, bReserved) == 6 && offsetof(VideoFca, saturation) == 7 &&
                  offsetof(VideoFca, wReserved) == 8,
              "VideoFca's fields follow each other without gaps");

} // namespace dispmw::wire
