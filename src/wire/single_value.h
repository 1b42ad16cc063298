// SPDX-License-Identifier: MIT
// Records of the single-value commands: one value set or read, or one
// action triggered, in at most 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/codes.h"
#include "wire/record.h"

namespace dispmw::wire {

// The command code alone.
struct CodeRecord {
    Code code;
};
DISPMW_RECORD_SIZE(CodeRecord, 4);

// A 32-bit value at offset 4 (set, or the answer of a query).
struct WordRecord {
    Code code;
    uint32_t value{};
};
DISPMW_RECORD_SIZE(WordRecord, 8);
DISPMW_RECORD_FIELD(WordRecord, value, 4);

// An 8-bit value in byte 4, zero in the rest.
struct ByteRecord {
    Code code;
    uint8_t value{};
    uint8_t pad[3]{};
};
DISPMW_RECORD_SIZE(ByteRecord, 8);
DISPMW_RECORD_FIELD(ByteRecord, value, 4);
DISPMW_RECORD_FIELD(ByteRecord, pad, 5);

// The three background colour components, in bytes 4 to 6.
struct BgColorRecord {
    Code code;
    uint8_t comp0{};
    uint8_t comp1{};
    uint8_t comp2{};
    uint8_t pad{};
};
DISPMW_RECORD_SIZE(BgColorRecord, 8);
DISPMW_RECORD_FIELD(BgColorRecord, comp0, 4);
DISPMW_RECORD_FIELD(BgColorRecord, comp1, 5);
DISPMW_RECORD_FIELD(BgColorRecord, comp2, 6);
DISPMW_RECORD_FIELD(BgColorRecord, pad, 7);

// A source plane's enable (set and query): the selector goes out in byte 4,
// the enable in byte 5, where the query's answer comes back.
struct PlaneEnableRecord {
    Code code;
    uint8_t plane_sel{};
    uint8_t enable{};
    uint8_t pad[2]{};
};
DISPMW_RECORD_SIZE(PlaneEnableRecord, 8);
DISPMW_RECORD_FIELD(PlaneEnableRecord, plane_sel, 4);
DISPMW_RECORD_FIELD(PlaneEnableRecord, enable, 5);
DISPMW_RECORD_FIELD(PlaneEnableRecord, pad, 6);

// The mask selection and its SD enable.
struct MaskSelRecord {
    Code code;
    uint8_t mask_sel{};
    uint8_t sd_enable{};
    uint8_t pad[2]{};
};
DISPMW_RECORD_SIZE(MaskSelRecord, 8);
DISPMW_RECORD_FIELD(MaskSelRecord, mask_sel, 4);
DISPMW_RECORD_FIELD(MaskSelRecord, sd_enable, 5);
DISPMW_RECORD_FIELD(MaskSelRecord, pad, 6);

} // namespace dispmw::wire
