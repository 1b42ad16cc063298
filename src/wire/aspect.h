// SPDX-License-Identifier: MIT
// Records of the aspect, span mode and frame rate of a display, of what the
// driver reports of a source, and of the ATG and DTG formats; and the
// ranges the driver is known to answer in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/codes.h"
#include "wire/record.h"

namespace dispmw::wire {

// Span mode of one display (set and query).
struct SpanModeRecord {
    Code code;
    uint32_t disp_id{};
    uint32_t span_mode{};
};
DISPMW_RECORD_SIZE(SpanModeRecord, 12);
DISPMW_RECORD_FIELD(SpanModeRecord, disp_id, 4);
DISPMW_RECORD_FIELD(SpanModeRecord, span_mode, 8);

inline constexpr uint32_t kHighestSpanMode = 3;

// The source's AFD byte; the rest of the reply is not read.
struct SrcAfdRecord {
    Code code;
    uint8_t afd{};
    uint8_t pad[15]{};
};
DISPMW_RECORD_SIZE(SrcAfdRecord, 20);
DISPMW_RECORD_FIELD(SrcAfdRecord, afd, 4);
DISPMW_RECORD_FIELD(SrcAfdRecord, pad, 5);

// The aspect setting: the 32-bit value first, then the two bytes.
struct DispAspectRecord {
    Code code;
    uint32_t aspect_ratio_ext{};
    uint8_t exp_mode{};
    uint8_t aspect_ratio{};
    uint8_t pad[2]{};
};
DISPMW_RECORD_SIZE(DispAspectRecord, 12);
DISPMW_RECORD_FIELD(DispAspectRecord, aspect_ratio_ext, 4);
DISPMW_RECORD_FIELD(DispAspectRecord, exp_mode, 8);
DISPMW_RECORD_FIELD(DispAspectRecord, aspect_ratio, 9);
DISPMW_RECORD_FIELD(DispAspectRecord, pad, 10);

// The two codec size values of a source.
struct CodecSizeRecord {
    Code code;
    uint32_t src_id{};
    uint32_t codec_size0{};
    uint32_t codec_size1{};
};
DISPMW_RECORD_SIZE(CodecSizeRecord, 16);
DISPMW_RECORD_FIELD(CodecSizeRecord, src_id, 4);
DISPMW_RECORD_FIELD(CodecSizeRecord, codec_size0, 8);
DISPMW_RECORD_FIELD(CodecSizeRecord, codec_size1, 12);

// The three 16-bit memory information values of a source.
struct SrcMemInfoRecord {
    Code code;
    uint32_t src_id{};
    uint16_t mem_info0{};
    uint16_t mem_info1{};
    uint16_t mem_info2{};
    uint8_t pad[2]{};
};
DISPMW_RECORD_SIZE(SrcMemInfoRecord, 16);
DISPMW_RECORD_FIELD(SrcMemInfoRecord, src_id, 4);
DISPMW_RECORD_FIELD(SrcMemInfoRecord, mem_info0, 8);
DISPMW_RECORD_FIELD(SrcMemInfoRecord, mem_info1, 10);
DISPMW_RECORD_FIELD(SrcMemInfoRecord, mem_info2, 12);
DISPMW_RECORD_FIELD(SrcMemInfoRecord, pad, 14);

// Frame rate of one display (set and query): the rate first, the display
// selector after it.
struct DispFrmRateRecord {
    Code code;
    uint32_t frm_rate{};
    uint32_t disp_id{};
};
DISPMW_RECORD_SIZE(DispFrmRateRecord, 12);
DISPMW_RECORD_FIELD(DispFrmRateRecord, frm_rate, 4);
DISPMW_RECORD_FIELD(DispFrmRateRecord, disp_id, 8);

// The ATG format.
struct AtgFormatRecord {
    Code code;
    uint32_t atg_format{};
};
DISPMW_RECORD_SIZE(AtgFormatRecord, 8);
DISPMW_RECORD_FIELD(AtgFormatRecord, atg_format, 4);

inline constexpr uint32_t kHighestAtgFormat = 4;

// The DTG format and its frame rate type.
struct DtgFormatRecord {
    Code code;
    uint32_t dtg_format{};
    uint32_t frm_rate_type{};
};
DISPMW_RECORD_SIZE(DtgFormatRecord, 12);
DISPMW_RECORD_FIELD(DtgFormatRecord, dtg_format, 4);
DISPMW_RECORD_FIELD(DtgFormatRecord, frm_rate_type, 8);

inline constexpr uint32_t kHighestDtgFormat = 4;
inline constexpr uint32_t kHighestFrmRateType = 2;

} // namespace dispmw::wire
