// SPDX-License-Identifier: MIT
// Colour and luma adjustments of the display path: hue, saturation,
// contrast and brightness per display, luma per VPP and per OSD plane, and
// the video colour adjustment record.
//
// The setters trace their arguments before sending.  The queries trace
// nothing before sending; once the driver has answered, they store the reply
// in the caller's outputs and then trace the values received, so a failed
// query leaves no trace but the error line.
#include "dispmw.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "channel/exchange.h"
#include "channel/log.h"
#include "wire/picture.h"

namespace dispmw {
namespace {

using namespace wire;

int set_byte(Code code, uint8_t value, uint32_t dId) noexcept
{
    SelectedByteRecord rec{.code = code, .value = value, .disp_id = dId};
    return send(rec);
}

// The reply byte 4 goes to the caller; bytes 5 to 7 are not read.
bool get_byte(Code code, uint8_t *out, uint32_t dId) noexcept
{
    SelectedByteRecord rec{.code = code, .disp_id = dId};
    if (!exchange(rec))
        return false;
    *out = rec.value;
    return true;
}

int set_luma(Code code, uint32_t planeId, uint32_t brightness, uint32_t contrast) noexcept
{
    LumaRecord rec{.code = code, .plane_id = planeId, .brightness = brightness, .contrast = contrast};
    return send(rec);
}

// Brightness is stored first, then contrast; the contrast as received is
// handed back for the trace.
bool get_luma(Code code, uint32_t planeId, uint32_t *pdBrightness, uint32_t *pdContrast, uint32_t *contrast) noexcept
{
    LumaRecord rec{.code = code, .plane_id = planeId};
    if (!exchange(rec))
        return false;
    *pdBrightness = rec.brightness;
    *pdContrast = rec.contrast;
    *contrast = rec.contrast;
    return true;
}

} // namespace
} // namespace dispmw

using namespace dispmw::wire;
using dispmw::exchange;
using dispmw::send;

