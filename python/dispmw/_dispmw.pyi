# SPDX-License-Identifier: MIT
# The stub of dispmw._dispmw, written by python/tests/stubgen.py from the module;
# python/tests/test_stub.py checks it against the module.
from typing import NamedTuple, Sequence

from ._types import VideoFca, Window

__version__: str

def library_version() -> str: ...

class DmixPlane(NamedTuple):
    fmt: int
    win: Window

class DispAspect(NamedTuple):
    exp_mode: int
    ratio: int
    ratio_ext: int

class CodecSize(NamedTuple):
    size0: int
    size1: int

class SrcMemInfoEx(NamedTuple):
    info0: int
    info1: int
    info2: int

class SrcMemInfo(NamedTuple):
    info0: int
    info1: int
    info2: int

class DtgFormat(NamedTuple):
    format: int | None
    rate_type: int | None

class DisplayModeBgc(NamedTuple):
    bgc0: int
    bgc1: int
    bgc2: int

class VideoLuma(NamedTuple):
    brightness: int
    contrast: int

class OsdLuma(NamedTuple):
    brightness: int
    contrast: int

class PanelToolRead(NamedTuple):
    header: tuple[int, int, int, int]
    payload: bytes

class PqToolRead(NamedTuple):
    header: tuple[int, int, int, int]
    payload: bytes

def set_bg_color(comp0: int, comp1: int, comp2: int) -> None:
    """Set the background colour. (MID_DISP_SetBgColor)"""

def set_ble_enable(value: int) -> None:
    """Switch the BLE block on or off. (MID_DISP_SetBleEnable)"""

def set_src_plane_enable_ex(plane: int, enable: int) -> None:
    """Enable or disable a source plane. (MID_DISP_SetSrcPlaneEnableEx)"""

def set_src_plane_enable(enable: int) -> None:
    """Enable or disable source plane 1 (set-src-plane-enable-ex with plane 1). (MID_DISP_SetSrcPlaneEnable)"""

def get_src_plane_enable_ex(plane: int) -> int:
    """Read the enable of a source plane. (MID_DISP_GetSrcPlaneEnableEx)"""

def get_src_plane_enable() -> int:
    """Read the enable of source plane 1 (get-src-plane-enable-ex with plane 1). (MID_DISP_GetSrcPlaneEnable)"""

def set_dac_output_path(value: int) -> None:
    """Select the DAC output path. (MID_DISP_SetDacOutputPath)"""

def set_mask_sel(mask_sel: int, sd_enable: int) -> None:
    """Set the mask selection and the SD enable. (MID_DISP_SetMaskSel)"""

def set_force_disp_mode(value: int) -> None:
    """Force a display mode. (MID_DISP_SetForceDispMode)"""

def set_vpp2_background_layer(enable: int) -> None:
    """Set the VPP2 background layer. (MID_DISP_SetVpp2BackgroundLayer)"""

def get_vpp2_background_layer() -> int:
    """Read the VPP2 background layer. (MID_DISP_GetVpp2BackgroundLayer)"""

def set_g2d_background_layer(enable: int) -> None:
    """Set the G2D background layer. (MID_DISP_SetG2dBackgroundLayer)"""

def get_g2d_background_layer() -> int:
    """Read the G2D background layer. (MID_DISP_GetG2dBackgroundLayer)"""

def set_disp_disable_directly(value: int) -> None:
    """Disable a display instance at once. (MID_DISP_SetDispDisableDirectly)"""

def get_sys_mode() -> int:
    """Read the system mode. (MID_DISP_GetSysMode)"""

def set_sys_mode(value: int) -> None:
    """Set the system mode. (MID_DISP_SetSysMode)"""

def set_overscan_mode(value: int) -> None:
    """Set the overscan mode. (MID_DISP_SetOverscanMode)"""

def get_overscan_mode() -> int:
    """Read the overscan mode. (MID_DISP_GetOverscanMode)"""

def scene_select(value: int) -> None:
    """Select a picture scene. (MID_DISP_Scene_Select)"""

