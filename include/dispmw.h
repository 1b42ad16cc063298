/*
 * dispmw: display middleware of the TV video system.
 *
 * Every function below packs its arguments into one fixed-layout command
 * record, hands it to the driver with IPC_FunctionCall and, for a query,
 * copies the reply out of the same record.  The library keeps no state and
 * allocates nothing; every call is complete in itself and may be made from
 * any thread.
 *
 * Results: every function returns 0 on success and 1 on failure (never the
 * transport's own value), except MID_DISP_GetVersion, which returns nothing.
 * Outputs are written only after a successful exchange, so on failure the
 * caller's variables keep their previous contents.  Arguments are not range
 * checked and pointers are not tested for NULL: each must point to caller
 * storage of the width given.
 *
 * Log lines go to liblog's __android_log_print under the tag
 * "DispMiddleware": argument traces at ANDROID_LOG_DEBUG before sending,
 * "PQ IPC fails\n" at ANDROID_LOG_ERROR when the driver exchange fails.
 *
 * Usable from C99 and C++.
 */
#ifndef DISPMW_H
#define DISPMW_H

#include <stdint.h>

#if defined(DISPMW_BUILDING_LIBRARY)
#define DISPMW_API __attribute__((visibility("default")))
#else
#define DISPMW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** A window of a video plane: four signed 32-bit fields, 16 bytes. */
typedef struct DispWindow {
    int32_t dStartX; /**< horizontal start */
    int32_t dStartY; /**< vertical start */
    int32_t dResW;   /**< width */
    int32_t dResH;   /**< height */
} DispWindow;

/** Video colour adjustment: ten bytes, 2-byte aligned, no gaps. */
typedef struct VideoFca {
    uint16_t hue;        /**< hue */
    uint16_t satsin;     /**< saturation sine term */
    uint16_t satcos;     /**< saturation cosine term */
    uint8_t bReserved;   /**< carried to the driver and back unchanged */
    uint8_t saturation;  /**< saturation */
    uint16_t wReserved;  /**< carried to the driver and back unchanged */
} VideoFca;

#ifdef __cplusplus
static_assert(sizeof(DispWindow) == 16, "DispWindow must be 16 bytes");
static_assert(sizeof(VideoFca) == 10, "VideoFca must be 10 bytes");
#else
_Static_assert(sizeof(DispWindow) == 16, "DispWindow must be 16 bytes");
_Static_assert(sizeof(VideoFca) == 10, "VideoFca must be 10 bytes");
#endif

/* ------------------------------------------------------------------------
 * Single-value commands: one value set or read per call, records of 4 or
 * 8 bytes.
 * ------------------------------------------------------------------------ */

/** Set the background colour from three components (logged in hex).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetBgColor(uint8_t bComp0, uint8_t bComp1, uint8_t bComp2);

/** Switch the BLE block on or off.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetBleEnable(uint8_t bBleEnable);

/** Enable or disable the source plane chosen by @p bPlaneSel.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetSrcPlaneEnableEx(uint8_t bPlaneSel, uint8_t bPlaneEnable);

/** MID_DISP_SetSrcPlaneEnableEx() for plane 1.
 *  @return that call's result. */
DISPMW_API int MID_DISP_SetSrcPlaneEnable(uint8_t bPlaneEnable);

/** Read the enable of the source plane chosen by @p bPlaneSel.
 *  @param[out] pbEnable one byte, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetSrcPlaneEnableEx(uint8_t bPlaneSel, uint8_t *pbEnable);

/** MID_DISP_GetSrcPlaneEnableEx() for plane 1.
 *  @param[out] pbEnable one byte, written on success only.
 *  @return that call's result. */
DISPMW_API int MID_DISP_GetSrcPlaneEnable(uint8_t *pbEnable);