extern "C" {

int MID_DISP_SetHue(uint32_t hue, uint32_t dId)
{
    SelectedWordRecord rec{.code = Code::SetHue, .value = hue, .disp_id = dId};
    DISPMW_DEBUG("Set hue=0x%x\n", hue);
    return send(rec);
}

int MID_DISP_GetHue(uint32_t *pdHue, uint32_t dId)
{
    SelectedWordRecord rec{.code = Code::GetHue, .disp_id = dId};
    if (!exchange(rec))
        return 1;
    *pdHue = rec.value;
    DISPMW_DEBUG("Get hue=0x%x\n", rec.value);
    return 0;
}

int MID_DISP_SetSaturation(double saturation, uint32_t dId)
{
    SaturationRecord rec{
        .code = Code::SetSaturation, .saturation = std::bit_cast<uint64_t>(saturation), .disp_id = dId};
    DISPMW_DEBUG("Saturation:%f\n", saturation);
    return send(rec);
}

int MID_DISP_GetSaturation(double *pSaturation, uint32_t dId)
{
    SaturationRecord rec{.code = Code::GetSaturation, .disp_id = dId};
    if (!exchange(rec))
        return 1;
    // The eight bytes as the driver wrote them, whatever double they hold.
    std::memcpy(pSaturation, &rec.saturation, sizeof(double));
    DISPMW_DEBUG("Saturation:%lf\n", std::bit_cast<double>(rec.saturation));
    return 0;
}

int MID_DISP_SetContrast(uint8_t contrast, uint32_t dId)
{
    DISPMW_DEBUG("Contrast = 0x%x\n", contrast);
    return dispmw::set_byte(Code::SetContrast, contrast, dId);
}

int MID_DISP_GetContrast(uint8_t *pbContrast, uint32_t dId)
{
    if (!dispmw::get_byte(Code::GetContrast, pbContrast, dId))
        return 1;
    DISPMW_DEBUG("Contrast = 0x%x\n", *pbContrast);
    return 0;
}

int MID_DISP_SetBrightness(uint8_t brightness, uint32_t dId)
{
    DISPMW_DEBUG("Brightness = 0x%x\n", brightness);
    return dispmw::set_byte(Code::SetBrightness, brightness, dId);
}

int MID_DISP_GetBrightness(uint8_t *pbBrightness, uint32_t dId)
{
    if (!dispmw::get_byte(Code::GetBrightness, pbBrightness, dId))
        return 1;
    DISPMW_DEBUG("Brightness = 0x%x\n", *pbBrightness);
    return 0;
}

int MID_DISP_Set_Video_Luma(uint32_t dVppId, uint32_t brightness, uint32_t contrast)
{
    DISPMW_DEBUG("Set VPP%d, brightness=%d, contrast=%d\n", static_cast<int>(dVppId), static_cast<int>(brightness),
                 static_cast<int>(contrast));
    return dispmw::set_luma(Code::Set_Video_Luma, dVppId, brightness, contrast);
}

// The luma queries trace the brightness as read back from the caller's
// storage after both stores (so if the caller passes one variable for both,
// it shows what that variable holds) and the contrast as received.
int MID_DISP_Get_Video_Luma(uint32_t dVppId, uint32_t *pdBrightness, uint32_t *pdContrast)
{
    uint32_t contrast;
    if (!dispmw::get_luma(Code::Get_Video_Luma, dVppId, pdBrightness, pdContrast, &contrast))
        return 1;
    DISPMW_DEBUG("Get VPP%d, brightness=%d, contrast=%d\n", static_cast<int>(dVppId), static_cast<int>(*pdBrightness),
                 static_cast<int>(contrast));
    return 0;
}

int MID_DISP_Set_Osd_Luma(uint32_t dOsdId, uint32_t brightness, uint32_t contrast)
{
    DISPMW_DEBUG("Set OSD%d, brightness=%d, contrast=%d\n", static_cast<int>(dOsdId), static_cast<int>(brightness),
                 static_cast<int>(contrast));
    return dispmw::set_luma(Code::Set_Osd_Luma, dOsdId, brightness, contrast);
}

int MID_DISP_Get_Osd_Luma(uint32_t dOsdId, uint32_t *pdBrightness, uint32_t *pdContrast)
{
    uint32_t contrast;
    if (!dispmw::get_luma(Code::Get_Osd_Luma, dOsdId, pdBrightness, pdContrast, &contrast))
        return 1;
    DISPMW_DEBUG("Get OSD%d, brightness=%d, contrast=%d\n", static_cast<int>(dOsdId), static_cast<int>(*pdBrightness),
                 static_cast<int>(contrast));
    return 0;
}

int MID_DISP_Set_Video_FCA(uint32_t dVideoId, const VideoFca *pstFca)
{
    FcaRecord rec{.code = Code::Set_Video_FCA, .video_id = dVideoId};
    std::memcpy(&rec.fca, pstFca, sizeof(VideoFca));
    DISPMW_DEBUG("Set video ID=%d\n", static_cast<int>(dVideoId));
    DISPMW_DEBUG("Set hue=%d\n", rec.fca.hue);
    DISPMW_DEBUG("Set satsin=0x%x\n", rec.fca.satsin);
    DISPMW_DEBUG("Set satcos=0x%x\n", rec.fca.satcos);
    DISPMW_DEBUG("Set saturation=%d\n", rec.fca.saturation);
    return send(rec);
}

int MID_DISP_Get_Video_FCA(uint32_t dVideoId, VideoFca *pstFca)
{
    FcaRecord rec{.code = Code::Get_Video_FCA, .video_id = dVideoId};
    if (!exchange(rec))
        return 1;
    // All ten bytes, the reserved ones included; reply bytes 18 and 19 are
    // not read.
    std::memcpy(pstFca, &rec.fca, sizeof(VideoFca));
    DISPMW_DEBUG("Get video ID=%d\n", static_cast<int>(dVideoId));
    DISPMW_DEBUG("Get hue=%d\n", pstFca->hue);
    DISPMW_DEBUG("Get satsin=0x%x\n", pstFca->satsin);
    DISPMW_DEBUG("Get satcos=0x%x\n", pstFca->satcos);
    DISPMW_DEBUG("Get saturation=%d\n", pstFca->saturation);
    return 0;
}

} // extern "C"
