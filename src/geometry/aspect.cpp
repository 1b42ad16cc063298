// Aspect, span mode and frame rate of a display, what the driver reports of
// a source (AFD byte, codec size, memory information), and the ATG and DTG
// formats.
//
// The span mode and the two timing format queries hand out only the values
// the driver is known to give; anything else leaves the caller's variable as
// it was and is reported by a warning, and the query still succeeds.
#include "dispmw.h"

#include "channel/record.h"
#include "geometry/reply.h"

namespace dispmw {
namespace {

// Span mode of one display (set and query).
struct SpanModeRecord {
    Code code;
    uint32_t disp_id;
    uint32_t span_mode;
};
DISPMW_RECORD_SIZE(SpanModeRecord, 12);
DISPMW_RECORD_FIELD(SpanModeRecord, disp_id, 4);
DISPMW_RECORD_FIELD(SpanModeRecord, span_mode, 8);

inline constexpr uint32_t kHighestSpanMode = 3;

// The source's AFD byte; the rest of the reply is not read.
struct SrcAfdRecord {
    Code code;
    uint8_t afd;
    uint8_t pad[15];
};
DISPMW_RECORD_SIZE(SrcAfdRecord, 20);
DISPMW_RECORD_FIELD(SrcAfdRecord, afd, 4);
DISPMW_RECORD_FIELD(SrcAfdRecord, pad, 5);

// The aspect setting: the 32-bit value first, then the two bytes.
struct DispAspectRecord {
    Code code;
    uint32_t aspect_ratio_ext;
    uint8_t exp_mode;
    uint8_t aspect_ratio;
    uint8_t pad[2];
};
DISPMW_RECORD_SIZE(DispAspectRecord, 12);
DISPMW_RECORD_FIELD(DispAspectRecord, aspect_ratio_ext, 4);
DISPMW_RECORD_FIELD(DispAspectRecord, exp_mode, 8);
DISPMW_RECORD_FIELD(DispAspectRecord, aspect_ratio, 9);
DISPMW_RECORD_FIELD(DispAspectRecord, pad, 10);

// The two codec size values of a source.
struct CodecSizeRecord {
    Code code;
    uint32_t src_id;
    uint32_t codec_size[2];
};
DISPMW_RECORD_SIZE(CodecSizeRecord, 16);
DISPMW_RECORD_FIELD(CodecSizeRecord, src_id, 4);
DISPMW_RECORD_FIELD(CodecSizeRecord, codec_size, 8);

// The three 16-bit memory information values of a source.
struct SrcMemInfoRecord {
    Code code;
    uint32_t src_id;
    uint16_t mem_info[3];
    uint8_t pad[2];
};
DISPMW_RECORD_SIZE(SrcMemInfoRecord, 16);
DISPMW_RECORD_FIELD(SrcMemInfoRecord, src_id, 4);
DISPMW_RECORD_FIELD(SrcMemInfoRecord, mem_info, 8);
DISPMW_RECORD_FIELD(SrcMemInfoRecord, pad, 14);

// Frame rate of one display (set and query): the rate first, the display
// selector after it.
struct DispFrmRateRecord {
    Code code;
    uint32_t frm_rate;
    uint32_t disp_id;
};
DISPMW_RECORD_SIZE(DispFrmRateRecord, 12);
DISPMW_RECORD_FIELD(DispFrmRateRecord, frm_rate, 4);
DISPMW_RECORD_FIELD(DispFrmRateRecord, disp_id, 8);

// The ATG format.
struct AtgFormatRecord {
    Code code;
    uint32_t atg_format;
};
DISPMW_RECORD_SIZE(AtgFormatRecord, 8);
DISPMW_RECORD_FIELD(AtgFormatRecord, atg_format, 4);

inline constexpr uint32_t kHighestAtgFormat = 4;

// The DTG format and its frame rate type.
struct DtgFormatRecord {
    Code code;
    uint32_t dtg_format;
    uint32_t frm_rate_type;
};
DISPMW_RECORD_SIZE(DtgFormatRecord, 12);
DISPMW_RECORD_FIELD(DtgFormatRecord, dtg_format, 4);
DISPMW_RECORD_FIELD(DtgFormatRecord, frm_rate_type, 8);

inline constexpr uint32_t kHighestDtgFormat = 4;
inline constexpr uint32_t kHighestFrmRateType = 2;

} // namespace
} // namespace dispmw

using dispmw::Code;