/** Select the DAC output path.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetDacOutputPath(uint32_t dOutputPath);

/** Set the mask selection and the SD enable (only the latter is logged).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetMaskSel(uint8_t bMaskSel, uint8_t bSdEnable);

/** Force a display mode; all 32 bits are sent.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetForceDispMode(uint32_t bForceMode);

/** Set the VPP2 background layer.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetVpp2BackgroundLayer(uint32_t dEnable);

/** Read the VPP2 background layer.
 *  @param[out] pbEnable 1 if the driver's word is non-zero, else 0; one
 *  byte, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetVpp2BackgroundLayer(uint8_t *pbEnable);

/** Set the G2D background layer.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetG2dBackgroundLayer(uint32_t dEnable);

/** Read the G2D background layer.
 *  @param[out] pbEnable 1 if the driver's word is non-zero, else 0; one
 *  byte, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetG2dBackgroundLayer(uint8_t *pbEnable);

/** Disable a display instance at once.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetDispDisableDirectly(uint32_t dInstId);

/** Read the system mode.
 *  @param[out] pdSysMode written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetSysMode(uint32_t *pdSysMode);

/** Set the system mode.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetSysMode(uint32_t dSysMode);

/** Set the overscan mode.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetOverscanMode(uint32_t dOverscanMode);

/** Read the overscan mode.
 *  @param[out] pdOverscanMode written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetOverscanMode(uint32_t *pdOverscanMode);

/** Select a picture scene.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Scene_Select(uint32_t dScene);

/** Blacken the panel or bring it back.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Black_Panel(uint32_t dBlackPanel);

/** Switch to gamma table @p dGammaIndex.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Gamma_Change(uint32_t dGammaIndex);

/** Choose whether the VPP shows a black screen after close.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_VppBlackScreenAfterClose(uint32_t dEnable);

/** Switch the front panel layer on.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetSupFrontPanelLayerON(void);

/** Switch the front panel layer off.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetSupFrontPanelLayerOFF(void);

/** Disable picture-quality processing.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_PQ_Disable(void);

/** Enable or disable the home UI.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_HomeUIEnable(uint32_t dEnable);

/** Enable or disable closed captions.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_ClosedCaptionEnable(uint32_t dEnable);

/** Read the closed caption enable.
 *  @param[out] pdEnable written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Get_ClosedCaptionEnable(uint32_t *pdEnable);

/** Switch the CVBS DAC.  Logs nothing, not even a failure.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_CVBS_DAC_Switch(uint32_t dDacSwitch);

/** Set the system N/P format.  Logs nothing, not even a failure.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_System_NP_Format(uint32_t dNpFormat);

/** Set the analogue decoder's contrast (logged in decimal).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_TVD_SetContrast(uint8_t bContrast);

/** Set the analogue decoder's brightness (logged in decimal).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_TVD_SetBrightness(uint8_t bBrightness);

/** Set the analogue decoder's saturation (logged in decimal).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_TVD_SetSaturation(uint8_t bSaturation);

/** Set the analogue decoder's hue (logged in decimal).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_TVD_SetHue(uint8_t bHue);

/** Set the sharpness.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetSharpness(uint8_t bSharpness);

/** Answer the library's version, always 0, without the driver.
 *  @param[out] pdVersion receives 0. */
DISPMW_API void MID_DISP_GetVersion(uint32_t *pdVersion);

/** Answer the de-interlacer enable, always 1, without the driver.
 *  @param[out] pbEnable receives the byte 1.
 *  @return 0. */
DISPMW_API int MID_DISP_GetDeintEnable(uint8_t *pbEnable);

/* ------------------------------------------------------------------------
 * Source and display windows, ExtScan crop and the Dmix plane: one record
 * of 16 to 44 bytes per call.  Windows go by value to the setters and are
 * sent exactly as passed (nothing is clipped or refused); the getters fill
 * a caller's DispWindow.
 * ------------------------------------------------------------------------ */

