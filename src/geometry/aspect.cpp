// SPDX-License-Identifier: MIT
// Aspect, span mode and frame rate of a display, what the driver reports of
// a source (AFD byte, codec size, memory information), and the ATG and DTG
// formats.
//
// The span mode and the two timing format queries hand out only the values
// the driver is known to give; anything else leaves the caller's variable as
// it was and is reported by a warning, and the query still succeeds.
#include "dispmw.h"

#include <cstdint>

#include "channel/exchange.h"
#include "channel/log.h"
#include "geometry/reply.h"
#include "wire/aspect.h"

using namespace dispmw::wire;
using dispmw::exchange;
using dispmw::send;
using dispmw::store_if_known;

extern "C" {

int MID_DISP_SetDispSpanMode(uint32_t dDispId, uint32_t dSpanMode)
{
    SpanModeRecord rec{.code = Code::SetDispSpanMode, .disp_id = dDispId, .span_mode = dSpanMode};
    DISPMW_DEBUG("Set span mode:=%d\n", static_cast<int>(dSpanMode));
    return send(rec);
}

int MID_DISP_GetDispSpanMode(uint32_t dDispId, uint32_t *pdSpanMode)
{
    SpanModeRecord rec{.code = Code::GetDispSpanMode, .disp_id = dDispId};
    if (!exchange(rec))
        return 1;
    store_if_known(pdSpanMode, rec.span_mode, kHighestSpanMode, [] { DISPMW_WARN("unknown span mode\n"); });
    return 0;
}

int MID_DISP_GetSrcAfd(uint8_t *pbAfd)
{
    SrcAfdRecord rec{.code = Code::GetSrcAfd};
    if (!exchange(rec))
        return 1;
    *pbAfd = rec.afd;
    return 0;
}

int MID_DISP_SetDispAspect(uint8_t bExpMode, uint8_t bAspectRatio, uint32_t dAspectRatioExt)
{
    DispAspectRecord rec{.code = Code::SetDispAspect,
                         .aspect_ratio_ext = dAspectRatioExt,
                         .exp_mode = bExpMode,
                         .aspect_ratio = bAspectRatio};
    DISPMW_DEBUG("bExpMode=0x%x\n", bExpMode);
    DISPMW_DEBUG("bAspectRatio=0x%x\n", bAspectRatio);
    DISPMW_DEBUG("dAspectRatioExt=0x%x\n", dAspectRatioExt);
    return send(rec);
}

int MID_DISP_GetDispAspect(uint8_t *pbExpMode, uint8_t *pbAspectRatio, uint32_t *pdAspectRatioExt)
{
    DispAspectRecord rec{.code = Code::GetDispAspect};
    if (!exchange(rec))
        return 1;
    *pbExpMode = rec.exp_mode;
    *pbAspectRatio = rec.aspect_ratio;
    *pdAspectRatioExt = rec.aspect_ratio_ext;
    return 0;
}

int MID_DISP_GetCodecSize(uint32_t dSrcId, uint32_t *pdCodecSize0, uint32_t *pdCodecSize1)
{
    CodecSizeRecord rec{.code = Code::GetCodecSize, .src_id = dSrcId};
    if (!exchange(rec))
        return 1;
    *pdCodecSize0 = rec.codec_size0;
    *pdCodecSize1 = rec.codec_size1;
    return 0;
}

int MID_DISP_GetSrcMemInfoEx(uint32_t dSrcId, uint16_t *pwMemInfo0, uint16_t *pwMemInfo1, uint16_t *pwMemInfo2)
{
    SrcMemInfoRecord rec{.code = Code::GetSrcMemInfoEx, .src_id = dSrcId};
    if (!exchange(rec))
        return 1;
    *pwMemInfo0 = rec.mem_info0;
    *pwMemInfo1 = rec.mem_info1;
    *pwMemInfo2 = rec.mem_info2;
    return 0;
}

int MID_DISP_GetSrcMemInfo(uint16_t *pwMemInfo0, uint16_t *pwMemInfo1, uint16_t *pwMemInfo2)
{
    return MID_DISP_GetSrcMemInfoEx(0, pwMemInfo0, pwMemInfo1, pwMemInfo2);
}

int MID_DISP_SetDispFrmRate(uint32_t dFrmRate, uint32_t dDispId)
{
    DispFrmRateRecord rec{.code = Code::SetDispFrmRate, .frm_rate = dFrmRate, .disp_id = dDispId};
    DISPMW_DEBUG("dFrmRate=0x%x\n", dFrmRate);
    return send(rec);
}

int MID_DISP_GetDispFrmRate(uint32_t *pdFrmRate, uint32_t dDispId)
{
    DispFrmRateRecord rec{.code = Code::GetDispFrmRate, .disp_id = dDispId};
    if (!exchange(rec))
        return 1;
    *pdFrmRate = rec.frm_rate;
    return 0;
}

int MID_DISP_GetATGFormat(uint32_t *pdATGFormat)
{
    AtgFormatRecord rec{.code = Code::GetATGFormat};
    if (!exchange(rec))
        return 1;
    store_if_known(pdATGFormat, rec.atg_format, kHighestAtgFormat, [] { DISPMW_WARN("unknown ATG format\n"); });
    return 0;
}

int MID_DISP_GetDTGFormat(uint32_t *pdDTGFormat, uint32_t *pdFrmRateType)
{
    // The two values are tested each on its own: a stray format does not
    // keep a good frame rate type from the caller.
    DtgFormatRecord rec{.code = Code::GetDTGFormat};
    if (!exchange(rec))
        return 1;
    store_if_known(pdDTGFormat, rec.dtg_format, kHighestDtgFormat, [] { DISPMW_WARN("unknown DTG format\n"); });
    store_if_known(pdFrmRateType, rec.frm_rate_type, kHighestFrmRateType,
                   [] { DISPMW_WARN("unknown frame rate type\n"); });
    return 0;
}

} // extern "C"
