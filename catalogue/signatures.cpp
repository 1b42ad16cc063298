// SPDX-License-Identifier: MIT
// The table of every export's signature, and one thunk per export.
#include "catalogue/signatures.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "dispmw.h"
#include "wire/tools.h"

namespace dispmw::signatures {
namespace {

// The naming rules of the header comment, run by the compiler on every name
// of the table, and at run time by command_name() and option_name().
struct Name {
    static constexpr std::size_t kRoom = 64;
    char text[kRoom]{};
    std::size_t length = 0;

    constexpr void push(char c)
    {
        if (length + 1 < kRoom)
            text[length++] = c;
    }
    constexpr void boundary()
    {
        if (length > 0 && text[length - 1] != '-')
            push('-');
    }
    constexpr std::string_view view() const { return {text, length}; }
};

constexpr bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(char c)
{
    return c >= 'a' && c <= 'z';
}
constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
constexpr char to_lower(char c)
{
    return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr void append_words(std::string_view s, Name &out)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            out.boundary();
            continue;
        }
        if (is_upper(c) && i > 0) {
            const char prev = s[i - 1];
            const bool lower_next = i + 1 < s.size() && is_lower(s[i + 1]);
            if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && lower_next))
                out.boundary();
        }
        out.push(to_lower(c));
    }
}

constexpr Name command_of(std::string_view c_name)
{
    Name n;
    constexpr std::string_view kDisp = "MID_DISP_", kTvd = "MID_TVD_", kPq = "MID_PQ_";
    if (c_name.starts_with(kDisp)) {
        c_name.remove_prefix(kDisp.size());
    } else if (c_name.starts_with(kTvd)) {
        c_name.remove_prefix(kTvd.size());
        append_words("tvd_", n);
    } else if (c_name.starts_with(kPq)) {
        c_name.remove_prefix(kPq.size());
        append_words("pq_", n);
    }
    append_words(c_name, n);
    return n;
}

// `prefix` then an upper-case letter.
constexpr bool has_prefix(std::string_view s, std::string_view prefix)
{
    return s.size() > prefix.size() && s.starts_with(prefix) && is_upper(s[prefix.size()]);
}

constexpr Name option_of(std::string_view c_param)
{
    constexpr std::string_view kWidths[] = {"st", "b", "w", "d"};
    if (c_param.starts_with('p')) {
        const std::string_view rest = c_param.substr(1);
        bool pointer = !rest.empty() && is_upper(rest[0]);
        for (std::string_view w : kWidths)
            pointer = pointer || has_prefix(rest, w);
        if (pointer)
            c_param = rest;
    }
    for (std::string_view w : kWidths) {
        if (has_prefix(c_param, w)) {
            c_param.remove_prefix(w.size());
            break;
        }
    }
    Name n;
    append_words(c_param, n);
    return n;
}

