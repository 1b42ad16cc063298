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
#include <cstring>
#include <limits>

#include "channel/record.h"

namespace dispmw {
namespace {

// A 32-bit value at offset 4 and the display selector at offset 8.
struct SelectedWordRecord {
    Code code;
    uint32_t value;
    uint32_t dId;
};
DISPMW_RECORD_SIZE(SelectedWordRecord, 12);
DISPMW_RECORD_FIELD(SelectedWordRecord, value, 4);
DISPMW_RECORD_FIELD(SelectedWordRecord, dId, 8);

// An 8-bit value in byte 4, three zero bytes, the display selector at 8.
struct SelectedByteRecord {
    Code code;
    uint8_t value;
    uint8_t pad[3];
    uint32_t dId;
};
DISPMW_RECORD_SIZE(SelectedByteRecord, 12);
DISPMW_RECORD_FIELD(SelectedByteRecord, value, 4);
DISPMW_RECORD_FIELD(SelectedByteRecord, pad, 5);
DISPMW_RECORD_FIELD(SelectedByteRecord, dId, 8);

// The saturation travels as a binary64 double on an 8-byte boundary, as a
// plain structure {code; double; id;} lays it out on the target.  It is
// carried here as its bit pattern, so the record keeps its alignment and
// stays a record whose every byte is a member.
struct SaturationRecord {
    Code code;
    uint8_t pad0[4];
    alignas(8) uint64_t saturation;
    uint32_t dId;
    uint8_t pad1[4];
};
DISPMW_RECORD_SIZE(SaturationRecord, 24);
DISPMW_RECORD_FIELD(SaturationRecord, pad0, 4);
DISPMW_RECORD_FIELD(SaturationRecord, saturation, 8);
DISPMW_RECORD_FIELD(SaturationRecord, dId, 16);
DISPMW_RECORD_FIELD(SaturationRecord, pad1, 20);
static_assert(alignof(SaturationRecord) == 8, "the saturation record is 8-byte aligned");
static_assert(sizeof(double) == sizeof(uint64_t) && std::numeric_limits<double>::is_iec559,
              "the saturation is an IEEE 754 binary64 double");

// Luma of one VPP or OSD plane: the plane, then brightness and contrast.
struct LumaRecord {
    Code code;
    uint32_t planeId;
    uint32_t brightness;
    uint32_t contrast;
};
DISPMW_RECORD_SIZE(LumaRecord, 16);
DISPMW_RECORD_FIELD(LumaRecord, planeId, 4);
DISPMW_RECORD_FIELD(LumaRecord, brightness, 8);
DISPMW_RECORD_FIELD(LumaRecord, contrast, 12);

// The video colour adjustment: the caller's ten bytes at offset 8, as they
// are, reserved fields included; two zero bytes after them.
struct FcaRecord {
    Code code;
    uint32_t dVideoId;
    VideoFca fca;
    uint8_t pad[2];
};
DISPMW_RECORD_SIZE(FcaRecord, 20);
DISPMW_RECORD_FIELD(FcaRecord, dVideoId, 4);
DISPMW_RECORD_FIELD(FcaRecord, fca, 8);
DISPMW_RECORD_FIELD(FcaRecord, pad, 18);
static_assert(offsetof(VideoFca, hue) == 0 && offsetof(VideoFca, satsin) == 2 && offsetof(VideoFca, satcos) == 4 &&
                  offsetof(VideoFca, bReserved) == 6 && offsetof(VideoFca, saturation) == 7 &&
                  offsetof(VideoFca, wReserved) == 8,
              "VideoFca's fields follow each other without gaps");

int set_byte(Code code, uint8_t value, uint32_t dId) noexcept
{
    SelectedByteRecord rec{code, value, {}, dId};
    return exchange(rec);
}

// The reply byte 4 goes to the caller; bytes 5 to 7 are not read.
template <typename Trace>
int get_byte(Code code, uint8_t *out, uint32_t dId, Trace trace) noexcept
{
    SelectedByteRecord rec{code, 0, {}, dId};
    return exchange(rec, [out, trace](const SelectedByteRecord &reply) {
        *out = reply.value;
        trace(reply.value);
    });
}

int set_luma(Code code, uint32_t planeId, uint32_t brightness, uint32_t contrast) noexcept
{
    LumaRecord rec{code, planeId, brightness, contrast};
    return exchange(rec);
}

// Brightness is stored first, then contrast.  The trace reads the
// brightness back from the caller's storage after both stores (so if the
// caller passes one variable for both, it shows what that variable holds)
// and prints the contrast as received.
template <typename Trace>
int get_luma(Code code, uint32_t planeId, uint32_t *pdBrightness, uint32_t *pdContrast, Trace trace) noexcept
{
    LumaRecord rec{code, planeId, 0, 0};
    return exchange(rec, [pdBrightness, pdContrast, trace](const LumaRecord &reply) {
        *pdBrightness = reply.brightness;
        *pdContrast = reply.contrast;
        trace(*pdBrightness, reply.contrast);
    });
}

} // namespace
} // namespace dispmw

using dispmw::Code;