extern "C" {

int MID_DISP_SetDispSpanMode(uint32_t dDispId, uint32_t dSpanMode)
{
    dispmw::SpanModeRecord rec{Code::SetDispSpanMode, dDispId, dSpanMode};
    DISPMW_DEBUG("Set span mode:=%d\n", static_cast<int>(dSpanMode));
    return dispmw::exchange(rec);
}

int MID_DISP_GetDispSpanMode(uint32_t dDispId, uint32_t *pdSpanMode)
{
    dispmw::SpanModeRecord rec{Code::GetDispSpanMode, dDispId, 0};
    return dispmw::exchange(rec, [pdSpanMode](const dispmw::SpanModeRecord &reply) {
        dispmw::store_if_known(pdSpanMode, reply.span_mode, dispmw::kHighestSpanMode,
                               [] { DISPMW_WARN("unknown span mode\n"); });
    });
}

int MID_DISP_GetSrcAfd(uint8_t *pbAfd)
{
    dispmw::SrcAfdRecord rec{Code::GetSrcAfd, 0, {}};
    return dispmw::exchange(rec, [pbAfd](const dispmw::SrcAfdRecord &reply) { *pbAfd = reply.afd; });
}

int MID_DISP_SetDispAspect(uint8_t bExpMode, uint8_t bAspectRatio, uint32_t dAspectRatioExt)
{
    dispmw::DispAspectRecord rec{Code::SetDispAspect, dAspectRatioExt, bExpMode, bAspectRatio, {}};
    DISPMW_DEBUG("bExpMode=0x%x\n", bExpMode);
    DISPMW_DEBUG("bAspectRatio=0x%x\n", bAspectRatio);
    DISPMW_DEBUG("dAspectRatioExt=0x%x\n", dAspectRatioExt);
    return dispmw::exchange(rec);
}

int MID_DISP_GetDispAspect(uint8_t *pbExpMode, uint8_t *pbAspectRatio, uint32_t *pdAspectRatioExt)
{
    dispmw::DispAspectRecord rec{Code::GetDispAspect, 0, 0, 0, {}};
    return dispmw::exchange(rec, [=](const dispmw::DispAspectRecord &reply) {
        *pbExpMode = reply.exp_mode;
        *pbAspectRatio = reply.aspect_ratio;
        *pdAspectRatioExt = reply.aspect_ratio_ext;
    });
}

int MID_DISP_GetCodecSize(uint32_t dSrcId, uint32_t *pdCodecSize0, uint32_t *pdCodecSize1)
{
    dispmw::CodecSizeRecord rec{Code::GetCodecSize, dSrcId, {}};
    return dispmw::exchange(rec, [=](const dispmw::CodecSizeRecord &reply) {
        *pdCodecSize0 = reply.codec_size[0];
        *pdCodecSize1 = reply.codec_size[1];
    });
}

int MID_DISP_GetSrcMemInfoEx(uint32_t dSrcId, uint16_t *pwMemInfo0, uint16_t *pwMemInfo1, uint16_t *pwMemInfo2)
{
    dispmw::SrcMemInfoRecord rec{Code::GetSrcMemInfoEx, dSrcId, {}, {}};
    return dispmw::exchange(rec, [=](const dispmw::SrcMemInfoRecord &reply) {
        *pwMemInfo0 = reply.mem_info[0];
        *pwMemInfo1 = reply.mem_info[1];
        *pwMemInfo2 = reply.mem_info[2];
    });
}

int MID_DISP_GetSrcMemInfo(uint16_t *pwMemInfo0, uint16_t *pwMemInfo1, uint16_t *pwMemInfo2)
{
    return MID_DISP_GetSrcMemInfoEx(0, pwMemInfo0, pwMemInfo1, pwMemInfo2);
}

int MID_DISP_SetDispFrmRate(uint32_t dFrmRate, uint32_t dDispId)
{
    dispmw::DispFrmRateRecord rec{Code::SetDispFrmRate, dFrmRate, dDispId};
    DISPMW_DEBUG("dFrmRate=0x%x\n", dFrmRate);
    return dispmw::exchange(rec);
}

int MID_DISP_GetDispFrmRate(uint32_t *pdFrmRate, uint32_t dDispId)
{
    dispmw::DispFrmRateRecord rec{Code::GetDispFrmRate, 0, dDispId};
    return dispmw::exchange(rec, [pdFrmRate](const dispmw::DispFrmRateRecord &reply) { *pdFrmRate = reply.frm_rate; });
}

int MID_DISP_GetATGFormat(uint32_t *pdATGFormat)
{
    dispmw::AtgFormatRecord rec{Code::GetATGFormat, 0};
    return dispmw::exchange(rec, [pdATGFormat](const dispmw::AtgFormatRecord &reply) {
        dispmw::store_if_known(pdATGFormat, reply.atg_format, dispmw::kHighestAtgFormat,
                               [] { DISPMW_WARN("unknown ATG format\n"); });
    });
}

int MID_DISP_GetDTGFormat(uint32_t *pdDTGFormat, uint32_t *pdFrmRateType)
{
    // The two values are tested each on its own: a stray format does not
    // keep a good frame rate type from the caller.
    dispmw::DtgFormatRecord rec{Code::GetDTGFormat, 0, 0};
    return dispmw::exchange(rec, [pdDTGFormat, pdFrmRateType](const dispmw::DtgFormatRecord &reply) {
        dispmw::store_if_known(pdDTGFormat, reply.dtg_format, dispmw::kHighestDtgFormat,
                               [] { DISPMW_WARN("unknown DTG format\n"); });
        dispmw::store_if_known(pdFrmRateType, reply.frm_rate_type, dispmw::kHighestFrmRateType,
                               [] { DISPMW_WARN("unknown frame rate type\n"); });
    });
}

} // extern "C"