template <std::size_t N>
struct Literal {
    char text[N]{};
    constexpr Literal(const char (&s)[N])
    {
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// An option named after the catalogue field that its parameter fills or
// reads, with '-' for '_' ("src_win": src-win); for the parts of one value
// (crop0 to crop3) the name they share without its digits ("crop"); the C
// name's rule when the parts share none.
constexpr Name field_option_of(std::span<const std::string_view> fields, std::string_view c_param)
{
    std::string_view base = fields.empty() ? std::string_view{} : fields[0];
    if (fields.size() > 1) {
        std::size_t common = base.size();
        for (std::string_view f : fields) {
            std::size_t k = 0;
            while (k < common && k < f.size() && f[k] == base[k])
                ++k;
            common = k;
        }
        base = base.substr(0, common);
        while (!base.empty() && (is_digit(base.back()) || base.back() == '_'))
            base.remove_suffix(1);
    }
    if (base.empty())
        return option_of(c_param);
    Name n;
    for (char c : base)
        n.push(c == '_' ? '-' : c);
    return n;
}

template <Literal L>
inline constexpr Name kCommand = command_of(L.view());
template <Literal L>
inline constexpr Name kOption = option_of(L.view());
template <Literal C, Literal... F>
inline constexpr Name kFieldOption = field_option_of(std::array<std::string_view, sizeof...(F)>{F.view()...}, C.view());
template <Literal... L>
inline constexpr std::array<std::string_view, sizeof...(L)> kFields = {L.view()...};

static_assert(command_of("MID_DISP_SetSrcWin_and_SetDispWin").view() == "set-src-win-and-set-disp-win");
static_assert(command_of("MID_DISP_GetATGFormat").view() == "get-atg-format");
static_assert(command_of("MID_DISP_Set_HomeUIEnable").view() == "set-home-ui-enable");
static_assert(command_of("MID_DISP_SetSupFrontPanelLayerON").view() == "set-sup-front-panel-layer-on");
static_assert(command_of("MID_DISP_SDBG_CMD_READ").view() == "sdbg-cmd-read");
static_assert(command_of("MID_TVD_SetHue").view() == "tvd-set-hue");
static_assert(command_of("MID_PQ_Entry").view() == "pq-entry");
static_assert(option_of("bSrcPlaneMask").view() == "src-plane-mask");
static_assert(option_of("pstWin").view() == "win");
static_assert(option_of("pdATGFormat").view() == "atg-format");
static_assert(option_of("window").view() == "window");
static_assert(option_of("pSaturation").view() == "saturation");
static_assert(field_option_of(std::array<std::string_view, 1>{"src_win"}, "stSrcWin").view() == "src-win");
static_assert(field_option_of(std::array<std::string_view, 4>{"crop0", "crop1", "crop2", "crop3"}, "pbCropRatio")
                  .view() == "crop");
static_assert(field_option_of(std::array<std::string_view, 2>{"hue", "satsin"}, "pstFca").view() == "fca");

// Arguments of a thunk: the value at the parameter's width.
uint8_t u8(const Value &v)
{
    return static_cast<uint8_t>(v.number);
}
uint16_t u16(const Value &v)
{
    return static_cast<uint16_t>(v.number);
}
uint32_t u32(const Value &v)
{
    return v.number;
}

// A narrow output: the export writes a local of its width, which goes back
// into the value when the call's full expression ends.  It starts as the
// value held, so an output the export does not write keeps it.
template <typename T>
class Narrow {
public:
    explicit Narrow(Value &v) : value_(v), out_(static_cast<T>(v.number)) {}
    ~Narrow() { value_.number = out_; }
    Narrow(const Narrow &) = delete;
    Narrow &operator=(const Narrow &) = delete;
    operator T *() { return &out_; }

private:
    Value &value_;
    T out_;
};
Narrow<uint8_t> o8(Value &v)
{
    return Narrow<uint8_t>(v);
}
Narrow<uint16_t> o16(Value &v)
{
    return Narrow<uint16_t>(v);
}
uint32_t *o32(Value &v)
{
    return &v.number;
}

#define FIELDS(...) kFields<__VA_ARGS__>
constexpr std::span<const std::string_view> kNone{};

// Parameters.  The option name comes from the catalogue field that the
// parameter fills (an input) or reads (an output), so that one thing has
// one name in every command, in the trace and in the simulator's state; a
// parameter that travels in no field keeps the C name's.  (clang-format
// takes the stringised names for comparisons.)
// clang-format off
#define PARAM_NAMED(name, option, type, dir, meaning, fills, reads, ...) \
    Param{#name, option, Type::type, Direction::dir, meaning, fills, reads __VA_OPT__(, ) __VA_ARGS__}
#define PARAM(name, type, dir, meaning, first_field, fills, reads, ...) \
    PARAM_NAMED(name, (kFieldOption<#name, first_field>.view()), type, dir, meaning, fills, reads __VA_OPT__(, ) __VA_ARGS__)
#define IN(name, type, meaning, ...) \
    PARAM_NAMED(name, (kFieldOption<#name, __VA_ARGS__>.view()), type, In, meaning, FIELDS(__VA_ARGS__), kNone)
#define IN_NOWHERE(name, type, meaning) PARAM_NAMED(name, kOption<#name>.view(), type, In, meaning, kNone, kNone)
#define OUT(name, type, meaning, ...) \
    PARAM_NAMED(name, (kFieldOption<#name, __VA_ARGS__>.view()), type, Out, meaning, kNone, FIELDS(__VA_ARGS__))
#define OUT_CHECKED(name, highest, meaning, field) \
    PARAM_NAMED(name, (kFieldOption<#name, field>.view()), U32, Out, meaning, kNone, FIELDS(field), highest)
#define OUT_NONZERO(name, meaning, field) \
    PARAM_NAMED(name, (kFieldOption<#name, field>.view()), U8, Out, meaning, kNone, FIELDS(field), kUnchecked, Convert::NonZero)
// clang-format on

// The parameter lists, export by export.
#define PARAMS(fn, ...) constexpr Param p_##fn[] = {__VA_ARGS__};

// Single-value commands.
PARAMS(SetBgColor, IN(bComp0, U8, "Y, the luma (BT.709 limited range: 16 black, 235 white)", "comp0"),
       IN(bComp1, U8, "Cb, the blue difference (128 none)", "comp1"),
       IN(bComp2, U8, "Cr, the red difference (128 none)", "comp2"))
PARAMS(SetBleEnable, IN(bBleEnable, U8, "the BLE enable byte, sent as passed", "value"))
PARAMS(SetSrcPlaneEnableEx, IN(bPlaneSel, U8, "the source plane", "plane"),
       IN(bPlaneEnable, U8, "the enable byte, sent as passed", "enable"))
PARAMS(SetSrcPlaneEnable, IN(bPlaneEnable, U8, "the enable byte of source plane 1, sent as passed", "enable"))
PARAMS(GetSrcPlaneEnableEx, IN(bPlaneSel, U8, "the source plane; sent with the request", "plane"),
       OUT(pbEnable, U8, "the driver's enable byte", "enable"))
PARAMS(GetSrcPlaneEnable, OUT(pbEnable, U8, "the driver's enable byte of source plane 1", "enable"))
PARAMS(SetDacOutputPath, IN(dOutputPath, U32, "the DAC output path", "value"))
PARAMS(SetMaskSel, IN(bMaskSel, U8, "the mask selection; not logged", "mask_sel"),
       IN(bSdEnable, U8, "the SD enable byte", "sd_enable"))
PARAMS(SetForceDispMode, IN(bForceMode, U32, "the forced display mode, all 32 bits", "value"))
PARAMS(SetVpp2BackgroundLayer, IN(dEnable, U32, "the VPP2 background layer's state", "enable"))
PARAMS(GetVpp2BackgroundLayer, OUT_NONZERO(pbEnable, "1 if the driver's layer word is non-zero, else 0", "enable"))
PARAMS(SetG2dBackgroundLayer, IN(dEnable, U32, "the G2D background layer's state", "enable"))
PARAMS(GetG2dBackgroundLayer, OUT_NONZERO(pbEnable, "1 if the driver's layer word is non-zero, else 0", "enable"))
PARAMS(SetDispDisableDirectly, IN(dInstId, U32, "the display instance to disable", "value"))
PARAMS(GetSysMode, OUT(pdSysMode, U32, "the driver's system mode", "value"))
PARAMS(SetSysMode, IN(dSysMode, U32, "the system mode", "value"))
PARAMS(SetOverscanMode, IN(dOverscanMode, U32, "the overscan mode", "value"))
PARAMS(GetOverscanMode, OUT(pdOverscanMode, U32, "the driver's overscan mode", "value"))
PARAMS(Scene_Select, IN(dScene, U32, "the picture scene", "value"))
PARAMS(Black_Panel, IN(dBlackPanel, U32, "the black panel state", "value"))
PARAMS(Gamma_Change, IN(dGammaIndex, U32, "the gamma table's index", "value"))
PARAMS(Set_VppBlackScreenAfterClose, IN(dEnable, U32, "whether the VPP shows black after close", "enable"))
PARAMS(Set_HomeUIEnable, IN(dEnable, U32, "the home UI enable", "enable"))
PARAMS(Set_ClosedCaptionEnable, IN(dEnable, U32, "the closed caption enable", "enable"))
PARAMS(Get_ClosedCaptionEnable, OUT(pdEnable, U32, "the driver's closed caption enable", "enable"))
PARAMS(Set_CVBS_DAC_Switch, IN(dDacSwitch, U32, "the CVBS DAC switch", "value"))
PARAMS(Set_System_NP_Format, IN(dNpFormat, U32, "the system N/P format", "value"))
PARAMS(TVD_SetContrast, IN(bContrast, U8, "the decoder's contrast", "value"))
PARAMS(TVD_SetBrightness, IN(bBrightness, U8, "the decoder's brightness", "value"))
PARAMS(TVD_SetSaturation, IN(bSaturation, U8, "the decoder's saturation", "value"))
PARAMS(TVD_SetHue, IN(bHue, U8, "the decoder's hue", "value"))
PARAMS(SetSharpness, IN(bSharpness, U8, "the sharpness", "value"))
PARAMS(GetVersion, PARAM_NAMED(pdVersion, kOption<"pdVersion">.view(), U32, Out,
                               "always 0, answered without the driver", kNone, kNone))
// Not the driver's "enable" field: a name of its own.
PARAMS(GetDeintEnable,
       PARAM_NAMED(pbEnable, "deint-enable", U8, Out, "always 1, answered without the driver", kNone, kNone))

// Windows, crop and the Dmix plane.
PARAMS(SetSrcWin, IN(bSrcPlaneMask, U8, "the source planes addressed", "mask"),
       IN(stWin, Window, "the source window", "win"))
PARAMS(GetSrcWin, IN(bSrcPlaneMask, U8, "the source planes addressed; sent with the request", "mask"),
       OUT(pstWin, Window, "the driver's source window", "win"))
PARAMS(SetDispWin, IN(bSrcPlaneMask, U8, "the source planes addressed", "mask"),
       IN(dDispId, U32, "the display; not logged", "disp"), IN(stWin, Window, "the display window", "win"))
PARAMS(GetDispWin, IN(bSrcPlaneMask, U8, "the source planes addressed; sent with the request", "mask"),
       IN(dDispId, U32, "the display; sent with the request", "disp"),
       OUT(pstWin, Window, "the driver's display window", "win"))
PARAMS(SetSrcWin_and_SetDispWin, IN(bSrcPlaneMask, U8, "the source planes addressed", "mask"),
       IN(stSrcWin, Window, "the source window", "src_win"),
       IN(dDispId, U32, "the display of the display window; not logged", "disp"),
       IN(stDispWin, Window, "the display window", "disp_win"))
PARAMS(SetExtScanInfo, IN(bSrcPlaneMask, U8, "the source planes addressed", "mask"),
       IN(bExtScanCtrl, U32, "the ExtScan control word, all 32 bits", "ctrl"),
       IN(pbCropRatio, Crop, "the four crop ratios, ratio 0 first", "crop0", "crop1", "crop2", "crop3"))
PARAMS(GetExtScanInfo, IN(bSrcPlaneMask, U8, "the source planes addressed; sent with the request", "mask"),
       OUT(pbCropRatio, Crop, "the driver's four crop ratios, ratio 0 first", "crop0", "crop1", "crop2", "crop3"))
PARAMS(SetDmixPlane, IN(bDispFmt, U32, "the display format value, all 32 bits", "fmt"),
       IN(stWin, Window, "the plane's window", "win"))
PARAMS(GetDmixPlane, OUT(pdDispFmt, U32, "the driver's display format value", "fmt"),
       OUT(pstWin, Window, "the driver's window of the plane", "win"))

// Aspect, span, frame rate, source information and timing formats.
PARAMS(SetDispSpanMode, IN(dDispId, U32, "the display; not logged", "disp"),
       IN(dSpanMode, U32, "the span mode; any value is sent", "mode"))
PARAMS(GetDispSpanMode, IN(dDispId, U32, "the display; sent with the request", "disp"),
       OUT_CHECKED(pdSpanMode, 3, "the span mode, 0 to 3; any other answer leaves it unset", "mode"))
PARAMS(GetSrcAfd, OUT(pbAfd, U8, "the source's AFD byte", "afd"))
PARAMS(SetDispAspect, IN(bExpMode, U8, "the mode byte", "exp_mode"), IN(bAspectRatio, U8, "the ratio byte", "ratio"),
       IN(dAspectRatioExt, U32, "the 32-bit aspect value", "ratio_ext"))
PARAMS(GetDispAspect, OUT(pbExpMode, U8, "the driver's mode byte", "exp_mode"),
       OUT(pbAspectRatio, U8, "the driver's ratio byte", "ratio"),
       OUT(pdAspectRatioExt, U32, "the driver's 32-bit aspect value", "ratio_ext"))
PARAMS(GetCodecSize, IN(dSrcId, U32, "the source; sent with the request", "src"),
       OUT(pdCodecSize0, U32, "the first size value", "size0"),
       OUT(pdCodecSize1, U32, "the second size value", "size1"))
PARAMS(GetSrcMemInfoEx, IN(dSrcId, U32, "the source; sent with the request", "src"),
       OUT(pwMemInfo0, U16, "the first memory information value", "info0"),
       OUT(pwMemInfo1, U16, "the second memory information value", "info1"),
       OUT(pwMemInfo2, U16, "the third memory information value", "info2"))
PARAMS(GetSrcMemInfo, OUT(pwMemInfo0, U16, "the first memory information value of source 0", "info0"),
       OUT(pwMemInfo1, U16, "the second memory information value of source 0", "info1"),
       OUT(pwMemInfo2, U16, "the third memory information value of source 0", "info2"))
PARAMS(SetDispFrmRate, IN(dFrmRate, U32, "the frame rate", "rate"), IN(dDispId, U32, "the display; not logged", "disp"))
PARAMS(GetDispFrmRate, OUT(pdFrmRate, U32, "the driver's frame rate, unchecked", "rate"),
       IN(dDispId, U32, "the display; sent with the request", "disp"))
PARAMS(GetATGFormat, OUT_CHECKED(pdATGFormat, 4, "the ATG format, 0 to 4; any other answer leaves it unset", "format"))
PARAMS(GetDTGFormat, OUT_CHECKED(pdDTGFormat, 4, "the DTG format, 0 to 4; any other answer leaves it unset", "format"),
       OUT_CHECKED(pdFrmRateType, 2, "the frame rate type, 0 to 2; any other answer leaves it unset", "rate_type"))

// OSD scaling, display enables, routing, display modes and output ratios.
PARAMS(EnableOsdScaling, IN(window, U32, "the window", "window"),
       IN_NOWHERE(dReserved, U32, "ignored: neither sent nor logged"),
       IN(wStartX, U16, "horizontal start of the scaling rectangle", "x"),
       IN(wStartY, U16, "vertical start of the scaling rectangle", "y"),
       IN(wResW, U16, "width of the scaling rectangle", "w"), IN(wResH, U16, "height of the scaling rectangle", "h"))
PARAMS(DisableOsdScaling, IN(window, U32, "the window", "window"))
PARAMS(UpdateScaling, IN(dInstId, U32, "the display instance", "inst"),
       IN(dScalingParam, U32, "the scaling value; not logged", "param"))
PARAMS(SetDispEnableEx, IN(dInstId, U32, "the display instance", "inst"),
       IN(bEnable, U8, "the enable byte, sent as passed", "enable"))
PARAMS(GetDispEnableEx, IN(dInstId, U32, "the display instance; sent with the request", "inst"),
       OUT(pbEnable, U8, "the driver's enable byte", "enable"))
PARAMS(DirectFlipBufferEx, IN(dFlipParam0, U32, "first flip value", "param0"),
       IN(dFlipParam1, U32, "second flip value", "param1"), IN(dFlipParam2, U32, "third flip value", "param2"),
       PARAM(pFlipData, Block, In, "the 256-byte flip block; its first four bytes are sent", "data", FIELDS("data"),
             kNone, kUnchecked, Convert::None, 256))
PARAMS(GetActivePlane, IN(dDispId, U32, "the display; sent with the request", "disp"),
       OUT(pdActivePlane, U32, "the driver's active plane", "plane"))
PARAMS(SetVideoSrcToDisp, IN(dVideoSrc, U32, "the video source", "src"), IN(dDispId, U32, "the display", "disp"))
PARAMS(SetVideoSrcToDispWithRatio, IN(dVideoSrc, U32, "the video source", "src"),
       IN(dDispId, U32, "the display", "disp"), IN(dRatio, U32, "the ratio value", "ratio"))
PARAMS(GetVideoSrcToDisp, OUT(pdVideoSrc, U32, "the video source routed to the display", "src"),
       IN(dDispId, U32, "the display; sent with the request", "disp"))
PARAMS(Dump_Vpp_Buf, IN(dDumpParam0, U32, "first dump value", "param0"),
       IN(dDumpParam1, U32, "second dump value", "param1"))
PARAMS(Set_DisplayModeBgc, IN(dDispId, U32, "the display", "disp"), IN(dBgc0, U32, "first colour value", "bgc0"),
       IN(dBgc1, U32, "second colour value", "bgc1"), IN(dBgc2, U32, "third colour value", "bgc2"))
PARAMS(Get_DisplayModeBgc, IN(dDispId, U32, "the display; sent with the request", "disp"),
       OUT(pdBgc0, U32, "the first colour value", "bgc0"), OUT(pdBgc1, U32, "the second colour value", "bgc1"),
       OUT(pdBgc2, U32, "the third colour value", "bgc2"))
PARAMS(Set_DisplayMode, IN(dDispId, U32, "the display", "disp"), IN(dDisplayMode, U32, "the display mode", "mode"))
PARAMS(Get_DisplayMode, IN(dDispId, U32, "the display; sent with the request", "disp"),
       OUT(pdDisplayMode, U32, "the driver's display mode, unchecked", "mode"))
PARAMS(Set_DispOutputRatio, IN(id, U32, "the output", "id"), IN(ratio_mode, U32, "the ratio mode", "mode"),
       IN(dRatioParam, U32, "the third ratio value; not logged", "param"))
PARAMS(Get_DispOutputRatio, IN(id, U32, "the output; sent with the request", "id"),
       OUT(pdRatioMode, U32, "the driver's ratio mode", "mode"),
       IN(dRatioParam, U32, "the third ratio value; sent with the request", "param"))

// Colour and luma adjustments.
PARAMS(SetHue, IN(hue, U32, "the hue, all 32 bits", "hue"), IN(dId, U32, "the display", "disp"))
PARAMS(GetHue, OUT(pdHue, U32, "the driver's hue", "hue"), IN(dId, U32, "the display; sent with the request", "disp"))
PARAMS(SetSaturation, IN(saturation, Double, "the saturation", "saturation"), IN(dId, U32, "the display", "disp"))
PARAMS(GetSaturation, OUT(pSaturation, Double, "the driver's saturation", "saturation"),
       IN(dId, U32, "the display; sent with the request", "disp"))
PARAMS(SetContrast, IN(contrast, U8, "the contrast byte", "contrast"), IN(dId, U32, "the display", "disp"))
PARAMS(GetContrast, OUT(pbContrast, U8, "the driver's contrast byte", "contrast"),
       IN(dId, U32, "the display; sent with the request", "disp"))
PARAMS(SetBrightness, IN(brightness, U8, "the brightness byte", "brightness"), IN(dId, U32, "the display", "disp"))
PARAMS(GetBrightness, OUT(pbBrightness, U8, "the driver's brightness byte", "brightness"),
       IN(dId, U32, "the display; sent with the request", "disp"))
PARAMS(Set_Video_Luma, IN(dVppId, U32, "the VPP", "plane"), IN(brightness, U32, "the brightness", "brightness"),
       IN(contrast, U32, "the contrast", "contrast"))
PARAMS(Get_Video_Luma, IN(dVppId, U32, "the VPP; sent with the request", "plane"),
       OUT(pdBrightness, U32, "the VPP's brightness", "brightness"),
       OUT(pdContrast, U32, "the VPP's contrast", "contrast"))
PARAMS(Set_Osd_Luma, IN(dOsdId, U32, "the OSD plane", "plane"), IN(brightness, U32, "the brightness", "brightness"),
       IN(contrast, U32, "the contrast", "contrast"))
PARAMS(Get_Osd_Luma, IN(dOsdId, U32, "the OSD plane; sent with the request", "plane"),
       OUT(pdBrightness, U32, "the OSD plane's brightness", "brightness"),
       OUT(pdContrast, U32, "the OSD plane's contrast", "contrast"))
PARAMS(Set_Video_FCA, IN(dVideoId, U32, "the video plane", "video"),
       IN(pstFca, Fca, "the colour adjustment, all ten bytes", "hue", "satsin", "satcos", "reserved0", "saturation",
          "reserved1"))
PARAMS(Get_Video_FCA, IN(dVideoId, U32, "the video plane; sent with the request", "video"),
       OUT(pstFca, Fca, "the driver's colour adjustment, all ten bytes", "hue", "satsin", "satcos", "reserved0",
           "saturation", "reserved1"))

// Tool transfers: header and payload travel in the chunk, not in the
// message, so no parameter names a catalogue field.  The payload is not the
// flip block's "data" field: a name of its own.
#define HEADER(dir, meaning) PARAM_NAMED(pdHeader, "header", Header, dir, meaning, kNone, kNone)
#define PAYLOAD(dir, meaning) PARAM_NAMED(pData, "payload", Block, dir, meaning, kNone, kNone)
PARAMS(Panel_Tool_WRITE, HEADER(In, "the tool header; word 2 is the payload length"),
       PAYLOAD(In, "the payload, as long as the length word says"),
       IN_NOWHERE(dChunkSize, U32, "the chunk size in bytes, at least 16"))
PARAMS(Panel_Tool_READ, HEADER(InOut, "the tool header: sent, then the tool's; word 2 is the payload length"),
       PAYLOAD(Out, "the tool's payload, at most the chunk size less 16 bytes"),
       IN_NOWHERE(dChunkSize, U32, "the chunk size in bytes, at least 16"))
PARAMS(PQ_Tool_WRITE, HEADER(In, "the tool header; word 1 is the payload length, at most 816"),
       PAYLOAD(In, "the payload, as long as the length word says"))
PARAMS(PQ_Tool_READ, HEADER(InOut, "the tool header: sent, then the tool's; word 1 is the payload length"),
       PAYLOAD(Out, "the tool's payload, at most 816 bytes"))
#undef PAYLOAD
#undef HEADER

// PQ entry and debug commands.
PARAMS(PQ_Entry, PARAM(pPqEntry, Block, InOut, "the 832-byte PQ entry record; the driver's answer in the read case",
                       "entry", FIELDS("entry"), FIELDS("answer"), kUnchecked, Convert::None, wire::kPqEntryLength))
PARAMS(SDBG_CMD_READ, PARAM(pSdbgCmd, Block, InOut, "the 16-byte debug record, sent in place", "record",
                            FIELDS("record"), FIELDS("answer"), kUnchecked, Convert::None, wire::kSdbgCmdLength))
PARAMS(SDBG_CMD_WRITE, PARAM(pSdbgCmd, Block, InOut, "the 16-byte debug record, sent in place", "record",
                             FIELDS("record"), FIELDS("answer"), kUnchecked, Convert::None, wire::kSdbgCmdLength))

#undef PARAMS
#undef OUT_NONZERO
#undef OUT_CHECKED
#undef OUT
#undef IN_NOWHERE
#undef IN
#undef PARAM
#undef PARAM_NAMED
#undef FIELDS

constexpr Fixed kPlaneOne[] = {{"plane", 1}};
constexpr Fixed kSourceZero[] = {{"src", 0}};

// One export: its parameters are p_<name without prefix>; the thunk's
// arguments are expressions of `a`, the values.
// clang-format off
#define SIGNATURE(fn, params, family, summary, message, fixed, length_word, chunk, ...)                       \
    Signature{#fn, kCommand<#fn>.view(), Family::family, summary, message, true, params, fixed, length_word, \
              chunk, []([[maybe_unused]] Value *a) -> int { return fn(__VA_ARGS__); }}
// clang-format on
#define SIG(name, family, summary, message, ...) \
    SIGNATURE(MID_DISP_##name, p_##name, family, summary, message, {}, -1, 0, __VA_ARGS__)
#define SIG0(name, family, summary) SIGNATURE(MID_DISP_##name, {}, family, summary, #name, {}, -1, 0)
#define TVD(name, summary) \
    SIGNATURE(MID_TVD_##name, p_TVD_##name, SingleValue, summary, "TVD_" #name, {}, -1, 0, u8(a[0]))

constexpr Signature kSignatures[] = {
    // Single-value commands.
    SIG(SetBgColor, SingleValue, "Set the background colour.", "SetBgColor", u8(a[0]), u8(a[1]), u8(a[2])),
    SIG(SetBleEnable, SingleValue, "Switch the BLE block on or off.", "SetBleEnable", u8(a[0])),
    SIG(SetSrcPlaneEnableEx, SingleValue, "Enable or disable a source plane.", "SetSrcPlaneEnableEx", u8(a[0]),
        u8(a[1])),
    SIGNATURE(MID_DISP_SetSrcPlaneEnable, p_SetSrcPlaneEnable, SingleValue,
              "Enable or disable source plane 1 (set-src-plane-enable-ex with plane 1).", "SetSrcPlaneEnableEx",
              kPlaneOne, -1, 0, u8(a[0])),
    SIG(GetSrcPlaneEnableEx, SingleValue, "Read the enable of a source plane.", "GetSrcPlaneEnableEx", u8(a[0]),
        o8(a[1])),
    SIGNATURE(MID_DISP_GetSrcPlaneEnable, p_GetSrcPlaneEnable, SingleValue,
              "Read the enable of source plane 1 (get-src-plane-enable-ex with plane 1).", "GetSrcPlaneEnableEx",
              kPlaneOne, -1, 0, o8(a[0])),
    SIG(SetDacOutputPath, SingleValue, "Select the DAC output path.", "SetDacOutputPath", u32(a[0])),
    SIG(SetMaskSel, SingleValue, "Set the mask selection and the SD enable.", "SetMaskSel", u8(a[0]), u8(a[1])),
    SIG(SetForceDispMode, SingleValue, "Force a display mode.", "SetForceDispMode", u32(a[0])),
    SIG(SetVpp2BackgroundLayer, SingleValue, "Set the VPP2 background layer.", "SetVpp2BackgroundLayer", u32(a[0])),
    SIG(GetVpp2BackgroundLayer, SingleValue, "Read the VPP2 background layer.", "GetVpp2BackgroundLayer", o8(a[0])),
    SIG(SetG2dBackgroundLayer, SingleValue, "Set the G2D background layer.", "SetG2dBackgroundLayer", u32(a[0])),
    SIG(GetG2dBackgroundLayer, SingleValue, "Read the G2D background layer.", "GetG2dBackgroundLayer", o8(a[0])),
    SIG(SetDispDisableDirectly, SingleValue, "Disable a display instance at once.", "SetDispDisableDirectly",
        u32(a[0])),
    SIG(GetSysMode, SingleValue, "Read the system mode.", "GetSysMode", o32(a[0])),
    SIG(SetSysMode, SingleValue, "Set the system mode.", "SetSysMode", u32(a[0])),
    SIG(SetOverscanMode, SingleValue, "Set the overscan mode.", "SetOverscanMode", u32(a[0])),
    SIG(GetOverscanMode, SingleValue, "Read the overscan mode.", "GetOverscanMode", o32(a[0])),
    SIG(Scene_Select, SingleValue, "Select a picture scene.", "Scene_Select", u32(a[0])),
    SIG(Black_Panel, SingleValue, "Blacken the panel or bring it back.", "Black_Panel", u32(a[0])),
    SIG(Gamma_Change, SingleValue, "Switch to another gamma table.", "Gamma_Change", u32(a[0])),
    SIG(Set_VppBlackScreenAfterClose, SingleValue, "Choose whether the VPP shows a black screen after close.",
        "Set_VppBlackScreenAfterClose", u32(a[0])),
    SIG0(SetSupFrontPanelLayerON, SingleValue, "Switch the front panel layer on."),
    SIG0(SetSupFrontPanelLayerOFF, SingleValue, "Switch the front panel layer off."),
    SIG0(PQ_Disable, SingleValue, "Disable picture-quality processing."),
    SIG(Set_HomeUIEnable, SingleValue, "Enable or disable the home UI.", "Set_HomeUIEnable", u32(a[0])),
    SIG(Set_ClosedCaptionEnable, SingleValue, "Enable or disable closed captions.", "Set_ClosedCaptionEnable",
        u32(a[0])),
    SIG(Get_ClosedCaptionEnable, SingleValue, "Read the closed caption enable.", "Get_ClosedCaptionEnable", o32(a[0])),
    SIG(Set_CVBS_DAC_Switch, SingleValue, "Switch the CVBS DAC; a failure is not logged.", "Set_CVBS_DAC_Switch",
        u32(a[0])),
    SIG(Set_System_NP_Format, SingleValue, "Set the system N/P format; a failure is not logged.",
        "Set_System_NP_Format", u32(a[0])),
    TVD(SetContrast, "Set the analogue video decoder's contrast."),
    TVD(SetBrightness, "Set the analogue video decoder's brightness."),
    TVD(SetSaturation, "Set the analogue video decoder's saturation."),
    TVD(SetHue, "Set the analogue video decoder's hue."),
    SIG(SetSharpness, SingleValue, "Set the sharpness.", "SetSharpness", u8(a[0])),
    // The one export without a result: its thunk answers 0.
    Signature{"MID_DISP_GetVersion",
              kCommand<"MID_DISP_GetVersion">.view(),
              Family::SingleValue,
              "Answer a version number: always 0, without the driver.",
              "",
              false,
              p_GetVersion,
              {},
              -1,
              0,
              [](Value *a) -> int {
                  MID_DISP_GetVersion(o32(a[0]));
                  return 0;
              }},
    SIG(GetDeintEnable, SingleValue, "Answer the de-interlacer enable: always 1, without the driver.", "", o8(a[0])),

    // Windows, crop and the Dmix plane.
    SIG(SetSrcWin, Windows, "Set the source window of source planes.", "SetSrcWin", u8(a[0]), a[1].window),
    SIG(GetSrcWin, Windows, "Read the source window of source planes.", "GetSrcWin", u8(a[0]), &a[1].window),
    SIG(SetDispWin, Windows, "Set the display window of source planes on a display.", "SetDispWin", u8(a[0]), u32(a[1]),
        a[2].window),
    SIG(GetDispWin, Windows, "Read the display window of source planes on a display.", "GetDispWin", u8(a[0]),
        u32(a[1]), &a[2].window),
    SIG(SetSrcWin_and_SetDispWin, Windows, "Set the source and the display window of source planes in one command.",
        "SetSrcWin_and_SetDispWin", u8(a[0]), a[1].window, u32(a[2]), a[3].window),
    SIG(SetExtScanInfo, Windows, "Set the ExtScan control word and the four crop ratios of source planes.",
        "SetExtScanInfo", u8(a[0]), u32(a[1]), a[2].crop.data()),
    SIG(GetExtScanInfo, Windows, "Read the four crop ratios of source planes.", "GetExtScanInfo", u8(a[0]),
        a[1].crop.data()),
    SIG(SetDmixPlane, Windows, "Set the display format and the window of the Dmix plane.", "SetDmixPlane", u32(a[0]),
        a[1].window),
    SIG(GetDmixPlane, Windows, "Read the display format and the window of the Dmix plane.", "GetDmixPlane", o32(a[0]),
        &a[1].window),

    // Aspect, span, frame rate, source information and timing formats.
    SIG(SetDispSpanMode, Aspect, "Set the span mode of a display.", "SetDispSpanMode", u32(a[0]), u32(a[1])),
    SIG(GetDispSpanMode, Aspect, "Read the span mode of a display (0 to 3).", "GetDispSpanMode", u32(a[0]), o32(a[1])),
    SIG(GetSrcAfd, Aspect, "Read the AFD byte of the source.", "GetSrcAfd", o8(a[0])),
    SIG(SetDispAspect, Aspect, "Set the display aspect.", "SetDispAspect", u8(a[0]), u8(a[1]), u32(a[2])),
    SIG(GetDispAspect, Aspect, "Read the display aspect.", "GetDispAspect", o8(a[0]), o8(a[1]), o32(a[2])),
    SIG(GetCodecSize, Aspect, "Read the codec size of a source.", "GetCodecSize", u32(a[0]), o32(a[1]), o32(a[2])),
    SIG(GetSrcMemInfoEx, Aspect, "Read the memory information of a source.", "GetSrcMemInfoEx", u32(a[0]), o16(a[1]),
        o16(a[2]), o16(a[3])),
    SIGNATURE(MID_DISP_GetSrcMemInfo, p_GetSrcMemInfo, Aspect,
              "Read the memory information of source 0 (get-src-mem-info-ex with source 0).", "GetSrcMemInfoEx",
              kSourceZero, -1, 0, o16(a[0]), o16(a[1]), o16(a[2])),
    SIG(SetDispFrmRate, Aspect, "Set the frame rate of a display.", "SetDispFrmRate", u32(a[0]), u32(a[1])),
    SIG(GetDispFrmRate, Aspect, "Read the frame rate of a display.", "GetDispFrmRate", o32(a[0]), u32(a[1])),
    SIG(GetATGFormat, Aspect, "Read the ATG format (0 to 4).", "GetATGFormat", o32(a[0])),
    SIG(GetDTGFormat, Aspect, "Read the DTG format (0 to 4) and its frame rate type (0 to 2).", "GetDTGFormat",
        o32(a[0]), o32(a[1])),

    // OSD scaling, display enables, routing, display modes and output ratios.
    SIG(EnableOsdScaling, Scaling, "Switch on the OSD scaling of a window, with its scaling rectangle.",
        "EnableOsdScaling", u32(a[0]), u32(a[1]), u16(a[2]), u16(a[3]), u16(a[4]), u16(a[5])),
    SIG(DisableOsdScaling, Scaling, "Switch off the OSD scaling of a window.", "DisableOsdScaling", u32(a[0])),
    SIG(UpdateScaling, Scaling, "Update the scaling of a display instance.", "UpdateScaling", u32(a[0]), u32(a[1])),
    SIG(SetDispEnableEx, Scaling, "Enable or disable a display instance.", "SetDispEnableEx", u32(a[0]), u8(a[1])),
    SIG(GetDispEnableEx, Scaling, "Read the enable of a display instance.", "GetDispEnableEx", u32(a[0]), o8(a[1])),
    SIG(DirectFlipBufferEx, Scaling, "Hand a direct buffer flip to the driver.", "DirectFlipBufferEx", u32(a[0]),
        u32(a[1]), u32(a[2]), a[3].block.data()),
    SIG(GetActivePlane, Scaling, "Read the active plane of a display.", "GetActivePlane", u32(a[0]), o32(a[1])),
    SIG(SetVideoSrcToDisp, Scaling, "Route a video source to a display.", "SetVideoSrcToDisp", u32(a[0]), u32(a[1])),
    SIG(SetVideoSrcToDispWithRatio, Scaling, "Route a video source to a display with a ratio.",
        "SetVideoSrcToDispWithRatio", u32(a[0]), u32(a[1]), u32(a[2])),
    SIG(GetVideoSrcToDisp, Scaling, "Read which video source is routed to a display.", "GetVideoSrcToDisp", o32(a[0]),
        u32(a[1])),
    SIG(Dump_Vpp_Buf, Scaling, "Ask the driver to dump the VPP buffer.", "Dump_Vpp_Buf", u32(a[0]), u32(a[1])),
    SIG(Set_DisplayModeBgc, Scaling, "Set the three background colour values of a display's mode.",
        "Set_DisplayModeBgc", u32(a[0]), u32(a[1]), u32(a[2]), u32(a[3])),
    SIG(Get_DisplayModeBgc, Scaling, "Read the three background colour values of a display's mode.",
        "Get_DisplayModeBgc", u32(a[0]), o32(a[1]), o32(a[2]), o32(a[3])),
    SIG(Set_DisplayMode, Scaling, "Set the display mode of a display.", "Set_DisplayMode", u32(a[0]), u32(a[1])),
    SIG(Get_DisplayMode, Scaling, "Read the display mode of a display.", "Get_DisplayMode", u32(a[0]), o32(a[1])),
    SIG(Set_DispOutputRatio, Scaling, "Set the output ratio mode of an output.", "Set_DispOutputRatio", u32(a[0]),
        u32(a[1]), u32(a[2])),
    SIG(Get_DispOutputRatio, Scaling, "Read the output ratio mode of an output.", "Get_DispOutputRatio", u32(a[0]),
        o32(a[1]), u32(a[2])),

    // Colour and luma adjustments.
    SIG(SetHue, Picture, "Set the hue of a display.", "SetHue", u32(a[0]), u32(a[1])),
    SIG(GetHue, Picture, "Read the hue of a display.", "GetHue", o32(a[0]), u32(a[1])),
    SIG(SetSaturation, Picture, "Set the saturation of a display.", "SetSaturation", a[0].real, u32(a[1])),
    SIG(GetSaturation, Picture, "Read the saturation of a display.", "GetSaturation", &a[0].real, u32(a[1])),
    SIG(SetContrast, Picture, "Set the contrast of a display.", "SetContrast", u8(a[0]), u32(a[1])),
    SIG(GetContrast, Picture, "Read the contrast of a display.", "GetContrast", o8(a[0]), u32(a[1])),
    SIG(SetBrightness, Picture, "Set the brightness of a display.", "SetBrightness", u8(a[0]), u32(a[1])),
    SIG(GetBrightness, Picture, "Read the brightness of a display.", "GetBrightness", o8(a[0]), u32(a[1])),
    SIG(Set_Video_Luma, Picture, "Set the brightness and contrast of a VPP.", "Set_Video_Luma", u32(a[0]), u32(a[1]),
        u32(a[2])),
    SIG(Get_Video_Luma, Picture, "Read the brightness and contrast of a VPP.", "Get_Video_Luma", u32(a[0]), o32(a[1]),
        o32(a[2])),
    SIG(Set_Osd_Luma, Picture, "Set the brightness and contrast of an OSD plane.", "Set_Osd_Luma", u32(a[0]), u32(a[1]),
        u32(a[2])),
    SIG(Get_Osd_Luma, Picture, "Read the brightness and contrast of an OSD plane.", "Get_Osd_Luma", u32(a[0]),
        o32(a[1]), o32(a[2])),
    SIG(Set_Video_FCA, Picture, "Set the colour adjustment of a video plane.", "Set_Video_FCA", u32(a[0]), &a[1].fca),
    SIG(Get_Video_FCA, Picture, "Read the colour adjustment of a video plane.", "Get_Video_FCA", u32(a[0]), &a[1].fca),

    // Tool transfers.
    SIGNATURE(MID_DISP_Panel_Tool_WRITE, p_Panel_Tool_WRITE, Tools, "Hand a header and its payload to the panel tool.",
              "Panel_Tool", {}, static_cast<int>(wire::kPanelTool.length_word), 0, a[0].header.data(),
              a[1].block.data(), u32(a[2])),
    SIGNATURE(MID_DISP_Panel_Tool_READ, p_Panel_Tool_READ, Tools,
              "Send a header to the panel tool and take back its header and payload.", "Panel_Tool", {},
              static_cast<int>(wire::kPanelTool.length_word), 0, a[0].header.data(), a[1].block.data(), u32(a[2])),
    SIGNATURE(MID_DISP_PQ_Tool_WRITE, p_PQ_Tool_WRITE, Tools, "Hand a header and its payload to the PQ tool.",
              "PQ_Tool", {}, static_cast<int>(wire::kPqTool.length_word), wire::kPqToolChunkSize, a[0].header.data(),
              a[1].block.data()),
    SIGNATURE(MID_DISP_PQ_Tool_READ, p_PQ_Tool_READ, Tools,
              "Send a header to the PQ tool and take back its header and payload.", "PQ_Tool", {},
              static_cast<int>(wire::kPqTool.length_word), wire::kPqToolChunkSize, a[0].header.data(),
              a[1].block.data()),

    // PQ entry and debug commands.
    SIGNATURE(MID_PQ_Entry, p_PQ_Entry, PqDebug, "Exchange a PQ entry record with the driver.", "PQ_Entry", {}, -1, 0,
              a[0].block.data()),
    SIG(SDBG_CMD_READ, PqDebug, "Send a debug record to the driver.", "SDBG_CMD", a[0].block.data()),
    SIG(SDBG_CMD_WRITE, PqDebug, "Send a debug record to the driver (the same operation as sdbg-cmd-read).", "SDBG_CMD",
        a[0].block.data()),
};

#undef TVD
#undef SIG0
#undef SIG
#undef SIGNATURE

constexpr bool names_unique()
{
    for (std::size_t i = 0; i < std::size(kSignatures); ++i) {
        for (std::size_t j = i + 1; j < std::size(kSignatures); ++j)
            if (kSignatures[i].command == kSignatures[j].command || kSignatures[i].c_name == kSignatures[j].c_name)
                return false;
        const auto &params = kSignatures[i].params;
        for (std::size_t p = 0; p < params.size(); ++p)
            for (std::size_t q = p + 1; q < params.size(); ++q)
                if (params[p].option == params[q].option)
                    return false;
    }
    return true;
}
static_assert(names_unique(), "command names, C names and the options of each command are unique");

} // namespace

std::string_view family_name(Family family) noexcept
{
    switch (family) {
    case Family::SingleValue:
        return "single-value";
    case Family::Windows:
        return "windows";
    case Family::Aspect:
        return "aspect";
    case Family::Scaling:
        return "scaling";
    case Family::Picture:
        return "picture";
    case Family::Tools:
        return "tools";
    case Family::PqDebug:
        return "pq-debug";
    }
    return "";
}

std::string_view type_name(Type type) noexcept
{
    switch (type) {
    case Type::U8:
        return "u8";
    case Type::U16:
        return "u16";
    case Type::U32:
        return "u32";
    case Type::Double:
        return "double";
    case Type::Window:
        return "window";
    case Type::Fca:
        return "fca";
    case Type::Crop:
        return "u8[4]";
    case Type::Header:
        return "u32[4]";
    case Type::Block:
        return "block";
    }
    return "";
}

std::string_view direction_name(Direction direction) noexcept
{
    switch (direction) {
    case Direction::In:
        return "in";
    case Direction::Out:
        return "out";
    case Direction::InOut:
        return "in/out";
    }
    return "";
}

const catalogue::Command *Signature::catalogue_command() const noexcept
{
    return message.empty() ? nullptr : catalogue::find(message);
}

std::optional<std::size_t> Signature::param(std::string_view option) const noexcept
{
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].option == option)
            return i;
    return std::nullopt;
}

std::span<const Signature> signatures() noexcept
{
    return kSignatures;
}

const Signature *find(std::string_view name) noexcept
{
    for (const Signature &s : kSignatures)
        if (s.command == name || s.c_name == name)
            return &s;
    return nullptr;
}

// The widths that the command line and the bindings check are the struct's.
static_assert(kFcaBits == std::array<unsigned, 6>{sizeof(VideoFca::hue) * 8, sizeof(VideoFca::satsin) * 8,
                                                  sizeof(VideoFca::satcos) * 8, sizeof(VideoFca::bReserved) * 8,
                                                  sizeof(VideoFca::saturation) * 8, sizeof(VideoFca::wReserved) * 8});

std::string settle_tool_header(const Signature &signature, std::span<Value> args, std::size_t payload_bytes,
                               bool header_given)
{
    if (!signature.tool() || args.size() != signature.params.size())
        return {};
    std::optional<std::size_t> header, payload;
    for (std::size_t i = 0; i < signature.params.size(); ++i) {
        if (signature.params[i].type == Type::Header)
            header = i;
        else if (signature.params[i].type == Type::Block)
            payload = i;
    }
    if (!header)
        return {};
    std::array<uint32_t, 4> &words = args[*header].header;
    if (signature.params[*header].direction == Direction::InOut) {
        if (words[kToolDirectionWord] == 0)
            words[kToolDirectionWord] = kToolRead;
        return {};
    }
    if (!payload || signature.params[*payload].direction != Direction::In)
        return {};
    const auto word = static_cast<std::size_t>(signature.length_word);
    if (!header_given)
        words[word] = static_cast<uint32_t>(payload_bytes);
    else if (words[word] != payload_bytes)
        return "the header's word " + std::to_string(word) + " gives " + std::to_string(words[word]) +
               " payload bytes, the payload holds " + std::to_string(payload_bytes);
    return {};
}

std::size_t block_bytes(const Signature &signature, std::size_t index, std::span<const Value> args) noexcept
{
    if (index >= signature.params.size() || args.size() != signature.params.size())
        return 0;
    const Param &p = signature.params[index];
    if (p.type != Type::Block)
        return 0;
    if (p.block_size != 0)
        return p.block_size;
    if (!signature.tool())
        return 0;
    const auto word = static_cast<std::size_t>(signature.length_word);
    if (p.direction == Direction::In) {
        // A WRITE copies as many bytes as the caller's length word says.
        for (std::size_t i = 0; i < args.size(); ++i)
            if (signature.params[i].type == Type::Header)
                return args[i].header[word];
        return 0;
    }
    // A READ copies at most the room behind the header.
    uint32_t chunk = signature.chunk_size;
    for (std::size_t i = 0; chunk == 0 && i < args.size(); ++i)
        if (signature.params[i].c_name == "dChunkSize")
            chunk = args[i].number;
    return wire::tool_payload_room(chunk);
}

std::optional<int> call(const Signature &signature, std::span<Value> args) noexcept
{
    if (signature.thunk == nullptr || args.size() != signature.params.size())
        return std::nullopt;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (signature.params[i].type == Type::Block && args[i].block.size() < block_bytes(signature, i, args))
            return std::nullopt;
    return signature.thunk(args.data());
}

bool key(const Signature &signature, const Param &param) noexcept
{
    const catalogue::Command *command = signature.catalogue_command();
    if (command == nullptr || !param.input())
        return false;
    for (std::string_view name : param.fills)
        if (const catalogue::Field *f = command->field(name); f != nullptr && f->kind == catalogue::Kind::Key)
            return true;
    return false;
}

std::vector<std::size_t> argument_order(const Signature &signature)
{
    constexpr std::string_view kFirst[] = {"mask", "disp", "src"};
    const auto rank = [&](const Param &p) -> std::size_t {
        if (!key(signature, p))
            return std::size(kFirst) + 1;
        for (std::size_t r = 0; r < std::size(kFirst); ++r)
            if (p.option == kFirst[r])
                return r;
        return std::size(kFirst);
    };
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < signature.params.size(); ++i)
        if (signature.params[i].input())
            order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return rank(signature.params[a]) < rank(signature.params[b]);
    });
    return order;
}

std::string field_option_name(std::span<const std::string_view> fields, std::string_view c_param)
{
    return std::string(field_option_of(fields, c_param).view());
}

std::string command_name(std::string_view c_name)
{
    return std::string(command_of(c_name).view());
}

std::string option_name(std::string_view c_param)
{
    return std::string(option_of(c_param).view());
}

} // namespace dispmw::signatures
