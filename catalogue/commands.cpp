// SPDX-License-Identifier: MIT
// The table of every command: names, services, exports and fields, each
// field's offset and width taken from the record that the library sends.
#include "catalogue/catalogue.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wire/aspect.h"
#include "wire/codes.h"
#include "wire/picture.h"
#include "wire/scaling.h"
#include "wire/services.h"
#include "wire/single_value.h"
#include "wire/tools.h"
#include "wire/windows.h"

namespace dispmw::catalogue {
namespace {

using namespace wire;

// clang-format off
// A field of record R, read from its declaration.
#define FIELD(R, member, name, kind, show) \
    Field{name, static_cast<uint16_t>(offsetof(R, member)), static_cast<uint16_t>(sizeof(R::member)), Kind::kind, Show::show}
// Element i of an array member.
#define ELEMENT(R, member, i, name, kind, show)                                                      \
    Field{name, static_cast<uint16_t>(offsetof(R, member) + (i) * sizeof(R::member[0])),            \
          static_cast<uint16_t>(sizeof(R::member[0])), Kind::kind, Show::show}
// clang-format on
#define KEY(R, member, name, show) FIELD(R, member, name, Key, show)
#define VALUE(R, member, name, show) FIELD(R, member, name, Value, show)
#define REPLY(R, member, name, show) FIELD(R, member, name, Reply, show)
#define FILL(R, member) FIELD(R, member, #member, Filler, Bytes)

// A query's fields are its setter's, with the values answered by the
// driver; a value the query does not read back is sent as zero.
template <std::size_t N>
constexpr std::array<Field, N> answered(const Field (&fields)[N], std::string_view not_read = {})
{
    std::array<Field, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = fields[i];
        if (out[i].kind == Kind::Value)
            out[i].kind = out[i].name == not_read ? Kind::Filler : Kind::Reply;
    }
    return out;
}

// Single-value commands.
constexpr Field kWord[] = {VALUE(WordRecord, value, "value", Hex)};
constexpr auto kWordAnswer = answered(kWord);
constexpr Field kEnableWord[] = {VALUE(WordRecord, value, "enable", Hex)};
constexpr auto kEnableWordAnswer = answered(kEnableWord);
constexpr Field kByte[] = {VALUE(ByteRecord, value, "value", Hex), FILL(ByteRecord, pad)};
constexpr Field kDecimalByte[] = {VALUE(ByteRecord, value, "value", Decimal), FILL(ByteRecord, pad)};
constexpr Field kBgColor[] = {VALUE(BgColorRecord, comp0, "comp0", Hex), VALUE(BgColorRecord, comp1, "comp1", Hex),
                              VALUE(BgColorRecord, comp2, "comp2", Hex), FILL(BgColorRecord, pad)};
constexpr Field kPlaneEnable[] = {KEY(PlaneEnableRecord, plane_sel, "plane", Decimal),
                                  VALUE(PlaneEnableRecord, enable, "enable", Hex), FILL(PlaneEnableRecord, pad)};
constexpr auto kPlaneEnableAnswer = answered(kPlaneEnable);
constexpr Field kMaskSel[] = {VALUE(MaskSelRecord, mask_sel, "mask_sel", Hex),
                              VALUE(MaskSelRecord, sd_enable, "sd_enable", Hex), FILL(MaskSelRecord, pad)};

// Windows, crop and the Dmix plane.
constexpr Field kSrcWin[] = {KEY(SrcWinRecord, plane_mask, "mask", Hex), VALUE(SrcWinRecord, win, "win", Window),
                             FILL(SrcWinRecord, pad)};
constexpr auto kSrcWinAnswer = answered(kSrcWin);
constexpr Field kDispWin[] = {KEY(DispWinRecord, plane_mask, "mask", Hex), KEY(DispWinRecord, disp_id, "disp", Hex),
                              VALUE(DispWinRecord, win, "win", Window), FILL(DispWinRecord, pad)};
constexpr auto kDispWinAnswer = answered(kDispWin);
constexpr Field kSrcAndDispWin[] = {
    KEY(SrcAndDispWinRecord, plane_mask, "mask", Hex), VALUE(SrcAndDispWinRecord, src_win, "src_win", Window),
    KEY(SrcAndDispWinRecord, disp_id, "disp", Hex), VALUE(SrcAndDispWinRecord, disp_win, "disp_win", Window),
    FILL(SrcAndDispWinRecord, pad)};
constexpr Field kExtScan[] = {KEY(ExtScanRecord, plane_mask, "mask", Hex),
                              VALUE(ExtScanRecord, ext_scan_ctrl, "ctrl", Hex),
                              ELEMENT(ExtScanRecord, crop_ratio, 0, "crop0", Value, Hex),
                              ELEMENT(ExtScanRecord, crop_ratio, 1, "crop1", Value, Hex),
                              ELEMENT(ExtScanRecord, crop_ratio, 2, "crop2", Value, Hex),
                              ELEMENT(ExtScanRecord, crop_ratio, 3, "crop3", Value, Hex),
                              FILL(ExtScanRecord, pad)};
// The query sends zero in the control word and does not read it back.
constexpr auto kExtScanAnswer = answered(kExtScan, "ctrl");
constexpr Field kDmixPlane[] = {VALUE(DmixPlaneRecord, disp_fmt, "fmt", Hex),
                                VALUE(DmixPlaneRecord, win, "win", Window)};
constexpr auto kDmixPlaneAnswer = answered(kDmixPlane);

// Aspect, span and source information.
constexpr Field kSpanMode[] = {KEY(SpanModeRecord, disp_id, "disp", Hex),
                               VALUE(SpanModeRecord, span_mode, "mode", Signed)}; // logged signed
constexpr auto kSpanModeAnswer = answered(kSpanMode);
constexpr Field kSrcAfd[] = {REPLY(SrcAfdRecord, afd, "afd", Hex), FILL(SrcAfdRecord, pad)};
constexpr Field kDispAspect[] = {
    VALUE(DispAspectRecord, exp_mode, "exp_mode", Hex), VALUE(DispAspectRecord, aspect_ratio, "ratio", Hex),
    VALUE(DispAspectRecord, aspect_ratio_ext, "ratio_ext", Hex), FILL(DispAspectRecord, pad)};
constexpr auto kDispAspectAnswer = answered(kDispAspect);
constexpr Field kCodecSize[] = {KEY(CodecSizeRecord, src_id, "src", Hex),
                                REPLY(CodecSizeRecord, codec_size0, "size0", Decimal),
                                REPLY(CodecSizeRecord, codec_size1, "size1", Decimal)};
constexpr Field kSrcMemInfo[] = {KEY(SrcMemInfoRecord, src_id, "src", Hex),
                                 REPLY(SrcMemInfoRecord, mem_info0, "info0", Hex),
                                 REPLY(SrcMemInfoRecord, mem_info1, "info1", Hex),
                                 REPLY(SrcMemInfoRecord, mem_info2, "info2", Hex), FILL(SrcMemInfoRecord, pad)};
constexpr Field kFrmRate[] = {KEY(DispFrmRateRecord, disp_id, "disp", Hex),
                              VALUE(DispFrmRateRecord, frm_rate, "rate", Decimal)};
constexpr auto kFrmRateAnswer = answered(kFrmRate);
constexpr Field kAtgFormat[] = {REPLY(AtgFormatRecord, atg_format, "format", Decimal)};
constexpr Field kDtgFormat[] = {REPLY(DtgFormatRecord, dtg_format, "format", Decimal),
                                REPLY(DtgFormatRecord, frm_rate_type, "rate_type", Decimal)};

// Scaling, routing and display modes.
constexpr Field kOsdScaling[] = {
    KEY(OsdScalingRecord, window, "window", Hex),   FILL(OsdScalingRecord, zero),
    VALUE(OsdScalingRecord, start_x, "x", Decimal), VALUE(OsdScalingRecord, start_y, "y", Decimal),
    VALUE(OsdScalingRecord, res_w, "w", Decimal),   VALUE(OsdScalingRecord, res_h, "h", Decimal)};
constexpr Field kOsdWindow[] = {KEY(OsdWindowRecord, window, "window", Hex)};
constexpr Field kUpdateScaling[] = {KEY(UpdateScalingRecord, inst_id, "inst", Hex),
                                    VALUE(UpdateScalingRecord, scaling_param, "param", Hex)};
constexpr Field kDispEnable[] = {KEY(DispEnableRecord, inst_id, "inst", Hex),
                                 VALUE(DispEnableRecord, enable, "enable", Hex), FILL(DispEnableRecord, pad)};
constexpr auto kDispEnableAnswer = answered(kDispEnable);
constexpr Field kDirectFlip[] = {
    VALUE(DirectFlipRecord, flip_param0, "param0", Hex), VALUE(DirectFlipRecord, flip_param1, "param1", Hex),
    VALUE(DirectFlipRecord, flip_param2, "param2", Hex), VALUE(DirectFlipRecord, flip_data, "data", Bytes)};
constexpr Field kActivePlane[] = {KEY(ActivePlaneRecord, disp_id, "disp", Hex),
                                  REPLY(ActivePlaneRecord, active_plane, "plane", Hex)};
constexpr Field kVideoSrcToDisp[] = {KEY(VideoSrcToDispRecord, disp_id, "disp", Hex),
                                     VALUE(VideoSrcToDispRecord, video_src, "src", Hex)};
constexpr auto kVideoSrcToDispAnswer = answered(kVideoSrcToDisp);
constexpr Field kVideoSrcToDispRatio[] = {KEY(VideoSrcToDispRatioRecord, disp_id, "disp", Hex),
                                          VALUE(VideoSrcToDispRatioRecord, video_src, "src", Hex),
                                          VALUE(VideoSrcToDispRatioRecord, ratio, "ratio", Hex)};
constexpr Field kDumpVppBuf[] = {VALUE(DumpVppBufRecord, dump_param0, "param0", Hex),
                                 VALUE(DumpVppBufRecord, dump_param1, "param1", Hex)};
constexpr Field kDisplayModeBgc[] = {
    KEY(DisplayModeBgcRecord, disp_id, "disp", Hex), VALUE(DisplayModeBgcRecord, bgc0, "bgc0", Hex),
    VALUE(DisplayModeBgcRecord, bgc1, "bgc1", Hex), VALUE(DisplayModeBgcRecord, bgc2, "bgc2", Hex)};
constexpr auto kDisplayModeBgcAnswer = answered(kDisplayModeBgc);
constexpr Field kDisplayMode[] = {KEY(DisplayModeRecord, disp_id, "disp", Hex),
                                  VALUE(DisplayModeRecord, display_mode, "mode", Decimal)};
constexpr auto kDisplayModeAnswer = answered(kDisplayMode);
constexpr Field kOutputRatio[] = {KEY(DispOutputRatioRecord, id, "id", Signed),
                                  VALUE(DispOutputRatioRecord, ratio_mode, "mode", Signed),
                                  KEY(DispOutputRatioRecord, ratio_param, "param", Hex)};
constexpr auto kOutputRatioAnswer = answered(kOutputRatio);

// Colour and luma adjustments.
constexpr Field kHue[] = {KEY(SelectedWordRecord, disp_id, "disp", Hex), VALUE(SelectedWordRecord, value, "hue", Hex)};
constexpr auto kHueAnswer = answered(kHue);
constexpr Field kSaturation[] = {KEY(SaturationRecord, disp_id, "disp", Hex), FILL(SaturationRecord, pad0),
                                 VALUE(SaturationRecord, saturation, "saturation", Double),
                                 FILL(SaturationRecord, pad1)};
constexpr auto kSaturationAnswer = answered(kSaturation);
constexpr Field kContrast[] = {KEY(SelectedByteRecord, disp_id, "disp", Hex),
                               VALUE(SelectedByteRecord, value, "contrast", Hex), FILL(SelectedByteRecord, pad)};
constexpr auto kContrastAnswer = answered(kContrast);
constexpr Field kBrightness[] = {KEY(SelectedByteRecord, disp_id, "disp", Hex),
                                 VALUE(SelectedByteRecord, value, "brightness", Hex), FILL(SelectedByteRecord, pad)};
constexpr auto kBrightnessAnswer = answered(kBrightness);
constexpr Field kLuma[] = {KEY(LumaRecord, plane_id, "plane", Decimal),
                           VALUE(LumaRecord, brightness, "brightness", Signed),
                           VALUE(LumaRecord, contrast, "contrast", Signed)};
constexpr auto kLumaAnswer = answered(kLuma);
// clang-format off
#define FCA_FIELD(member, name, show)                                                                     \
    Field{name, static_cast<uint16_t>(offsetof(FcaRecord, fca) + offsetof(VideoFca, member)),            \
          static_cast<uint16_t>(sizeof(VideoFca::member)), Kind::Value, Show::show}
// clang-format on
constexpr Field kFca[] = {KEY(FcaRecord, video_id, "video", Decimal), FCA_FIELD(hue, "hue", Signed),
                          FCA_FIELD(satsin, "satsin", Hex),           FCA_FIELD(satcos, "satcos", Hex),
                          FCA_FIELD(bReserved, "reserved0", Hex),     FCA_FIELD(saturation, "saturation", Decimal),
                          FCA_FIELD(wReserved, "reserved1", Hex),     FILL(FcaRecord, pad)};
constexpr auto kFcaAnswer = answered(kFca);
#undef FCA_FIELD

// The messages of the other services.
constexpr Field kChunkWord[] = {Field{"chunk", 0, static_cast<uint16_t>(kToolMessageLength), Kind::Value, Show::Hex}};
constexpr Field kPqEntry[] = {Field{"entry", 0, static_cast<uint16_t>(kPqEntryLength), Kind::Value, Show::Bytes},
                              Field{"answer", 0, static_cast<uint16_t>(kPqEntryLength), Kind::Reply, Show::Bytes}};
constexpr Field kSdbgCmd[] = {Field{"record", 0, static_cast<uint16_t>(kSdbgCmdLength), Kind::Value, Show::Bytes},
                              Field{"answer", 0, static_cast<uint16_t>(kSdbgCmdLength), Kind::Reply, Show::Bytes}};

constexpr std::span<const Field> kNoFields{};

#undef FIELD
#undef ELEMENT
#undef KEY
#undef VALUE
#undef REPLY
#undef FILL

// The exports of a command, as one array each.
#define EXPORTS(name, ...) constexpr std::string_view name[] = {__VA_ARGS__};
EXPORTS(xGetSrcAfd, "MID_DISP_GetSrcAfd")
EXPORTS(xSetDispAspect, "MID_DISP_SetDispAspect")
EXPORTS(xGetDispAspect, "MID_DISP_GetDispAspect")
EXPORTS(xSetSrcWin, "MID_DISP_SetSrcWin")
EXPORTS(xGetSrcWin, "MID_DISP_GetSrcWin")
EXPORTS(xGetCodecSize, "MID_DISP_GetCodecSize")
EXPORTS(xGetSrcMemInfoEx, "MID_DISP_GetSrcMemInfoEx", "MID_DISP_GetSrcMemInfo")
EXPORTS(xSetExtScanInfo, "MID_DISP_SetExtScanInfo")
EXPORTS(xGetExtScanInfo, "MID_DISP_GetExtScanInfo")
EXPORTS(xSetDispWin, "MID_DISP_SetDispWin")
EXPORTS(xGetDispWin, "MID_DISP_GetDispWin")
EXPORTS(xSetSrcWin_and_SetDispWin, "MID_DISP_SetSrcWin_and_SetDispWin")
EXPORTS(xSetDmixPlane, "MID_DISP_SetDmixPlane")
EXPORTS(xGetDmixPlane, "MID_DISP_GetDmixPlane")
EXPORTS(xEnableOsdScaling, "MID_DISP_EnableOsdScaling")
EXPORTS(xDisableOsdScaling, "MID_DISP_DisableOsdScaling")
EXPORTS(xUpdateScaling, "MID_DISP_UpdateScaling")
EXPORTS(xSetDispFrmRate, "MID_DISP_SetDispFrmRate")
EXPORTS(xGetDispFrmRate, "MID_DISP_GetDispFrmRate")
EXPORTS(xSetHue, "MID_DISP_SetHue")
EXPORTS(xSetSaturation, "MID_DISP_SetSaturation")
EXPORTS(xSetContrast, "MID_DISP_SetContrast")
EXPORTS(xSetBrightness, "MID_DISP_SetBrightness")
EXPORTS(xSetBgColor, "MID_DISP_SetBgColor")
EXPORTS(xSetBleEnable, "MID_DISP_SetBleEnable")
EXPORTS(xSetSrcPlaneEnableEx, "MID_DISP_SetSrcPlaneEnableEx", "MID_DISP_SetSrcPlaneEnable")
EXPORTS(xGetSrcPlaneEnableEx, "MID_DISP_GetSrcPlaneEnableEx", "MID_DISP_GetSrcPlaneEnable")
EXPORTS(xSetDacOutputPath, "MID_DISP_SetDacOutputPath")
EXPORTS(xSetMaskSel, "MID_DISP_SetMaskSel")
EXPORTS(xSetForceDispMode, "MID_DISP_SetForceDispMode")
EXPORTS(xSetDispEnableEx, "MID_DISP_SetDispEnableEx")
EXPORTS(xGetDispEnableEx, "MID_DISP_GetDispEnableEx")
EXPORTS(xDirectFlipBufferEx, "MID_DISP_DirectFlipBufferEx")
EXPORTS(xGetActivePlane, "MID_DISP_GetActivePlane")
EXPORTS(xGetATGFormat, "MID_DISP_GetATGFormat")
EXPORTS(xGetDTGFormat, "MID_DISP_GetDTGFormat")
EXPORTS(xSetVpp2BackgroundLayer, "MID_DISP_SetVpp2BackgroundLayer")
EXPORTS(xGetVpp2BackgroundLayer, "MID_DISP_GetVpp2BackgroundLayer")
EXPORTS(xSetG2dBackgroundLayer, "MID_DISP_SetG2dBackgroundLayer")
EXPORTS(xGetG2dBackgroundLayer, "MID_DISP_GetG2dBackgroundLayer")
EXPORTS(xSetDispDisableDirectly, "MID_DISP_SetDispDisableDirectly")
EXPORTS(xGetSysMode, "MID_DISP_GetSysMode")
EXPORTS(xSetSysMode, "MID_DISP_SetSysMode")
EXPORTS(xGetVideoSrcToDisp, "MID_DISP_GetVideoSrcToDisp")
EXPORTS(xSetVideoSrcToDisp, "MID_DISP_SetVideoSrcToDisp")
EXPORTS(xSetDispSpanMode, "MID_DISP_SetDispSpanMode")
EXPORTS(xGetDispSpanMode, "MID_DISP_GetDispSpanMode")
EXPORTS(xSet_Video_Luma, "MID_DISP_Set_Video_Luma")
EXPORTS(xGet_Video_Luma, "MID_DISP_Get_Video_Luma")
EXPORTS(xSet_Video_FCA, "MID_DISP_Set_Video_FCA")
EXPORTS(xGet_Video_FCA, "MID_DISP_Get_Video_FCA")
EXPORTS(xSetOverscanMode, "MID_DISP_SetOverscanMode")
EXPORTS(xGetOverscanMode, "MID_DISP_GetOverscanMode")
EXPORTS(xDump_Vpp_Buf, "MID_DISP_Dump_Vpp_Buf")
EXPORTS(xScene_Select, "MID_DISP_Scene_Select")
EXPORTS(xBlack_Panel, "MID_DISP_Black_Panel")
EXPORTS(xGetHue, "MID_DISP_GetHue")
EXPORTS(xGetSaturation, "MID_DISP_GetSaturation")
EXPORTS(xGetContrast, "MID_DISP_GetContrast")
EXPORTS(xGetBrightness, "MID_DISP_GetBrightness")
EXPORTS(xGamma_Change, "MID_DISP_Gamma_Change")
EXPORTS(xSet_VppBlackScreenAfterClose, "MID_DISP_Set_VppBlackScreenAfterClose")
EXPORTS(xSetSupFrontPanelLayerON, "MID_DISP_SetSupFrontPanelLayerON")
EXPORTS(xSetSupFrontPanelLayerOFF, "MID_DISP_SetSupFrontPanelLayerOFF")
EXPORTS(xPQ_Disable, "MID_DISP_PQ_Disable")
EXPORTS(xSet_HomeUIEnable, "MID_DISP_Set_HomeUIEnable")
EXPORTS(xSet_DisplayModeBgc, "MID_DISP_Set_DisplayModeBgc")
EXPORTS(xSet_DisplayMode, "MID_DISP_Set_DisplayMode")
EXPORTS(xGet_DisplayModeBgc, "MID_DISP_Get_DisplayModeBgc")
EXPORTS(xGet_DisplayMode, "MID_DISP_Get_DisplayMode")
EXPORTS(xSet_DispOutputRatio, "MID_DISP_Set_DispOutputRatio")
EXPORTS(xGet_DispOutputRatio, "MID_DISP_Get_DispOutputRatio")
EXPORTS(xSet_ClosedCaptionEnable, "MID_DISP_Set_ClosedCaptionEnable")
EXPORTS(xGet_ClosedCaptionEnable, "MID_DISP_Get_ClosedCaptionEnable")
EXPORTS(xSet_CVBS_DAC_Switch, "MID_DISP_Set_CVBS_DAC_Switch")
EXPORTS(xSet_System_NP_Format, "MID_DISP_Set_System_NP_Format")
EXPORTS(xSetVideoSrcToDispWithRatio, "MID_DISP_SetVideoSrcToDispWithRatio")
EXPORTS(xSet_Osd_Luma, "MID_DISP_Set_Osd_Luma")
EXPORTS(xGet_Osd_Luma, "MID_DISP_Get_Osd_Luma")
EXPORTS(xTVD_SetContrast, "MID_TVD_SetContrast")
EXPORTS(xTVD_SetBrightness, "MID_TVD_SetBrightness")
EXPORTS(xTVD_SetSaturation, "MID_TVD_SetSaturation")
EXPORTS(xTVD_SetHue, "MID_TVD_SetHue")
EXPORTS(xSetSharpness, "MID_DISP_SetSharpness")
EXPORTS(xPQ_Entry, "MID_PQ_Entry")
EXPORTS(xPQ_Tool, "MID_DISP_PQ_Tool_READ", "MID_DISP_PQ_Tool_WRITE")
EXPORTS(xPanel_Tool, "MID_DISP_Panel_Tool_READ", "MID_DISP_Panel_Tool_WRITE")
EXPORTS(xSDBG_CMD, "MID_DISP_SDBG_CMD_READ", "MID_DISP_SDBG_CMD_WRITE")
#undef EXPORTS

// A display command: its code's name, its record, what it sets or reads.
// clang-format off
#define DISP(name, R, state, fields) \
    Command{#name, IPC_SVC_DISP, static_cast<uint32_t>(Code::name), sizeof(R), state, x##name, fields}
// clang-format on

constexpr Command kCommands[] = {
    DISP(GetSrcAfd, SrcAfdRecord, "src_afd", kSrcAfd),
    DISP(SetDispAspect, DispAspectRecord, "disp_aspect", kDispAspect),
    DISP(GetDispAspect, DispAspectRecord, "disp_aspect", kDispAspectAnswer),
    DISP(SetSrcWin, SrcWinRecord, "src_win", kSrcWin),
    DISP(GetSrcWin, SrcWinRecord, "src_win", kSrcWinAnswer),
    DISP(GetCodecSize, CodecSizeRecord, "codec_size", kCodecSize),
    DISP(GetSrcMemInfoEx, SrcMemInfoRecord, "src_mem_info", kSrcMemInfo),
    DISP(SetExtScanInfo, ExtScanRecord, "ext_scan", kExtScan),
    DISP(GetExtScanInfo, ExtScanRecord, "ext_scan", kExtScanAnswer),
    DISP(SetDispWin, DispWinRecord, "disp_win", kDispWin),
    DISP(GetDispWin, DispWinRecord, "disp_win", kDispWinAnswer),
    DISP(SetSrcWin_and_SetDispWin, SrcAndDispWinRecord, "", kSrcAndDispWin),
    DISP(SetDmixPlane, DmixPlaneRecord, "dmix_plane", kDmixPlane),
    DISP(GetDmixPlane, DmixPlaneRecord, "dmix_plane", kDmixPlaneAnswer),
    DISP(EnableOsdScaling, OsdScalingRecord, "osd_scaling", kOsdScaling),
    DISP(DisableOsdScaling, OsdWindowRecord, "osd_scaling", kOsdWindow),
    DISP(UpdateScaling, UpdateScalingRecord, "scaling", kUpdateScaling),
    DISP(SetDispFrmRate, DispFrmRateRecord, "frm_rate", kFrmRate),
    DISP(GetDispFrmRate, DispFrmRateRecord, "frm_rate", kFrmRateAnswer),
    DISP(SetHue, SelectedWordRecord, "hue", kHue),
    DISP(SetSaturation, SaturationRecord, "saturation", kSaturation),
    DISP(SetContrast, SelectedByteRecord, "contrast", kContrast),
    DISP(SetBrightness, SelectedByteRecord, "brightness", kBrightness),
    DISP(SetBgColor, BgColorRecord, "bg_color", kBgColor),
    DISP(SetBleEnable, ByteRecord, "ble_enable", kByte),
    DISP(SetSrcPlaneEnableEx, PlaneEnableRecord, "src_plane_enable", kPlaneEnable),
    DISP(GetSrcPlaneEnableEx, PlaneEnableRecord, "src_plane_enable", kPlaneEnableAnswer),
    DISP(SetDacOutputPath, WordRecord, "dac_output_path", kWord),
    DISP(SetMaskSel, MaskSelRecord, "mask_sel", kMaskSel),
    DISP(SetForceDispMode, WordRecord, "force_disp_mode", kWord),
    DISP(SetDispEnableEx, DispEnableRecord, "disp_enable", kDispEnable),
    DISP(GetDispEnableEx, DispEnableRecord, "disp_enable", kDispEnableAnswer),
    DISP(DirectFlipBufferEx, DirectFlipRecord, "", kDirectFlip),
    DISP(GetActivePlane, ActivePlaneRecord, "active_plane", kActivePlane),
    DISP(GetATGFormat, AtgFormatRecord, "atg_format", kAtgFormat),
    DISP(GetDTGFormat, DtgFormatRecord, "dtg_format", kDtgFormat),
    DISP(SetVpp2BackgroundLayer, WordRecord, "vpp2_background_layer", kEnableWord),
    DISP(GetVpp2BackgroundLayer, WordRecord, "vpp2_background_layer", kEnableWordAnswer),
    DISP(SetG2dBackgroundLayer, WordRecord, "g2d_background_layer", kEnableWord),
    DISP(GetG2dBackgroundLayer, WordRecord, "g2d_background_layer", kEnableWordAnswer),
    DISP(SetDispDisableDirectly, WordRecord, "", kWord),
    DISP(GetSysMode, WordRecord, "sys_mode", kWordAnswer),
    DISP(SetSysMode, WordRecord, "sys_mode", kWord),
    DISP(GetVideoSrcToDisp, VideoSrcToDispRecord, "video_src_to_disp", kVideoSrcToDispAnswer),
    DISP(SetVideoSrcToDisp, VideoSrcToDispRecord, "video_src_to_disp", kVideoSrcToDisp),
    DISP(SetDispSpanMode, SpanModeRecord, "span_mode", kSpanMode),
    DISP(GetDispSpanMode, SpanModeRecord, "span_mode", kSpanModeAnswer),
    DISP(Set_Video_Luma, LumaRecord, "video_luma", kLuma),
    DISP(Get_Video_Luma, LumaRecord, "video_luma", kLumaAnswer),
    DISP(Set_Video_FCA, FcaRecord, "video_fca", kFca),
    DISP(Get_Video_FCA, FcaRecord, "video_fca", kFcaAnswer),
    DISP(SetOverscanMode, WordRecord, "overscan_mode", kWord),
    DISP(GetOverscanMode, WordRecord, "overscan_mode", kWordAnswer),
    DISP(Dump_Vpp_Buf, DumpVppBufRecord, "", kDumpVppBuf),
    DISP(Scene_Select, WordRecord, "scene", kWord),
    DISP(Black_Panel, WordRecord, "black_panel", kWord),
    DISP(GetHue, SelectedWordRecord, "hue", kHueAnswer),
    DISP(GetSaturation, SaturationRecord, "saturation", kSaturationAnswer),
    DISP(GetContrast, SelectedByteRecord, "contrast", kContrastAnswer),
    DISP(GetBrightness, SelectedByteRecord, "brightness", kBrightnessAnswer),
    DISP(Gamma_Change, WordRecord, "gamma", kWord),
    DISP(Set_VppBlackScreenAfterClose, WordRecord, "vpp_black_screen_after_close", kEnableWord),
    DISP(SetSupFrontPanelLayerON, CodeRecord, "sup_front_panel_layer", kNoFields),
    DISP(SetSupFrontPanelLayerOFF, CodeRecord, "sup_front_panel_layer", kNoFields),
    DISP(PQ_Disable, CodeRecord, "pq_disable", kNoFields),
    DISP(Set_HomeUIEnable, WordRecord, "home_ui_enable", kEnableWord),
    DISP(Set_DisplayModeBgc, DisplayModeBgcRecord, "display_mode_bgc", kDisplayModeBgc),
    DISP(Set_DisplayMode, DisplayModeRecord, "display_mode", kDisplayMode),
    DISP(Get_DisplayModeBgc, DisplayModeBgcRecord, "display_mode_bgc", kDisplayModeBgcAnswer),
    DISP(Get_DisplayMode, DisplayModeRecord, "display_mode", kDisplayModeAnswer),
    DISP(Set_DispOutputRatio, DispOutputRatioRecord, "output_ratio", kOutputRatio),
    DISP(Get_DispOutputRatio, DispOutputRatioRecord, "output_ratio", kOutputRatioAnswer),
    DISP(Set_ClosedCaptionEnable, WordRecord, "closed_caption_enable", kEnableWord),
    DISP(Get_ClosedCaptionEnable, WordRecord, "closed_caption_enable", kEnableWordAnswer),
    DISP(Set_CVBS_DAC_Switch, WordRecord, "cvbs_dac_switch", kWord),
    DISP(Set_System_NP_Format, WordRecord, "system_np_format", kWord),
    DISP(SetVideoSrcToDispWithRatio, VideoSrcToDispRatioRecord, "video_src_to_disp", kVideoSrcToDispRatio),
    DISP(Set_Osd_Luma, LumaRecord, "osd_luma", kLuma),
    DISP(Get_Osd_Luma, LumaRecord, "osd_luma", kLumaAnswer),
    DISP(TVD_SetContrast, ByteRecord, "tvd_contrast", kDecimalByte),
    DISP(TVD_SetBrightness, ByteRecord, "tvd_brightness", kDecimalByte),
    DISP(TVD_SetSaturation, ByteRecord, "tvd_saturation", kDecimalByte),
    DISP(TVD_SetHue, ByteRecord, "tvd_hue", kDecimalByte),
    DISP(SetSharpness, ByteRecord, "sharpness", kByte),
    // The other services carry messages of their own layouts.
    Command{"PQ_Entry", IPC_SVC_PQ, kNoCode, kPqEntryLength, "pq_entry", xPQ_Entry, kPqEntry},
    Command{"PQ_Tool", IPC_SVC_PQ, kNoCode, kToolMessageLength, "pq_tool", xPQ_Tool, kChunkWord},
    Command{"Panel_Tool", IPC_SVC_PANEL_TOOL, kNoCode, kToolMessageLength, "panel_tool", xPanel_Tool, kChunkWord},
    Command{"SDBG_CMD", IPC_SVC_SDEBUG, kNoCode, kSdbgCmdLength, "sdbg", xSDBG_CMD, kSdbgCmd},
};
#undef DISP

constexpr bool codes_ascend()
{
    uint32_t last = 0;
    for (const Command &c : kCommands) {
        if (c.service != IPC_SVC_DISP)
            break;
        if (c.code <= last)
            return false;
        last = c.code;
    }
    return true;
}
static_assert(codes_ascend(), "the display commands are listed in code order");

// The display commands come first; find_code() searches only them.
constexpr std::size_t kDisplayCommands =
    static_cast<std::size_t>(std::ranges::count(kCommands, IPC_SVC_DISP, &Command::service));
static_assert(std::ranges::is_partitioned(kCommands, [](const Command &c) { return c.service == IPC_SVC_DISP; }),
              "the display commands come before the messages of the other services");

} // namespace

std::span<const Command> commands() noexcept
{
    return kCommands;
}

const Command *find_code(uint32_t code) noexcept
{
    const auto display = std::span(kCommands).first(kDisplayCommands);
    const auto it = std::lower_bound(display.begin(), display.end(), code,
                                     [](const Command &c, uint32_t wanted) { return c.code < wanted; });
    return it != display.end() && it->code == code ? &*it : nullptr;
}

const Command *find(std::string_view name) noexcept
{
    for (const Command &c : kCommands) {
        if (c.name == name)
            return &c;
        for (std::string_view e : c.exports)
            if (e == name)
                return &c;
    }
    return nullptr;
}

} // namespace dispmw::catalogue