def black_panel(value: int) -> None:
    """Blacken the panel or bring it back. (MID_DISP_Black_Panel)"""

def gamma_change(value: int) -> None:
    """Switch to another gamma table. (MID_DISP_Gamma_Change)"""

def set_vpp_black_screen_after_close(enable: int) -> None:
    """Choose whether the VPP shows a black screen after close. (MID_DISP_Set_VppBlackScreenAfterClose)"""

def set_sup_front_panel_layer_on() -> None:
    """Switch the front panel layer on. (MID_DISP_SetSupFrontPanelLayerON)"""

def set_sup_front_panel_layer_off() -> None:
    """Switch the front panel layer off. (MID_DISP_SetSupFrontPanelLayerOFF)"""

def pq_disable() -> None:
    """Disable picture-quality processing. (MID_DISP_PQ_Disable)"""

def set_home_ui_enable(enable: int) -> None:
    """Enable or disable the home UI. (MID_DISP_Set_HomeUIEnable)"""

def set_closed_caption_enable(enable: int) -> None:
    """Enable or disable closed captions. (MID_DISP_Set_ClosedCaptionEnable)"""

def get_closed_caption_enable() -> int:
    """Read the closed caption enable. (MID_DISP_Get_ClosedCaptionEnable)"""

def set_cvbs_dac_switch(value: int) -> None:
    """Switch the CVBS DAC; a failure is not logged. (MID_DISP_Set_CVBS_DAC_Switch)"""

def set_system_np_format(value: int) -> None:
    """Set the system N/P format; a failure is not logged. (MID_DISP_Set_System_NP_Format)"""

def tvd_set_contrast(value: int) -> None:
    """Set the analogue video decoder's contrast. (MID_TVD_SetContrast)"""

def tvd_set_brightness(value: int) -> None:
    """Set the analogue video decoder's brightness. (MID_TVD_SetBrightness)"""

def tvd_set_saturation(value: int) -> None:
    """Set the analogue video decoder's saturation. (MID_TVD_SetSaturation)"""

def tvd_set_hue(value: int) -> None:
    """Set the analogue video decoder's hue. (MID_TVD_SetHue)"""

def set_sharpness(value: int) -> None:
    """Set the sharpness. (MID_DISP_SetSharpness)"""

def get_version() -> int:
    """Answer a version number: always 0, without the driver. (MID_DISP_GetVersion)"""

def get_deint_enable() -> int:
    """Answer the de-interlacer enable: always 1, without the driver. (MID_DISP_GetDeintEnable)"""

def set_src_win(mask: int, win: Window | tuple[int, int, int, int]) -> None:
    """Set the source window of source planes. (MID_DISP_SetSrcWin)"""

def get_src_win(mask: int) -> Window:
    """Read the source window of source planes. (MID_DISP_GetSrcWin)"""

def set_disp_win(mask: int, disp: int, win: Window | tuple[int, int, int, int]) -> None:
    """Set the display window of source planes on a display. (MID_DISP_SetDispWin)"""

def get_disp_win(mask: int, disp: int) -> Window:
    """Read the display window of source planes on a display. (MID_DISP_GetDispWin)"""

def set_src_win_and_set_disp_win(mask: int, disp: int, src_win: Window | tuple[int, int, int, int], disp_win: Window | tuple[int, int, int, int]) -> None:
    """Set the source and the display window of source planes in one command. (MID_DISP_SetSrcWin_and_SetDispWin)"""

def set_ext_scan_info(mask: int, ctrl: int, crop: Sequence[int]) -> None:
    """Set the ExtScan control word and the four crop ratios of source planes. (MID_DISP_SetExtScanInfo)"""

def get_ext_scan_info(mask: int) -> tuple[int, int, int, int]:
    """Read the four crop ratios of source planes. (MID_DISP_GetExtScanInfo)"""

def set_dmix_plane(fmt: int, win: Window | tuple[int, int, int, int]) -> None:
    """Set the display format and the window of the Dmix plane. (MID_DISP_SetDmixPlane)"""