extern "C" {

int MID_DISP_SetHue(uint32_t hue, uint32_t dId)
{
    dispmw::SelectedWordRecord rec{Code::SetHue, hue, dId};
    DISPMW_DEBUG("Set hue=0x%x\n", hue);
    return dispmw::exchange(rec);
}

int MID_DISP_GetHue(uint32_t *pdHue, uint32_t dId)
{
    dispmw::SelectedWordRecord rec{Code::GetHue, 0, dId};
    return dispmw::exchange(rec, [pdHue](const dispmw::SelectedWordRecord &reply) {
        *pdHue = reply.value;
        DISPMW_DEBUG("Get hue=0x%x\n", reply.value);
    });
}

int MID_DISP_SetSaturation(double saturation, uint32_t dId)
{
    dispmw::SaturationRecord rec{Code::SetSaturation, {}, std::bit_cast<uint64_t>(saturation), dId, {}};
    DISPMW_DEBUG("Saturation:%f\n", saturation);
    return dispmw::exchange(rec);
}

int MID_DISP_GetSaturation(double *pSaturation, uint32_t dId)
{
    dispmw::SaturationRecord rec{Code::GetSaturation, {}, 0, dId, {}};
    return dispmw::exchange(rec, [pSaturation](const dispmw::SaturationRecord &reply) {
        // The eight bytes as the driver wrote them, whatever double they hold.
        std::memcpy(pSaturation, &reply.saturation, sizeof(double));
        DISPMW_DEBUG("Saturation:%lf\n", std::bit_cast<double>(reply.saturation));
    });
}

int MID_DISP_SetContrast(uint8_t contrast, uint32_t dId)
{
    DISPMW_DEBUG("Contrast = 0x%x\n", contrast);
    return dispmw::set_byte(Code::SetContrast, contrast, dId);
}

int MID_DISP_GetContrast(uint8_t *pbContrast, uint32_t dId)
{
    return dispmw::get_byte(Code::GetContrast, pbContrast, dId,
                            [](uint8_t contrast) { DISPMW_DEBUG("Contrast = 0x%x\n", contrast); });
}

int MID_DISP_SetBrightness(uint8_t brightness, uint32_t dId)
{
    DISPMW_DEBUG("Brightness = 0x%x\n", brightness);
    return dispmw::set_byte(Code::SetBrightness, brightness, dId);
}

int MID_DISP_GetBrightness(uint8_t *pbBrightness, uint32_t dId)
{
    return dispmw::get_byte(Code::GetBrightness, pbBrightness, dId,
                            [](uint8_t brightness) { DISPMW_DEBUG("Brightness = 0x%x\n", brightness); });
}

int MID_DISP_Set_Video_Luma(uint32_t dVppId, uint32_t brightness, uint32_t contrast)
{
    DISPMW_DEBUG("Set VPP%d, brightness=%d, contrast=%d\n", static_cast<int>(dVppId), static_cast<int>(brightness),
                 static_cast<int>(contrast));
    return dispmw::set_luma(Code::Set_Video_Luma, dVppId, brightness, contrast);
}

int MID_DISP_Get_Video_Luma(uint32_t dVppId, uint32_t *pdBrightness, uint32_t *pdContrast)
{
    return dispmw::get_luma(Code::Get_Video_Luma, dVppId, pdBrightness, pdContrast,
                            [dVppId](uint32_t brightness, uint32_t contrast) {
                                DISPMW_DEBUG("Get VPP%d, brightness=%d, contrast=%d\n", static_cast<int>(dVppId),
                                             static_cast<int>(brightness), static_cast<int>(contrast));
                            });
}

int MID_DISP_Set_Osd_Luma(uint32_t dOsdId, uint32_t brightness, uint32_t contrast)
{
    DISPMW_DEBUG("Set OSD%d, brightness=%d, contrast=%d\n", static_cast<int>(dOsdId), static_cast<int>(brightness),
                 static_cast<int>(contrast));
    return dispmw::set_luma(Code::Set_Osd_Luma, dOsdId, brightness, contrast);
}

int MID_DISP_Get_Osd_Luma(uint32_t dOsdId, uint32_t *pdBrightness, uint32_t *pdContrast)
{
    return dispmw::get_luma(Code::Get_Osd_Luma, dOsdId, pdBrightness, pdContrast,
                            [dOsdId](uint32_t brightness, uint32_t contrast) {
                                DISPMW_DEBUG("Get OSD%d, brightness=%d, contrast=%d\n", static_cast<int>(dOsdId),
                                             static_cast<int>(brightness), static_cast<int>(contrast));
                            });
}

int MID_DISP_Set_Video_FCA(uint32_t dVideoId, const VideoFca *pstFca)
{
    dispmw::FcaRecord rec{Code::Set_Video_FCA, dVideoId, {}, {}};
    std::memcpy(&rec.fca, pstFca, sizeof(VideoFca));
    DISPMW_DEBUG("Set video ID=%d\n", static_cast<int>(dVideoId));
    DISPMW_DEBUG("Set hue=%d\n", rec.fca.hue);
    DISPMW_DEBUG("Set satsin=0x%x\n", rec.fca.satsin);
    DISPMW_DEBUG("Set satcos=0x%x\n", rec.fca.satcos);
    DISPMW_DEBUG("Set saturation=%d\n", rec.fca.saturation);
    return dispmw::exchange(rec);
}

int MID_DISP_Get_Video_FCA(uint32_t dVideoId, VideoFca *pstFca)
{
    dispmw::FcaRecord rec{Code::Get_Video_FCA, dVideoId, {}, {}};
    return dispmw::exchange(rec, [dVideoId, pstFca](const dispmw::FcaRecord &reply) {
        // All ten bytes, the reserved ones included; reply bytes 18 and 19
        // are not read.
        std::memcpy(pstFca, &reply.fca, sizeof(VideoFca));
        DISPMW_DEBUG("Get video ID=%d\n", static_cast<int>(dVideoId));
        DISPMW_DEBUG("Get hue=%d\n", pstFca->hue);
        DISPMW_DEBUG("Get satsin=0x%x\n", pstFca->satsin);
        DISPMW_DEBUG("Get satcos=0x%x\n", pstFca->satcos);
        DISPMW_DEBUG("Get saturation=%d\n", pstFca->saturation);
    });
}

} // extern "C"