/** Set the source window of the source planes in @p bSrcPlaneMask.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetSrcWin(uint8_t bSrcPlaneMask, DispWindow stWin);

/** Read the source window of the source planes in @p bSrcPlaneMask.
 *  @param[out] pstWin all four fields, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetSrcWin(uint8_t bSrcPlaneMask, DispWindow *pstWin);

/** Set the display window of the source planes in @p bSrcPlaneMask on
 *  display @p dDispId (the selector is not logged).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow stWin);

/** Read the display window of the source planes in @p bSrcPlaneMask on
 *  display @p dDispId.
 *  @param[out] pstWin all four fields, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow *pstWin);

/** Set the source window and the display window (on display @p dDispId)
 *  of the source planes in @p bSrcPlaneMask in one command.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetSrcWin_and_SetDispWin(uint8_t bSrcPlaneMask, DispWindow stSrcWin, uint32_t dDispId,
                                                 DispWindow stDispWin);

/** Set the ExtScan control word (all 32 bits are sent) and the four crop
 *  ratios of the source planes in @p bSrcPlaneMask.
 *  @param pbCropRatio four bytes, ratio 0 first; read during the call only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetExtScanInfo(uint8_t bSrcPlaneMask, uint32_t bExtScanCtrl, const uint8_t *pbCropRatio);

/** Read the four crop ratios of the source planes in @p bSrcPlaneMask (the
 *  control word is not handed out).
 *  @param[out] pbCropRatio four bytes, ratio 0 first, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetExtScanInfo(uint8_t bSrcPlaneMask, uint8_t *pbCropRatio);

/** Set the display format (all 32 bits are sent) and the window of the
 *  Dmix plane.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetDmixPlane(uint32_t bDispFmt, DispWindow stWin);

/** Read the display format and the window of the Dmix plane.
 *  @param[out] pdDispFmt written on success only.
 *  @param[out] pstWin all four fields, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetDmixPlane(uint32_t *pdDispFmt, DispWindow *pstWin);

/* ------------------------------------------------------------------------
 * Aspect, span mode and frame rate of a display, source information, and
 * the ATG and DTG formats: one record of 8 to 20 bytes per call.  The span
 * mode and timing format queries hand out only the values of their known
 * range; a stray value is reported at ANDROID_LOG_WARN, leaves the output
 * as it was, and the query still answers 0.  Preset the variable to tell
 * the cases apart.
 * ------------------------------------------------------------------------ */

/** Set the span mode of display @p dDispId; any value is sent.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetDispSpanMode(uint32_t dDispId, uint32_t dSpanMode);

/** Read the span mode of display @p dDispId.
 *  @param[out] pdSpanMode written on success with a value of 0 to 3 only;
 *  any other value leaves it untouched and logs "unknown span mode".
 *  @return 0 on success (also for a stray value), 1 on failure. */
DISPMW_API int MID_DISP_GetDispSpanMode(uint32_t dDispId, uint32_t *pdSpanMode);

/** Read the AFD byte of the source.
 *  @param[out] pbAfd one byte, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetSrcAfd(uint8_t *pbAfd);

/** Set the display aspect: mode byte, ratio byte and the 32-bit extension.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetDispAspect(uint8_t bExpMode, uint8_t bAspectRatio, uint32_t dAspectRatioExt);

/** Read the display aspect.
 *  @param[out] pbExpMode one byte, written on success only.
 *  @param[out] pbAspectRatio one byte, written on success only.
 *  @param[out] pdAspectRatioExt written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetDispAspect(uint8_t *pbExpMode, uint8_t *pbAspectRatio, uint32_t *pdAspectRatioExt);

/** Read the two codec size values of source @p dSrcId.
 *  @param[out] pdCodecSize0 first value, written on success only.
 *  @param[out] pdCodecSize1 second value, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetCodecSize(uint32_t dSrcId, uint32_t *pdCodecSize0, uint32_t *pdCodecSize1);

/** Read the three 16-bit memory information values of source @p dSrcId.
 *  @param[out] pwMemInfo0 first value, written on success only.
 *  @param[out] pwMemInfo1 second value, written on success only.
 *  @param[out] pwMemInfo2 third value, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetSrcMemInfoEx(uint32_t dSrcId, uint16_t *pwMemInfo0, uint16_t *pwMemInfo1,
                                        uint16_t *pwMemInfo2);

/** MID_DISP_GetSrcMemInfoEx() for source 0.
 *  @return that call's result. */
DISPMW_API int MID_DISP_GetSrcMemInfo(uint16_t *pwMemInfo0, uint16_t *pwMemInfo1, uint16_t *pwMemInfo2);

/** Set the frame rate of display @p dDispId (the selector is not logged).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetDispFrmRate(uint32_t dFrmRate, uint32_t dDispId);

/** Read the frame rate of display @p dDispId.
 *  @param[out] pdFrmRate written on success only, unchecked (the first
 *  argument).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetDispFrmRate(uint32_t *pdFrmRate, uint32_t dDispId);

/** Read the ATG format.
 *  @param[out] pdATGFormat written on success with a value of 0 to 4 only;
 *  any other value leaves it untouched and logs "unknown ATG format".
 *  @return 0 on success (also for a stray value), 1 on failure. */