def get_dmix_plane() -> DmixPlane:
    """Read the display format and the window of the Dmix plane. (MID_DISP_GetDmixPlane)"""

def set_disp_span_mode(disp: int, mode: int) -> None:
    """Set the span mode of a display. (MID_DISP_SetDispSpanMode)"""

def get_disp_span_mode(disp: int) -> int | None:
    """Read the span mode of a display (0 to 3). (MID_DISP_GetDispSpanMode)"""

def get_src_afd() -> int:
    """Read the AFD byte of the source. (MID_DISP_GetSrcAfd)"""

def set_disp_aspect(exp_mode: int, ratio: int, ratio_ext: int) -> None:
    """Set the display aspect. (MID_DISP_SetDispAspect)"""

def get_disp_aspect() -> DispAspect:
    """Read the display aspect. (MID_DISP_GetDispAspect)"""

def get_codec_size(src: int) -> CodecSize:
    """Read the codec size of a source. (MID_DISP_GetCodecSize)"""

def get_src_mem_info_ex(src: int) -> SrcMemInfoEx:
    """Read the memory information of a source. (MID_DISP_GetSrcMemInfoEx)"""

def get_src_mem_info() -> SrcMemInfo:
    """Read the memory information of source 0 (get-src-mem-info-ex with source 0). (MID_DISP_GetSrcMemInfo)"""

def set_disp_frm_rate(disp: int, rate: int) -> None:
    """Set the frame rate of a display. (MID_DISP_SetDispFrmRate)"""

def get_disp_frm_rate(disp: int) -> int:
    """Read the frame rate of a display. (MID_DISP_GetDispFrmRate)"""

def get_atg_format() -> int | None:
    """Read the ATG format (0 to 4). (MID_DISP_GetATGFormat)"""

def get_dtg_format() -> DtgFormat:
    """Read the DTG format (0 to 4) and its frame rate type (0 to 2). (MID_DISP_GetDTGFormat)"""

def enable_osd_scaling(window: int, reserved: int, x: int, y: int, w: int, h: int) -> None:
    """Switch on the OSD scaling of a window, with its scaling rectangle. (MID_DISP_EnableOsdScaling)"""

def disable_osd_scaling(window: int) -> None:
    """Switch off the OSD scaling of a window. (MID_DISP_DisableOsdScaling)"""

def update_scaling(inst: int, param: int) -> None:
    """Update the scaling of a display instance. (MID_DISP_UpdateScaling)"""

def set_disp_enable_ex(inst: int, enable: int) -> None:
    """Enable or disable a display instance. (MID_DISP_SetDispEnableEx)"""

def get_disp_enable_ex(inst: int) -> int:
    """Read the enable of a display instance. (MID_DISP_GetDispEnableEx)"""

def direct_flip_buffer_ex(param0: int, param1: int, param2: int, data: bytes | bytearray | memoryview) -> None:
    """Hand a direct buffer flip to the driver. (MID_DISP_DirectFlipBufferEx)"""

def get_active_plane(disp: int) -> int:
    """Read the active plane of a display. (MID_DISP_GetActivePlane)"""

def set_video_src_to_disp(disp: int, src: int) -> None:
    """Route a video source to a display. (MID_DISP_SetVideoSrcToDisp)"""

def set_video_src_to_disp_with_ratio(disp: int, src: int, ratio: int) -> None:
    """Route a video source to a display with a ratio. (MID_DISP_SetVideoSrcToDispWithRatio)"""

def get_video_src_to_disp(disp: int) -> int:
    """Read which video source is routed to a display. (MID_DISP_GetVideoSrcToDisp)"""

def dump_vpp_buf(param0: int, param1: int) -> None:
    """Ask the driver to dump the VPP buffer. (MID_DISP_Dump_Vpp_Buf)"""

def set_display_mode_bgc(disp: int, bgc0: int, bgc1: int, bgc2: int) -> None:
    """Set the three background colour values of a display's mode. (MID_DISP_Set_DisplayModeBgc)"""

def get_display_mode_bgc(disp: int) -> DisplayModeBgc:
    """Read the three background colour values of a display's mode. (MID_DISP_Get_DisplayModeBgc)"""