DISPMW_API int MID_DISP_GetATGFormat(uint32_t *pdATGFormat);

/** Read the DTG format and its frame rate type, each tested on its own.
 *  @param[out] pdDTGFormat written on success with a value of 0 to 4 only;
 *  any other value leaves it untouched and logs "unknown DTG format".
 *  @param[out] pdFrmRateType written on success with a value of 0 to 2
 *  only; any other value leaves it untouched and logs "unknown frame rate
 *  type".
 *  @return 0 on success (also for stray values), 1 on failure. */
DISPMW_API int MID_DISP_GetDTGFormat(uint32_t *pdDTGFormat, uint32_t *pdFrmRateType);

/* ------------------------------------------------------------------------
 * OSD scaling, display instances, routing of video sources to displays,
 * display modes and output ratios: one record of 8 to 20 bytes per call.
 * ------------------------------------------------------------------------ */

/** Switch on the OSD scaling of @p window with the scaling rectangle
 *  (@p wStartX, @p wStartY) and @p wResW x @p wResH.
 *  @param dReserved ignored: neither sent nor logged.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_EnableOsdScaling(uint32_t window, uint32_t dReserved, uint16_t wStartX,
                                         uint16_t wStartY, uint16_t wResW, uint16_t wResH);

/** Switch off the OSD scaling of @p window.  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_DisableOsdScaling(uint32_t window);

/** Update the scaling of display instance @p dInstId.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_UpdateScaling(uint32_t dInstId, uint32_t dScalingParam);

/** Enable or disable display instance @p dInstId; the byte is sent as
 *  passed, not reduced to 0 or 1.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetDispEnableEx(uint32_t dInstId, uint8_t bEnable);

/** Read the enable of display instance @p dInstId.
 *  @param[out] pbEnable one byte, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetDispEnableEx(uint32_t dInstId, uint8_t *pbEnable);

/** Hand a direct buffer flip to the driver: the three values and the first
 *  four bytes of the block at @p pFlipData, in their order in memory.
 *  @param pFlipData the caller's block (256 bytes by contract); it must have
 *  at least 4 readable bytes, and no more than those 4 are read.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_DirectFlipBufferEx(uint32_t dFlipParam0, uint32_t dFlipParam1, uint32_t dFlipParam2,
                                           const void *pFlipData);

/** Read the active plane of display @p dDispId.
 *  @param[out] pdActivePlane written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetActivePlane(uint32_t dDispId, uint32_t *pdActivePlane);

/** Route video source @p dVideoSrc to display @p dDispId.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetVideoSrcToDisp(uint32_t dVideoSrc, uint32_t dDispId);

/** Route video source @p dVideoSrc to display @p dDispId with ratio
 *  @p dRatio (a command of its own, not the plain routing).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetVideoSrcToDispWithRatio(uint32_t dVideoSrc, uint32_t dDispId, uint32_t dRatio);

/** Read which video source is routed to display @p dDispId.
 *  @param[out] pdVideoSrc written on success only (the first argument).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetVideoSrcToDisp(uint32_t *pdVideoSrc, uint32_t dDispId);

/** Ask the driver to dump the VPP buffer; no dump data comes back.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Dump_Vpp_Buf(uint32_t dDumpParam0, uint32_t dDumpParam1);

/** Set the three background colour values of the display mode of display
 *  @p dDispId, each a full 32-bit value.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_DisplayModeBgc(uint32_t dDispId, uint32_t dBgc0, uint32_t dBgc1, uint32_t dBgc2);

/** Read the three background colour values of display @p dDispId.
 *  @param[out] pdBgc0 first value, written on success only.
 *  @param[out] pdBgc1 second value, written on success only.
 *  @param[out] pdBgc2 third value, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Get_DisplayModeBgc(uint32_t dDispId, uint32_t *pdBgc0, uint32_t *pdBgc1,
                                           uint32_t *pdBgc2);

/** Set the display mode of display @p dDispId.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_DisplayMode(uint32_t dDispId, uint32_t dDisplayMode);

/** Read the display mode of display @p dDispId.
 *  @param[out] pdDisplayMode written on success only, unchecked.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Get_DisplayMode(uint32_t dDispId, uint32_t *pdDisplayMode);

/** Set the output ratio mode of output @p id (both logged as signed
 *  decimals).  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_DispOutputRatio(uint32_t id, uint32_t ratio_mode, uint32_t dRatioParam);

/** Read the output ratio mode of output @p id; @p dRatioParam is sent with
 *  the request.
 *  @param[out] pdRatioMode written on success only (the middle argument).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Get_DispOutputRatio(uint32_t id, uint32_t *pdRatioMode, uint32_t dRatioParam);

/* ------------------------------------------------------------------------
 * Colour and luma adjustments: hue, saturation, contrast and brightness of
 * a display, luma of a VPP or OSD plane, and the video colour adjustment.
 * Values go to the driver as given and come back as the driver writes them.
 * ------------------------------------------------------------------------ */

/** Set the hue of display @p dId; all 32 bits are sent (logged in hex).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetHue(uint32_t hue, uint32_t dId);

/** Read the hue of display @p dId.
 *  @param[out] pdHue written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetHue(uint32_t *pdHue, uint32_t dId);

/** Set the saturation of display @p dId, sent as a binary64 double.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetSaturation(double saturation, uint32_t dId);

/** Read the saturation of display @p dId.
 *  @param[out] pSaturation the driver's eight bytes, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetSaturation(double *pSaturation, uint32_t dId);

/** Set the contrast of display @p dId (logged in hex).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetContrast(uint8_t contrast, uint32_t dId);

/** Read the contrast of display @p dId.
 *  @param[out] pbContrast one byte, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetContrast(uint8_t *pbContrast, uint32_t dId);

/** Set the brightness of display @p dId (logged in hex).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SetBrightness(uint8_t brightness, uint32_t dId);

/** Read the brightness of display @p dId.
 *  @param[out] pbBrightness one byte, written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_GetBrightness(uint8_t *pbBrightness, uint32_t dId);

/** Set the brightness and contrast of VPP @p dVppId.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_Video_Luma(uint32_t dVppId, uint32_t brightness, uint32_t contrast);

/** Read the brightness and contrast of VPP @p dVppId.
 *  @param[out] pdBrightness written on success only, before @p pdContrast.
 *  @param[out] pdContrast written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Get_Video_Luma(uint32_t dVppId, uint32_t *pdBrightness, uint32_t *pdContrast);

/** Set the brightness and contrast of OSD plane @p dOsdId.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_Osd_Luma(uint32_t dOsdId, uint32_t brightness, uint32_t contrast);

/** Read the brightness and contrast of OSD plane @p dOsdId.
 *  @param[out] pdBrightness written on success only, before @p pdContrast.
 *  @param[out] pdContrast written on success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Get_Osd_Luma(uint32_t dOsdId, uint32_t *pdBrightness, uint32_t *pdContrast);

/** Set the colour adjustment of video @p dVideoId; the ten bytes of
 *  @p pstFca are sent as they are, reserved fields included.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Set_Video_FCA(uint32_t dVideoId, const VideoFca *pstFca);

/** Read the colour adjustment of video @p dVideoId.
 *  @param[out] pstFca all ten bytes, reserved fields included, written on
 *  success only.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Get_Video_FCA(uint32_t dVideoId, VideoFca *pstFca);

/* ------------------------------------------------------------------------
 * Tool transfers: a block of a 16-byte tool header (four 32-bit words)
 * and a payload, moved between the caller and the panel tool
 * (IPC_SVC_PANEL_TOOL, 12) or the PQ tool (IPC_SVC_PQ, 7) through one
 * uncached chunk of /dev/chunkmem: header at chunk byte 0, payload from
 * byte 16.  The payload length is word 2 of the header for the panel tool,
 * word 1 for the PQ tool.  Each call opens the device, allocates the chunk,
 * sends the tool the chunk's 4-byte reference, frees the chunk and closes
 * the device; nothing outlives the call.  Only a negative transport result
 * is a failure.
 *
 * Limits: the panel chunk holds at least the header (dChunkSize >= 16),
 * and no length word may exceed the room behind the header (dChunkSize - 16
 * for the panel tool, 816 for the PQ tool).  A READ buffer must hold the
 * length the tool reports, up to that room.
 *
 * Lines at ANDROID_LOG_ERROR, each with the result 1:
 *   "tool chunk below 16 bytes\n"      dChunkSize < 16; nothing opened
 *   "tool write longer than chunk\n"   WRITE length beyond the room; nothing opened
 *   "open /dev/chunkmem fail\n"        open failed
 *   "CHUNK_MEM_ALLOC_NOCACHE fail\n"   allocation failed; device closed
 *   "tool read longer than chunk\n"    READ: the tool's length beyond the room;
 *                                      nothing handed over, chunk freed
 *   "CHUNK_MEM_FREE fail\n"            the free failed (a READ's block is
 *                                      already delivered); device closed
 * A failed transport call logs nothing; the chunk is freed all the same.
 * ------------------------------------------------------------------------ */