def set_display_mode(disp: int, mode: int) -> None:
    """Set the display mode of a display. (MID_DISP_Set_DisplayMode)"""

def get_display_mode(disp: int) -> int:
    """Read the display mode of a display. (MID_DISP_Get_DisplayMode)"""

def set_disp_output_ratio(id: int, param: int, mode: int) -> None:
    """Set the output ratio mode of an output. (MID_DISP_Set_DispOutputRatio)"""

def get_disp_output_ratio(id: int, param: int) -> int:
    """Read the output ratio mode of an output. (MID_DISP_Get_DispOutputRatio)"""

def set_hue(disp: int, hue: int) -> None:
    """Set the hue of a display. (MID_DISP_SetHue)"""

def get_hue(disp: int) -> int:
    """Read the hue of a display. (MID_DISP_GetHue)"""

def set_saturation(disp: int, saturation: float) -> None:
    """Set the saturation of a display. (MID_DISP_SetSaturation)"""

def get_saturation(disp: int) -> float:
    """Read the saturation of a display. (MID_DISP_GetSaturation)"""

def set_contrast(disp: int, contrast: int) -> None:
    """Set the contrast of a display. (MID_DISP_SetContrast)"""

def get_contrast(disp: int) -> int:
    """Read the contrast of a display. (MID_DISP_GetContrast)"""

def set_brightness(disp: int, brightness: int) -> None:
    """Set the brightness of a display. (MID_DISP_SetBrightness)"""

def get_brightness(disp: int) -> int:
    """Read the brightness of a display. (MID_DISP_GetBrightness)"""

def set_video_luma(plane: int, brightness: int, contrast: int) -> None:
    """Set the brightness and contrast of a VPP. (MID_DISP_Set_Video_Luma)"""

def get_video_luma(plane: int) -> VideoLuma:
    """Read the brightness and contrast of a VPP. (MID_DISP_Get_Video_Luma)"""

def set_osd_luma(plane: int, brightness: int, contrast: int) -> None:
    """Set the brightness and contrast of an OSD plane. (MID_DISP_Set_Osd_Luma)"""

def get_osd_luma(plane: int) -> OsdLuma:
    """Read the brightness and contrast of an OSD plane. (MID_DISP_Get_Osd_Luma)"""

def set_video_fca(video: int, fca: VideoFca) -> None:
    """Set the colour adjustment of a video plane. (MID_DISP_Set_Video_FCA)"""

def get_video_fca(video: int) -> VideoFca:
    """Read the colour adjustment of a video plane. (MID_DISP_Get_Video_FCA)"""

def panel_tool_write(header: Sequence[int] | None, chunk_size: int, payload: bytes | bytearray | memoryview) -> None:
    """Hand a header and its payload to the panel tool. (MID_DISP_Panel_Tool_WRITE)"""

def panel_tool_read(header: Sequence[int], chunk_size: int) -> PanelToolRead:
    """Send a header to the panel tool and take back its header and payload. (MID_DISP_Panel_Tool_READ)"""

def pq_tool_write(header: Sequence[int] | None, payload: bytes | bytearray | memoryview) -> None:
    """Hand a header and its payload to the PQ tool. (MID_DISP_PQ_Tool_WRITE)"""

def pq_tool_read(header: Sequence[int]) -> PqToolRead:
    """Send a header to the PQ tool and take back its header and payload. (MID_DISP_PQ_Tool_READ)"""

def pq_entry(entry: bytes | bytearray | memoryview) -> bytes:
    """Exchange a PQ entry record with the driver. (MID_PQ_Entry)"""

def sdbg_cmd_read(record: bytes | bytearray | memoryview) -> bytes:
    """Send a debug record to the driver. (MID_DISP_SDBG_CMD_READ)"""

def sdbg_cmd_write(record: bytes | bytearray | memoryview) -> bytes:
    """Send a debug record to the driver (the same operation as sdbg-cmd-read). (MID_DISP_SDBG_CMD_WRITE)"""