/** Hand a header and its payload to the panel tool through a chunk of
 *  @p dChunkSize bytes.
 *  @param pdHeader four words, read only; word 2 is the payload length.
 *  @param pData the payload, read for that length (not read when it is 0).
 *  @param dChunkSize the chunk size, at least 16.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Panel_Tool_WRITE(const uint32_t *pdHeader, const void *pData, uint32_t dChunkSize);

/** Send a header to the panel tool and take back the header and payload
 *  that it leaves in a chunk of @p dChunkSize bytes.
 *  @param[in,out] pdHeader four words: sent, then overwritten with the
 *  tool's header; word 2 of the tool's header is the payload length.
 *  @param[out] pData receives the payload, up to dChunkSize - 16 bytes.
 *  @param dChunkSize the chunk size, at least 16.
 *  Header and buffer are written only after a successful exchange whose
 *  length fits the chunk.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_Panel_Tool_READ(uint32_t *pdHeader, void *pData, uint32_t dChunkSize);

/** Hand a header and its payload to the PQ tool through an 832-byte chunk.
 *  @param pdHeader four words, read only; word 1 is the payload length, at
 *  most 816.
 *  @param pData the payload, read for that length (not read when it is 0).
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_PQ_Tool_WRITE(const uint32_t *pdHeader, const void *pData);

/** Send a header to the PQ tool and take back the header and payload that
 *  it leaves in an 832-byte chunk.
 *  @param[in,out] pdHeader four words: sent, then overwritten with the
 *  tool's header; word 1 of the tool's header is the payload length.
 *  @param[out] pData receives the payload, up to 816 bytes.
 *  Header and buffer are written only after a successful exchange whose
 *  length fits the chunk.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_PQ_Tool_READ(uint32_t *pdHeader, void *pData);

/* ------------------------------------------------------------------------
 * PQ entry and debug commands: caller-built records, outside the command
 * record framing.
 * ------------------------------------------------------------------------ */

/** Exchange the caller's 832-byte PQ entry record on IPC_SVC_PQ.  The
 *  exchange runs on a local copy; when byte 11 of the driver's answer is 0
 *  (the read case) "Enter read function switch\n" is logged at
 *  ANDROID_LOG_INFO and all 832 bytes of the answer are written back.  Any
 *  non-zero transport result is a failure: "PQ IPC fails\n", the record
 *  untouched.
 *  @param[in,out] pPqEntry 832 readable and writable bytes.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_PQ_Entry(void *pPqEntry);

/** Send the caller's 16-byte debug record on IPC_SVC_SDEBUG, in place and
 *  unchanged; whatever the driver writes back stays in it.  Only a negative
 *  transport result is a failure, logged as "SDEBUG IPC fail\n" at
 *  ANDROID_LOG_ERROR.
 *  @param[in,out] pSdbgCmd 16 readable and writable bytes.
 *  @return 0 on success, 1 on failure. */
DISPMW_API int MID_DISP_SDBG_CMD_READ(void *pSdbgCmd);

/** The same operation as MID_DISP_SDBG_CMD_READ().
 *  @param[in,out] pSdbgCmd 16 readable and writable bytes.
 *  @return that call's result. */
DISPMW_API int MID_DISP_SDBG_CMD_WRITE(void *pSdbgCmd);

#ifdef __cplusplus
}
#endif

#endif /* DISPMW_H */
