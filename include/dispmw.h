/* SPDX-License-Identifier: MIT */
/**
 * @file dispmw.h
 * @brief The display middleware's public API: every exported function,
 *        DispWindow and VideoFca.
 */

/**
 * @mainpage dispmw public API
 *
 * dispmw is the display middleware of the TV video system.  Applications
 * and higher middleware call it to drive the display pipeline, which the
 * driver runs: windows, crop and scan, aspect and span, OSD scaling,
 * routing, display modes, the picture adjustments, and the data exchanges
 * of the panel and picture-quality tools.
 *
 * Every function packs its arguments into one fixed-layout message, hands
 * it to the driver with the platform's IPC_FunctionCall and, for a query,
 * copies the reply out of the same message.  The call returns when the
 * driver is done.  The library keeps no state, allocates nothing, starts no
 * thread and takes no lock: there is nothing to open, initialise or close,
 * and calls from several threads at once are as safe as the driver makes
 * them.
 *
 * The functions come in families, one group each; a group's text gives
 * the results, the handling of outputs and the log lines that all its
 * functions share:
 *
 * - @ref single_value
 * - @ref windows
 * - @ref aspect
 * - @ref scaling
 * - @ref picture
 * - @ref tools
 * - @ref pq_debug
 *
 * Log lines go to liblog's @c __android_log_print under the tag
 * "DispMiddleware", each with a printf format that ends in a newline.
 * Logging never changes a result.  The library reads no file, environment
 * variable or setting.
 *
 * The header is usable from C99 and C++.  The library's own version is in
 * the @ref version macros.
 */
#ifndef DISPMW_H
#define DISPMW_H

#include <stdint.h>

#include "dispmw_version.h"

/**
 * @def DISPMW_API
 * @brief Marks an exported function: default visibility while the library
 *        itself is built (everything else in it is hidden), nothing for
 *        its users.
 */
#if defined(DISPMW_BUILDING_LIBRARY)
#define DISPMW_API __attribute__((visibility("default")))
#else
#define DISPMW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @ingroup windows
 * @brief A window of a video plane: where it starts and how large it is.
 *
 * Four signed 32-bit fields in this order, 16 bytes, no padding.  The set
 * functions take the structure by value and send its four fields as they
 * are, in this order, each as a little-endian 32-bit word; the get
 * functions fill all four fields of the caller's structure from the
 * driver's answer.
 *
 * Nothing is enforced: negative starts, zero or negative sizes and windows
 * beyond any output are sent unchanged, and what the values mean is the
 * driver's matter.  The log lines print a window as
 * `"Start (%d, %d), Res (%d, %d)\n"` (with a "SRC:" or "DISP:" label where
 * two windows meet), the fields in declaration order, as signed decimals.
 */
typedef struct DispWindow {
    int32_t dStartX; /**< Horizontal start. */
    int32_t dStartY; /**< Vertical start. */
    int32_t dResW;   /**< Width. */
    int32_t dResH;   /**< Height. */
} DispWindow;

/**
 * @ingroup picture
 * @brief The video colour adjustment of a video plane.
 *
 * Ten bytes, 2-byte aligned, the fields back to back: @c hue at byte 0,
 * @c satsin at 2, @c satcos at 4, @c bReserved at 6, @c saturation at 7 and
 * @c wReserved at 8.  MID_DISP_Set_Video_FCA() sends the ten bytes exactly
 * as the caller's structure holds them, and MID_DISP_Get_Video_FCA()
 * overwrites all ten with the driver's answer; the reserved fields travel
 * both ways like the others.  The library gives no field a meaning and
 * checks no range.
 */
typedef struct VideoFca {
    uint16_t hue;       /**< Hue; logged in decimal. */
    uint16_t satsin;    /**< Saturation sine term; logged in hexadecimal. */
    uint16_t satcos;    /**< Saturation cosine term; logged in hexadecimal. */
    uint8_t bReserved;  /**< Not interpreted; carried to the driver and back, not logged. */
    uint8_t saturation; /**< Saturation; logged in decimal. */
    uint16_t wReserved; /**< Not interpreted; carried to the driver and back, not logged. */
} VideoFca;

/** @cond INTERNAL */
#ifdef __cplusplus
static_assert(sizeof(DispWindow) == 16, "DispWindow must be 16 bytes");
static_assert(sizeof(VideoFca) == 10, "VideoFca must be 10 bytes");
#else
_Static_assert(sizeof(DispWindow) == 16, "DispWindow must be 16 bytes");
_Static_assert(sizeof(VideoFca) == 10, "VideoFca must be 10 bytes");
#endif
/** @endcond */

/**
 * @defgroup single_value Single-value commands
 * @{
 *
 * Set or read one value of the display pipeline, or trigger one action: the
 * background colour, plane enables, the DAC output path, mask selection,
 * the forced display mode, the VPP2 and G2D background layers, the system
 * mode, overscan, scene, gamma table, sharpness, picture-quality disable,
 * black panel, the front panel layer, home UI, closed captions, the CVBS
 * DAC switch, the system N/P format, and the analogue video decoder's
 * picture settings (the @c MID_TVD_ functions).  Each call sends one
 * command of 4 or 8 bytes to the display service.
 *
 * <b>Results.</b> 0 when the driver took the command, 1 when the exchange
 * failed: any non-zero transport result, positive or negative, gives 1,
 * never the transport's own value.  That is the only failure; values are not
 * range-checked and reach the driver as passed.  Outputs are written only on
 * success: after a failure every output keeps what it held.  Output pointers
 * are not tested for NULL and must point to storage of the width declared.
 * Exceptions:
 * - MID_DISP_GetVersion() and MID_DISP_GetDeintEnable() answer without the
 *   driver and cannot fail.
 * - MID_DISP_SetSrcPlaneEnable() and MID_DISP_GetSrcPlaneEnable() are their
 *   @c Ex forms for plane 1: they send nothing of their own and return that
 *   call's result.
 * - MID_DISP_Set_CVBS_DAC_Switch() and MID_DISP_Set_System_NP_Format()
 *   report a failure by their result alone, with no log line.
 *
 * <b>Log lines</b>, tag "DispMiddleware".  The debug lines are written before
 * sending, so they appear also when the send then fails; no query of this
 * group writes a line on success.
 *
 * | Format | Priority (ANDROID_LOG_) | When |
 * |---|---|---|
 * | `"(0x%x, 0x%x, 0x%x)\n"` | DEBUG | MID_DISP_SetBgColor(): the three components |
 * | `"bSdEnable=0x%x\n"` | DEBUG | MID_DISP_SetMaskSel(): @p bSdEnable only |
 * | `"bForceMode = 0x%x\n"` | DEBUG | MID_DISP_SetForceDispMode() |
 * | `"dInstId = 0x%x\n"` | DEBUG | MID_DISP_SetDispDisableDirectly() |
 * | `"Gamma table indx = 0x%x\n"` | DEBUG | MID_DISP_Gamma_Change() |
 * | `"MID_DISP_PQ_Disable\n"` | DEBUG | MID_DISP_PQ_Disable() |
 * | `"Set TVD contrast=%d\n"` | DEBUG | MID_TVD_SetContrast() |
 * | `"Set TVD Brightness=%d\n"` | DEBUG | MID_TVD_SetBrightness() |
 * | `"Set TVD saturation=%d\n"` | DEBUG | MID_TVD_SetSaturation() |
 * | `"Set TVD hue=%d\n"` | DEBUG | MID_TVD_SetHue() |
 * | `"Sharpness = 0x%x\n"` | DEBUG | MID_DISP_SetSharpness() |
 * | `"PQ IPC fails\n"` | ERROR | a failed exchange, in every function that sends but the two silent ones |
 */

/**
 * @brief Set the background colour.
 * @param[in] bComp0 First colour component.
 * @param[in] bComp1 Second colour component.
 * @param[in] bComp2 Third colour component.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetBgColor(uint8_t bComp0, uint8_t bComp1, uint8_t bComp2);

/**
 * @brief Switch the BLE block on or off.
 * @param[in] bBleEnable The enable byte, sent as passed.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetBleEnable(uint8_t bBleEnable);

/**
 * @brief Enable or disable a source plane.
 * @param[in] bPlaneSel The source plane.
 * @param[in] bPlaneEnable The enable byte, sent as passed.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetSrcPlaneEnableEx(uint8_t bPlaneSel, uint8_t bPlaneEnable);

/**
 * @brief Enable or disable source plane 1: MID_DISP_SetSrcPlaneEnableEx()
 *        with @p bPlaneSel 1.
 * @param[in] bPlaneEnable The enable byte, sent as passed.
 * @return The result of MID_DISP_SetSrcPlaneEnableEx().
 */
DISPMW_API int MID_DISP_SetSrcPlaneEnable(uint8_t bPlaneEnable);

/**
 * @brief Read the enable of a source plane.
 * @param[in] bPlaneSel The source plane; sent with the request.
 * @param[out] pbEnable Receives the driver's enable byte.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_GetSrcPlaneEnableEx(uint8_t bPlaneSel, uint8_t *pbEnable);

/**
 * @brief Read the enable of source plane 1: MID_DISP_GetSrcPlaneEnableEx()
 *        with @p bPlaneSel 1.
 * @param[out] pbEnable Receives the driver's enable byte.
 * @return The result of MID_DISP_GetSrcPlaneEnableEx().
 */
DISPMW_API int MID_DISP_GetSrcPlaneEnable(uint8_t *pbEnable);

/**
 * @brief Select the DAC output path.
 * @param[in] dOutputPath The output path.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetDacOutputPath(uint32_t dOutputPath);

/**
 * @brief Set the mask selection and the SD enable.
 * @param[in] bMaskSel The mask selection; not logged.
 * @param[in] bSdEnable The SD enable byte.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetMaskSel(uint8_t bMaskSel, uint8_t bSdEnable);

/**
 * @brief Force a display mode.
 * @param[in] bForceMode The mode; all 32 bits are sent and logged, in spite
 *            of the @c b prefix.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetForceDispMode(uint32_t bForceMode);

/**
 * @brief Set the VPP2 background layer.
 * @param[in] dEnable The layer's state.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetVpp2BackgroundLayer(uint32_t dEnable);

/**
 * @brief Read the VPP2 background layer.
 * @param[out] pbEnable Receives 1 if the driver's 32-bit answer is non-zero
 *             (0x100 included), else 0.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_GetVpp2BackgroundLayer(uint8_t *pbEnable);

/**
 * @brief Set the G2D background layer.
 * @param[in] dEnable The layer's state.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetG2dBackgroundLayer(uint32_t dEnable);

/**
 * @brief Read the G2D background layer.
 * @param[out] pbEnable Receives 1 if the driver's 32-bit answer is non-zero
 *             (0x100 included), else 0.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_GetG2dBackgroundLayer(uint8_t *pbEnable);

/**
 * @brief Disable a display instance at once.
 * @param[in] dInstId The display instance.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetDispDisableDirectly(uint32_t dInstId);

/**
 * @brief Read the system mode.
 * @param[out] pdSysMode Receives the driver's 32-bit answer.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_GetSysMode(uint32_t *pdSysMode);

/**
 * @brief Set the system mode.
 * @param[in] dSysMode The system mode.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetSysMode(uint32_t dSysMode);

/**
 * @brief Set the overscan mode.
 * @param[in] dOverscanMode The overscan mode.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetOverscanMode(uint32_t dOverscanMode);

/**
 * @brief Read the overscan mode.
 * @param[out] pdOverscanMode Receives the driver's 32-bit answer.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_GetOverscanMode(uint32_t *pdOverscanMode);

/**
 * @brief Select a picture scene.
 * @param[in] dScene The scene.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Scene_Select(uint32_t dScene);

/**
 * @brief Blacken the panel or bring it back.
 * @param[in] dBlackPanel The black panel state.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Black_Panel(uint32_t dBlackPanel);

/**
 * @brief Switch to another gamma table.
 * @param[in] dGammaIndex The table's index.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Gamma_Change(uint32_t dGammaIndex);

/**
 * @brief Choose whether the VPP shows a black screen after close.
 * @param[in] dEnable The enable value.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Set_VppBlackScreenAfterClose(uint32_t dEnable);

/**
 * @brief Switch the front panel layer on.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetSupFrontPanelLayerON(void);

/**
 * @brief Switch the front panel layer off.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetSupFrontPanelLayerOFF(void);

/**
 * @brief Disable picture-quality processing.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_PQ_Disable(void);

/**
 * @brief Enable or disable the home UI.
 * @param[in] dEnable The enable value.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Set_HomeUIEnable(uint32_t dEnable);

/**
 * @brief Enable or disable closed captions.
 * @param[in] dEnable The enable value.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Set_ClosedCaptionEnable(uint32_t dEnable);

/**
 * @brief Read the closed caption enable.
 * @param[out] pdEnable Receives the driver's 32-bit answer.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Get_ClosedCaptionEnable(uint32_t *pdEnable);

/**
 * @brief Switch the CVBS DAC.  Logs nothing, not even a failure.
 * @param[in] dDacSwitch The switch value.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Set_CVBS_DAC_Switch(uint32_t dDacSwitch);

/**
 * @brief Set the system N/P format.  Logs nothing, not even a failure.
 * @param[in] dNpFormat The format.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_Set_System_NP_Format(uint32_t dNpFormat);

/**
 * @brief Set the analogue video decoder's contrast.
 * @param[in] bContrast The contrast; logged in decimal.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_TVD_SetContrast(uint8_t bContrast);

/**
 * @brief Set the analogue video decoder's brightness.
 * @param[in] bBrightness The brightness; logged in decimal.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_TVD_SetBrightness(uint8_t bBrightness);

/**
 * @brief Set the analogue video decoder's saturation.
 * @param[in] bSaturation The saturation; logged in decimal.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_TVD_SetSaturation(uint8_t bSaturation);

/**
 * @brief Set the analogue video decoder's hue.
 * @param[in] bHue The hue; logged in decimal.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_TVD_SetHue(uint8_t bHue);

/**
 * @brief Set the sharpness.
 * @param[in] bSharpness The sharpness; logged in hexadecimal.
 * @return 0 or 1, see @ref single_value.
 */
DISPMW_API int MID_DISP_SetSharpness(uint8_t bSharpness);

/**
 * @brief Answer a version number: always 0, without the driver, and no
 *        result.
 *
 * This is not the library's own version, which is in the @ref version
 * macros.
 * @param[out] pdVersion Receives 0.
 */
DISPMW_API void MID_DISP_GetVersion(uint32_t *pdVersion);

/**
 * @brief Answer the de-interlacer enable: always 1, without the driver.
 * @param[out] pbEnable Receives the byte 1.
 * @return Always 0.
 */
DISPMW_API int MID_DISP_GetDeintEnable(uint8_t *pbEnable);

/** @} */

/**
 * @defgroup windows Windows, crop and the Dmix plane
 * @{
 *
 * Set and read the source window and the display window of the source
 * planes chosen by a mask (each alone or both in one command), the ExtScan
 * information of the source planes (a control word and four crop ratios),
 * and the Dmix plane (a display format value and a window).  Each call sends
 * one command of 16 to 44 bytes to the display service.  Windows are
 * DispWindow records, passed by value to the setters.
 *
 * The library does no geometry: it clips, scales and refuses nothing, and
 * every value, window or selector reaches the driver as passed; replies
 * come back as the driver wrote them.
 *
 * <b>Results.</b> 0 when the driver took the command, 1 when the exchange
 * failed: any non-zero transport result, positive or negative, gives 1,
 * never the transport's own value.  That is the only failure.  Outputs are
 * written only on success: after a failure every byte of the caller's
 * windows, format value and crop ratios keeps what it held.  Pointers are not
 * tested for NULL and must point to storage of the size declared.
 *
 * <b>Log lines</b>, tag "DispMiddleware".  Only the setters log, before
 * sending (so the lines appear also when the send then fails), in the order
 * given.  A window line prints @c dStartX, @c dStartY, @c dResW and @c dResH
 * as signed decimals, a crop ratio line its byte unsigned (0xff as 0xff).
 * The window setters are MID_DISP_SetSrcWin(), MID_DISP_SetDispWin() and
 * MID_DISP_SetSrcWin_and_SetDispWin().
 *
 * | Format | Priority (ANDROID_LOG_) | When |
 * |---|---|---|
 * | `"bSrcPlaneMask:=0x%x\n"` | DEBUG | the window setters: first, the mask |
 * | `"Start (%d, %d), Res (%d, %d)\n"` | DEBUG | MID_DISP_SetSrcWin(), MID_DISP_SetDispWin(): then the window |
 * | `"SRC:Start (%d, %d), Res (%d, %d)\n"` | DEBUG | MID_DISP_SetSrcWin_and_SetDispWin(): then the source window |
 * | `"DISP:Start (%d, %d), Res (%d, %d)\n"` | DEBUG | the same: last, the display window |
 * | `"bSrcPlaneMask=0x%x\n"` | DEBUG | MID_DISP_SetExtScanInfo(): first, the mask (no colon) |
 * | `"bExtScanCtrl=0x%x\n"` | DEBUG | MID_DISP_SetExtScanInfo(): then the control word |
 * | `"bCropRatio0=0x%x\n"` to `"bCropRatio3=0x%x\n"` | DEBUG | MID_DISP_SetExtScanInfo(): then the ratios |
 * | `"bDispFmt:=0x%x\n"` | DEBUG | MID_DISP_SetDmixPlane(): first, the format value |
 * | `"DISP:Start (%d, %d), Res (%d, %d)\n"` | DEBUG | MID_DISP_SetDmixPlane(): then the window |
 * | `"PQ IPC fails\n"` | ERROR | a failed exchange, in every function of the group |
 */

/**
 * @brief Set the source window of source planes.
 * @param[in] bSrcPlaneMask The source planes addressed.
 * @param[in] stWin The source window.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_SetSrcWin(uint8_t bSrcPlaneMask, DispWindow stWin);

/**
 * @brief Read the source window of source planes.
 * @param[in] bSrcPlaneMask The source planes addressed; sent with the
 *            request.
 * @param[out] pstWin Receives all four fields of the driver's window.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_GetSrcWin(uint8_t bSrcPlaneMask, DispWindow *pstWin);

/**
 * @brief Set the display window of source planes on a display.
 * @param[in] bSrcPlaneMask The source planes addressed.
 * @param[in] dDispId The display; not logged.
 * @param[in] stWin The display window.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_SetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow stWin);

/**
 * @brief Read the display window of source planes on a display.
 * @param[in] bSrcPlaneMask The source planes addressed; sent with the
 *            request.
 * @param[in] dDispId The display; sent with the request.
 * @param[out] pstWin Receives all four fields of the driver's window.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_GetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow *pstWin);

/**
 * @brief Set the source window and the display window of source planes in
 *        one command.
 *
 * One exchange carries both windows and the mask once; the function does
 * not call MID_DISP_SetSrcWin() or MID_DISP_SetDispWin().
 * @param[in] bSrcPlaneMask The source planes addressed.
 * @param[in] stSrcWin The source window.
 * @param[in] dDispId The display of the display window; not logged.
 * @param[in] stDispWin The display window.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_SetSrcWin_and_SetDispWin(uint8_t bSrcPlaneMask, DispWindow stSrcWin, uint32_t dDispId,
                                                 DispWindow stDispWin);

/**
 * @brief Set the ExtScan information of source planes: the control word
 *        and the four crop ratios.
 * @param[in] bSrcPlaneMask The source planes addressed.
 * @param[in] bExtScanCtrl The control word; all 32 bits are sent and
 *            logged, in spite of the @c b prefix.
 * @param[in] pbCropRatio Four bytes, crop ratio 0 first; exactly these four
 *            are read, during the call only.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_SetExtScanInfo(uint8_t bSrcPlaneMask, uint32_t bExtScanCtrl, const uint8_t *pbCropRatio);

/**
 * @brief Read the four crop ratios of source planes.
 *
 * The driver answers the control word too, but it has no output and is not
 * read.
 * @param[in] bSrcPlaneMask The source planes addressed; sent with the
 *            request.
 * @param[out] pbCropRatio Receives four bytes, crop ratio 0 first; no other
 *             byte is written.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_GetExtScanInfo(uint8_t bSrcPlaneMask, uint8_t *pbCropRatio);

/**
 * @brief Set the display format and the window of the Dmix plane.
 * @param[in] bDispFmt The display format value; all 32 bits are sent and
 *            logged, in spite of the @c b prefix.
 * @param[in] stWin The plane's window.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_SetDmixPlane(uint32_t bDispFmt, DispWindow stWin);

/**
 * @brief Read the display format and the window of the Dmix plane.
 * @param[out] pdDispFmt Receives the display format value.
 * @param[out] pstWin Receives all four fields of the driver's window.
 * @return 0 or 1, see @ref windows.
 */
DISPMW_API int MID_DISP_GetDmixPlane(uint32_t *pdDispFmt, DispWindow *pstWin);

/** @} */

/**
 * @defgroup aspect Aspect, span, frame rate, source information and timing formats
 * @{
 *
 * Set and read the aspect setting, span mode and frame rate of a display,
 * read what the driver reports of a source (its AFD byte, its codec size,
 * its memory information), and read the ATG and DTG formats.  Each call
 * sends one command of 8 to 20 bytes to the display service, except
 * MID_DISP_GetSrcMemInfo(), the fixed-argument form of
 * MID_DISP_GetSrcMemInfoEx().
 *
 * <b>Results.</b> 0 when the driver answered, 1 when the exchange failed:
 * any non-zero transport result, positive or negative, gives 1, never the
 * transport's own value.  That is the only failure; values are not
 * range-checked on the way out.  Outputs are written only on success: after
 * a failure every output keeps what it held.  Pointers are not tested for
 * NULL and must point to storage of the width declared.
 *
 * <b>Range-checked queries.</b> MID_DISP_GetDispSpanMode(),
 * MID_DISP_GetATGFormat() and MID_DISP_GetDTGFormat() hand out only the
 * values of a known range, compared as unsigned 32-bit values:
 *
 * | Query | Output | Values written |
 * |---|---|---|
 * | MID_DISP_GetDispSpanMode() | span mode | 0 to 3 |
 * | MID_DISP_GetATGFormat() | ATG format | 0 to 4 |
 * | MID_DISP_GetDTGFormat() | DTG format | 0 to 4 |
 * | MID_DISP_GetDTGFormat() | frame rate type | 0 to 2 |
 *
 * A value in range is written unchanged.  Any other value writes a warning,
 * leaves that output as it was, and the query still returns 0: a caller that
 * needs to tell the cases apart presets its variable.  The two values of
 * MID_DISP_GetDTGFormat() are tested each on its own.  Every other reply is
 * handed out unchecked.
 *
 * <b>Log lines</b>, tag "DispMiddleware".  The debug lines are written by
 * the setters before sending, so they appear also when the send then fails.
 *
 * | Format | Priority (ANDROID_LOG_) | When |
 * |---|---|---|
 * | `"Set span mode:=%d\n"` | DEBUG | MID_DISP_SetDispSpanMode(): the span mode, as a signed decimal |
 * | `"bExpMode=0x%x\n"` | DEBUG | MID_DISP_SetDispAspect(): first |
 * | `"bAspectRatio=0x%x\n"` | DEBUG | MID_DISP_SetDispAspect(): second |
 * | `"dAspectRatioExt=0x%x\n"` | DEBUG | MID_DISP_SetDispAspect(): third |
 * | `"dFrmRate=0x%x\n"` | DEBUG | MID_DISP_SetDispFrmRate() |
 * | `"unknown span mode\n"` | WARN | MID_DISP_GetDispSpanMode(): the span mode is above 3 |
 * | `"unknown ATG format\n"` | WARN | MID_DISP_GetATGFormat(): the ATG format is above 4 |
 * | `"unknown DTG format\n"` | WARN | MID_DISP_GetDTGFormat(): the DTG format is above 4 (first, if both) |
 * | `"unknown frame rate type\n"` | WARN | MID_DISP_GetDTGFormat(): the frame rate type is above 2 |
 * | `"PQ IPC fails\n"` | ERROR | a failed exchange, in every function of the group (then no warning) |
 */

/**
 * @brief Set the span mode of a display.
 * @param[in] dDispId The display; not logged.
 * @param[in] dSpanMode The span mode; any value is sent.
 * @return 0 or 1, see @ref aspect.
 */
DISPMW_API int MID_DISP_SetDispSpanMode(uint32_t dDispId, uint32_t dSpanMode);

/**
 * @brief Read the span mode of a display (range-checked).
 * @param[in] dDispId The display; sent with the request.
 * @param[out] pdSpanMode Receives the span mode if it is 0 to 3; any other
 *             value leaves it untouched and writes "unknown span mode".
 * @return 0 or 1, see @ref aspect; 0 also for a value out of range.
 */
DISPMW_API int MID_DISP_GetDispSpanMode(uint32_t dDispId, uint32_t *pdSpanMode);

/**
 * @brief Read the AFD byte of the source.
 * @param[out] pbAfd Receives the driver's AFD byte; no other byte is
 *             written.
 * @return 0 or 1, see @ref aspect.
 */
DISPMW_API int MID_DISP_GetSrcAfd(uint8_t *pbAfd);

/**
 * @brief Set the display aspect.
 * @param[in] bExpMode The mode byte.
 * @param[in] bAspectRatio The ratio byte.
 * @param[in] dAspectRatioExt The 32-bit aspect value sent with the two
 *            bytes.
 * @return 0 or 1, see @ref aspect.
 */
DISPMW_API int MID_DISP_SetDispAspect(uint8_t bExpMode, uint8_t bAspectRatio, uint32_t dAspectRatioExt);

/**
 * @brief Read the display aspect.
 * @param[out] pbExpMode Receives the mode byte.
 * @param[out] pbAspectRatio Receives the ratio byte.
 * @param[out] pdAspectRatioExt Receives the 32-bit aspect value.
 * @return 0 or 1, see @ref aspect.
 */
DISPMW_API int MID_DISP_GetDispAspect(uint8_t *pbExpMode, uint8_t *pbAspectRatio, uint32_t *pdAspectRatioExt);

/**
 * @brief Read the codec size of a source.
 * @param[in] dSrcId The source; sent with the request.
 * @param[out] pdCodecSize0 Receives the first size value.
 * @param[out] pdCodecSize1 Receives the second size value.
 * @return 0 or 1, see @ref aspect.
 */
DISPMW_API int MID_DISP_GetCodecSize(uint32_t dSrcId, uint32_t *pdCodecSize0, uint32_t *pdCodecSize1);

/**
 * @brief Read the memory information of a source: three 16-bit values.
 * @param[in] dSrcId The source; sent with the request.
 * @param[out] pwMemInfo0 Receives the first value.
 * @param[out] pwMemInfo1 Receives the second value.
 * @param[out] pwMemInfo2 Receives the third value.
 * @return 0 or 1, see @ref aspect.
 */
DISPMW_API int MID_DISP_GetSrcMemInfoEx(uint32_t dSrcId, uint16_t *pwMemInfo0, uint16_t *pwMemInfo1,
                                        uint16_t *pwMemInfo2);

/**
 * @brief Read the memory information of source 0:
 *        MID_DISP_GetSrcMemInfoEx() with @p dSrcId 0.
 * @param[out] pwMemInfo0 Receives the first value.
 * @param[out] pwMemInfo1 Receives the second value.
 * @param[out] pwMemInfo2 Receives the third value.
 * @return The result of MID_DISP_GetSrcMemInfoEx().
 */
DISPMW_API int MID_DISP_GetSrcMemInfo(uint16_t *pwMemInfo0, uint16_t *pwMemInfo1, uint16_t *pwMemInfo2);

/**
 * @brief Set the frame rate of a display.
 * @param[in] dFrmRate The frame rate.
 * @param[in] dDispId The display; not logged.
 * @return 0 or 1, see @ref aspect.
 */
DISPMW_API int MID_DISP_SetDispFrmRate(uint32_t dFrmRate, uint32_t dDispId);

/**
 * @brief Read the frame rate of a display.
 * @param[out] pdFrmRate Receives the driver's frame rate, unchecked.
 * @param[in] dDispId The display; sent with the request.
 * @return 0 or 1, see @ref aspect.
 */
DISPMW_API int MID_DISP_GetDispFrmRate(uint32_t *pdFrmRate, uint32_t dDispId);

/**
 * @brief Read the ATG format (range-checked).
 * @param[out] pdATGFormat Receives the format if it is 0 to 4; any other
 *             value leaves it untouched and writes "unknown ATG format".
 * @return 0 or 1, see @ref aspect; 0 also for a value out of range.
 */
DISPMW_API int MID_DISP_GetATGFormat(uint32_t *pdATGFormat);

/**
 * @brief Read the DTG format and its frame rate type (range-checked, each
 *        on its own).
 * @param[out] pdDTGFormat Receives the format if it is 0 to 4; any other
 *             value leaves it untouched and writes "unknown DTG format".
 * @param[out] pdFrmRateType Receives the frame rate type if it is 0 to 2,
 *             whatever the format was; any other value leaves it untouched
 *             and writes "unknown frame rate type".
 * @return 0 or 1, see @ref aspect; 0 also for values out of range.
 */
DISPMW_API int MID_DISP_GetDTGFormat(uint32_t *pdDTGFormat, uint32_t *pdFrmRateType);

/** @} */

/**
 * @defgroup scaling OSD scaling, display enables, routing, display modes and output ratios
 * @{
 *
 * Switch the OSD scaling of a window on (with a scaling rectangle) and off,
 * update the scaling of a display instance, enable a display instance and
 * read the enable back, hand a direct buffer flip to the driver, read the
 * active plane, route a video source to a display (with or without a ratio)
 * and read the routing back, request a dump of the VPP buffer, set and read
 * a display mode and its three background colour values, and set and read
 * the display output ratio.  Each call sends one command of 8 to 20 bytes to
 * the display service.  A query sends its other arguments with the request,
 * as the key of what it reads.
 *
 * <b>Results.</b> 0 when the driver took the command, 1 when the exchange
 * failed: any non-zero transport result, positive or negative, gives 1,
 * never the transport's own value.  That is the only failure; no argument is
 * tested, and every value reaches the driver as passed.  Outputs are written
 * only on success, each with the driver's value unchanged: after a failure
 * every output keeps what it held.  Pointers are not tested for NULL and
 * must point to storage of the width declared.
 *
 * <b>Log lines</b>, tag "DispMiddleware".  Only the setters listed log,
 * before sending (so the lines appear also when the send then fails), in
 * the order given; every other function of the group writes a line only
 * when its exchange fails.  The 16-bit rectangle values print unsigned
 * (65535, never -1).
 *
 * | Format | Priority (ANDROID_LOG_) | When |
 * |---|---|---|
 * | `"Start=(%d, %d), Res=(%d, %d)\n"` | DEBUG | MID_DISP_EnableOsdScaling(): first, the rectangle |
 * | `"Enable window=0x%x\n"` | DEBUG | MID_DISP_EnableOsdScaling(): then the window |
 * | `"Disable window=0x%x\n"` | DEBUG | MID_DISP_DisableOsdScaling() |
 * | `"dInstId=0x%x\n"` | DEBUG | MID_DISP_UpdateScaling(); MID_DISP_SetDispEnableEx(): first |
 * | `"bEnable=0x%x\n"` | DEBUG | MID_DISP_SetDispEnableEx(): then the enable byte |
 * | `"id = %d, ratio_mode = %d\n"` | DEBUG | MID_DISP_Set_DispOutputRatio(): both as signed decimals |
 * | `"PQ IPC fails\n"` | ERROR | a failed exchange, in every function of the group |
 */

/**
 * @brief Switch on the OSD scaling of a window, with its scaling rectangle.
 * @param[in] window The window.
 * @param[in] dReserved Ignored: neither sent nor logged.
 * @param[in] wStartX Horizontal start of the rectangle.
 * @param[in] wStartY Vertical start of the rectangle.
 * @param[in] wResW Width of the rectangle.
 * @param[in] wResH Height of the rectangle.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_EnableOsdScaling(uint32_t window, uint32_t dReserved, uint16_t wStartX, uint16_t wStartY,
                                         uint16_t wResW, uint16_t wResH);

/**
 * @brief Switch off the OSD scaling of a window.
 * @param[in] window The window.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_DisableOsdScaling(uint32_t window);

/**
 * @brief Update the scaling of a display instance.
 * @param[in] dInstId The display instance.
 * @param[in] dScalingParam The scaling value; not logged.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_UpdateScaling(uint32_t dInstId, uint32_t dScalingParam);

/**
 * @brief Enable or disable a display instance.
 * @param[in] dInstId The display instance.
 * @param[in] bEnable The enable byte, sent as passed (not reduced to 0 or
 *            1).
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_SetDispEnableEx(uint32_t dInstId, uint8_t bEnable);

/**
 * @brief Read the enable of a display instance.
 * @param[in] dInstId The display instance; sent with the request.
 * @param[out] pbEnable Receives the driver's enable byte; no other byte is
 *             written.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_GetDispEnableEx(uint32_t dInstId, uint8_t *pbEnable);

/**
 * @brief Hand a direct buffer flip to the driver.
 * @param[in] dFlipParam0 First flip value.
 * @param[in] dFlipParam1 Second flip value.
 * @param[in] dFlipParam2 Third flip value.
 * @param[in] pFlipData The caller's flip block (256 bytes by contract): its
 *            first four bytes are sent, in their order in memory, and no
 *            more of it is read.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_DirectFlipBufferEx(uint32_t dFlipParam0, uint32_t dFlipParam1, uint32_t dFlipParam2,
                                           const void *pFlipData);

/**
 * @brief Read the active plane of a display.
 * @param[in] dDispId The display; sent with the request.
 * @param[out] pdActivePlane Receives the active plane.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_GetActivePlane(uint32_t dDispId, uint32_t *pdActivePlane);

/**
 * @brief Route a video source to a display.
 * @param[in] dVideoSrc The video source.
 * @param[in] dDispId The display.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_SetVideoSrcToDisp(uint32_t dVideoSrc, uint32_t dDispId);

/**
 * @brief Route a video source to a display with a ratio.
 *
 * A command of its own, not MID_DISP_SetVideoSrcToDisp() with one more
 * value.
 * @param[in] dVideoSrc The video source.
 * @param[in] dDispId The display.
 * @param[in] dRatio The ratio value.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_SetVideoSrcToDispWithRatio(uint32_t dVideoSrc, uint32_t dDispId, uint32_t dRatio);

/**
 * @brief Read which video source is routed to a display.
 * @param[out] pdVideoSrc Receives the video source (the first argument, as
 *             in the setter).
 * @param[in] dDispId The display; sent with the request.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_GetVideoSrcToDisp(uint32_t *pdVideoSrc, uint32_t dDispId);

/**
 * @brief Ask the driver to dump the VPP buffer; no dump data comes back.
 * @param[in] dDumpParam0 First dump value.
 * @param[in] dDumpParam1 Second dump value.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_Dump_Vpp_Buf(uint32_t dDumpParam0, uint32_t dDumpParam1);

/**
 * @brief Set the three background colour values of a display's mode.
 * @param[in] dDispId The display.
 * @param[in] dBgc0 First colour value, a full 32-bit value.
 * @param[in] dBgc1 Second colour value, a full 32-bit value.
 * @param[in] dBgc2 Third colour value, a full 32-bit value.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_Set_DisplayModeBgc(uint32_t dDispId, uint32_t dBgc0, uint32_t dBgc1, uint32_t dBgc2);

/**
 * @brief Read the three background colour values of a display's mode.
 * @param[in] dDispId The display; sent with the request.
 * @param[out] pdBgc0 Receives the first colour value.
 * @param[out] pdBgc1 Receives the second colour value.
 * @param[out] pdBgc2 Receives the third colour value.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_Get_DisplayModeBgc(uint32_t dDispId, uint32_t *pdBgc0, uint32_t *pdBgc1, uint32_t *pdBgc2);

/**
 * @brief Set the display mode of a display.
 * @param[in] dDispId The display.
 * @param[in] dDisplayMode The display mode.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_Set_DisplayMode(uint32_t dDispId, uint32_t dDisplayMode);

/**
 * @brief Read the display mode of a display.
 * @param[in] dDispId The display; sent with the request.
 * @param[out] pdDisplayMode Receives the driver's display mode, unchecked.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_Get_DisplayMode(uint32_t dDispId, uint32_t *pdDisplayMode);

/**
 * @brief Set the output ratio mode of an output.
 * @param[in] id The output.
 * @param[in] ratio_mode The ratio mode.
 * @param[in] dRatioParam The third ratio value; not logged.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_Set_DispOutputRatio(uint32_t id, uint32_t ratio_mode, uint32_t dRatioParam);

/**
 * @brief Read the output ratio mode of an output.
 * @param[in] id The output; sent with the request.
 * @param[out] pdRatioMode Receives the ratio mode (the middle argument, as
 *             in the setter).
 * @param[in] dRatioParam The third ratio value; sent with the request.
 * @return 0 or 1, see @ref scaling.
 */
DISPMW_API int MID_DISP_Get_DispOutputRatio(uint32_t id, uint32_t *pdRatioMode, uint32_t dRatioParam);

/** @} */

/**
 * @defgroup picture Colour and luma adjustments
 * @{
 *
 * Set and read the hue, saturation, contrast and brightness of a display,
 * the brightness and contrast (luma) of a VPP or an OSD plane, and the
 * video colour adjustment, VideoFca, of a video plane.  Each call sends one
 * command of 12 to 24 bytes to the display service.  The library gives the
 * values no meaning and checks no range: they reach the driver as passed,
 * and replies come back as the driver wrote them.
 *
 * <b>Results.</b> 0 when the driver took the command, 1 when the exchange
 * failed: any non-zero transport result, positive or negative, gives 1,
 * never the transport's own value.  That is the only failure.  Outputs are
 * written only on success: after a failure every output keeps what it held.
 * Pointers are not tested for NULL and must point to storage of the type
 * declared.
 *
 * <b>Log lines</b>, tag "DispMiddleware".  A setter writes its debug lines
 * before sending, so they appear also when the send then fails.  A query
 * writes its lines only on success, after storing its outputs, and they
 * print the values received; a failed query writes nothing but the error
 * line.  The luma queries print the brightness as @c *pdBrightness holds it
 * after both stores.  The colour adjustment functions write five lines each,
 * in the order of the table.
 *
 * | Format | Priority (ANDROID_LOG_) | When |
 * |---|---|---|
 * | `"Set hue=0x%x\n"` | DEBUG | MID_DISP_SetHue() |
 * | `"Get hue=0x%x\n"` | DEBUG | MID_DISP_GetHue() |
 * | `"Saturation:%f\n"` | DEBUG | MID_DISP_SetSaturation() |
 * | `"Saturation:%lf\n"` | DEBUG | MID_DISP_GetSaturation() |
 * | `"Contrast = 0x%x\n"` | DEBUG | MID_DISP_SetContrast(), MID_DISP_GetContrast() |
 * | `"Brightness = 0x%x\n"` | DEBUG | MID_DISP_SetBrightness(), MID_DISP_GetBrightness() |
 * | `"Set VPP%d, brightness=%d, contrast=%d\n"` | DEBUG | MID_DISP_Set_Video_Luma() |
 * | `"Get VPP%d, brightness=%d, contrast=%d\n"` | DEBUG | MID_DISP_Get_Video_Luma() |
 * | `"Set OSD%d, brightness=%d, contrast=%d\n"` | DEBUG | MID_DISP_Set_Osd_Luma() |
 * | `"Get OSD%d, brightness=%d, contrast=%d\n"` | DEBUG | MID_DISP_Get_Osd_Luma() |
 * | `"Set video ID=%d\n"` | DEBUG | MID_DISP_Set_Video_FCA(): first, @p dVideoId |
 * | `"Set hue=%d\n"`, `"Set satsin=0x%x\n"` | DEBUG | MID_DISP_Set_Video_FCA(): then @c hue, @c satsin |
 * | `"Set satcos=0x%x\n"`, `"Set saturation=%d\n"` | DEBUG | MID_DISP_Set_Video_FCA(): then @c satcos, @c saturation |
 * | `"Get video ID=%d\n"` | DEBUG | MID_DISP_Get_Video_FCA(): first, @p dVideoId |
 * | `"Get hue=%d\n"`, `"Get satsin=0x%x\n"` | DEBUG | MID_DISP_Get_Video_FCA(): then @c hue, @c satsin |
 * | `"Get satcos=0x%x\n"`, `"Get saturation=%d\n"` | DEBUG | MID_DISP_Get_Video_FCA(): then @c satcos, @c saturation |
 * | `"PQ IPC fails\n"` | ERROR | a failed exchange, in every function of the group |
 */

/**
 * @brief Set the hue of a display.
 * @param[in] hue The hue; all 32 bits are sent, logged in hexadecimal.
 * @param[in] dId The display.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_SetHue(uint32_t hue, uint32_t dId);

/**
 * @brief Read the hue of a display.
 * @param[out] pdHue Receives the driver's 32-bit hue.
 * @param[in] dId The display; sent with the request.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_GetHue(uint32_t *pdHue, uint32_t dId);

/**
 * @brief Set the saturation of a display.
 * @param[in] saturation The saturation, sent as an IEEE 754 binary64
 *            double.
 * @param[in] dId The display.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_SetSaturation(double saturation, uint32_t dId);

/**
 * @brief Read the saturation of a display.
 * @param[out] pSaturation Receives the driver's eight bytes, as a binary64
 *             double.
 * @param[in] dId The display; sent with the request.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_GetSaturation(double *pSaturation, uint32_t dId);

/**
 * @brief Set the contrast of a display.
 * @param[in] contrast The contrast byte; logged in hexadecimal.
 * @param[in] dId The display.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_SetContrast(uint8_t contrast, uint32_t dId);

/**
 * @brief Read the contrast of a display.
 * @param[out] pbContrast Receives the driver's contrast byte; no other byte
 *             is written.
 * @param[in] dId The display; sent with the request.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_GetContrast(uint8_t *pbContrast, uint32_t dId);

/**
 * @brief Set the brightness of a display.
 * @param[in] brightness The brightness byte; logged in hexadecimal.
 * @param[in] dId The display.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_SetBrightness(uint8_t brightness, uint32_t dId);

/**
 * @brief Read the brightness of a display.
 * @param[out] pbBrightness Receives the driver's brightness byte; no other
 *             byte is written.
 * @param[in] dId The display; sent with the request.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_GetBrightness(uint8_t *pbBrightness, uint32_t dId);

/**
 * @brief Set the brightness and contrast of a VPP.
 * @param[in] dVppId The VPP.
 * @param[in] brightness The brightness.
 * @param[in] contrast The contrast.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_Set_Video_Luma(uint32_t dVppId, uint32_t brightness, uint32_t contrast);

/**
 * @brief Read the brightness and contrast of a VPP.
 * @param[in] dVppId The VPP; sent with the request.
 * @param[out] pdBrightness Receives the brightness, stored first.
 * @param[out] pdContrast Receives the contrast, stored second.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_Get_Video_Luma(uint32_t dVppId, uint32_t *pdBrightness, uint32_t *pdContrast);

/**
 * @brief Set the brightness and contrast of an OSD plane.
 * @param[in] dOsdId The OSD plane.
 * @param[in] brightness The brightness.
 * @param[in] contrast The contrast.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_Set_Osd_Luma(uint32_t dOsdId, uint32_t brightness, uint32_t contrast);

/**
 * @brief Read the brightness and contrast of an OSD plane.
 * @param[in] dOsdId The OSD plane; sent with the request.
 * @param[out] pdBrightness Receives the brightness, stored first.
 * @param[out] pdContrast Receives the contrast, stored second.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_Get_Osd_Luma(uint32_t dOsdId, uint32_t *pdBrightness, uint32_t *pdContrast);

/**
 * @brief Set the colour adjustment of a video plane.
 * @param[in] dVideoId The video plane.
 * @param[in] pstFca The adjustment: its ten bytes are sent as they are,
 *            the reserved fields included.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_Set_Video_FCA(uint32_t dVideoId, const VideoFca *pstFca);

/**
 * @brief Read the colour adjustment of a video plane.
 * @param[in] dVideoId The video plane; sent with the request.
 * @param[out] pstFca Receives all ten bytes of the driver's adjustment, the
 *             reserved fields included.
 * @return 0 or 1, see @ref picture.
 */
DISPMW_API int MID_DISP_Get_Video_FCA(uint32_t dVideoId, VideoFca *pstFca);

/** @} */

/**
 * @defgroup tools Tool transfers
 * @{
 *
 * Move a block between the caller and a tool in the driver: the panel tool
 * (@c IPC_SVC_PANEL_TOOL) or the picture-quality tool (@c IPC_SVC_PQ).  The
 * block is a 16-byte tool header, four 32-bit words, followed by a payload.
 * One header word is the payload length in bytes: word 2 for the panel
 * tool, word 1 for the PQ tool; the library reads no other word.  A WRITE
 * hands a header and its payload to the tool; a READ hands a header to the
 * tool and takes back the header and the payload that the tool leaves.
 *
 * The block travels through one uncached chunk of @c /dev/chunkmem: header
 * at chunk byte 0, payload from byte 16.  The panel tool's chunk is
 * @p dChunkSize bytes, the PQ tool's always 832.  Each call opens the
 * device, allocates the chunk, sends the tool the chunk's 4-byte reference,
 * frees the chunk and closes the device; nothing outlives the call.
 *
 * <b>Limits.</b> A chunk must hold the header (@p dChunkSize at least 16),
 * and a length word must fit the room behind it: @p dChunkSize - 16 bytes
 * for the panel tool, 816 for the PQ tool.  A WRITE that breaks a limit is
 * refused before the device is opened; so is a READ with a chunk below 16
 * bytes.  A READ whose tool reports a length beyond the room is refused
 * after the exchange, and nothing is handed over.  A READ buffer must hold
 * the length that the tool reports, up to that room; the interface does not
 * carry the buffer's size.
 *
 * <b>Results.</b> 0 on success, 1 on failure.  For the transport, only a
 * negative result is a failure; 0 and positive results are success.  The
 * other failures are those of the table below.  A READ writes the caller's
 * header and buffer only after a successful exchange whose length fits the
 * chunk; after any other failure both keep what they held.  A failed free
 * after such a READ still returns 1, with the block delivered.  A failed
 * exchange frees the chunk all the same.  Pointers are not tested for NULL.
 *
 * <b>Log lines</b>, tag "DispMiddleware"; a failed transport call writes
 * none.
 *
 * | Format | Priority (ANDROID_LOG_) | When |
 * |---|---|---|
 * | `"tool chunk below 16 bytes\n"` | ERROR | @p dChunkSize is below 16 (panel tool); nothing is opened |
 * | `"tool write longer than chunk\n"` | ERROR | a WRITE's length word is beyond the room; nothing is opened |
 * | `"open /dev/chunkmem fail\n"` | ERROR | the device does not open |
 * | `"CHUNK_MEM_ALLOC_NOCACHE fail\n"` | ERROR | the chunk is not allocated; the device is closed, nothing is sent |
 * | `"tool read longer than chunk\n"` | ERROR | a READ's tool reports more than the room; nothing is handed over |
 * | `"CHUNK_MEM_FREE fail\n"` | ERROR | the chunk is not freed; the device is closed all the same |
 */

/**
 * @brief Hand a header and its payload to the panel tool.
 * @param[in] pdHeader The four header words; word 2 is the payload length.
 * @param[in] pData The payload, read for that length; not read when the
 *            length is 0.
 * @param[in] dChunkSize The chunk size in bytes, at least 16.
 * @return 0 or 1, see @ref tools.
 */
DISPMW_API int MID_DISP_Panel_Tool_WRITE(const uint32_t *pdHeader, const void *pData, uint32_t dChunkSize);

/**
 * @brief Send a header to the panel tool and take back the header and the
 *        payload that it leaves.
 * @param[in,out] pdHeader The four header words: sent, then overwritten
 *                with the tool's header, whose word 2 is the payload length.
 * @param[out] pData Receives the payload, at most @p dChunkSize - 16 bytes;
 *             not written when the length is 0.
 * @param[in] dChunkSize The chunk size in bytes, at least 16.
 * @return 0 or 1, see @ref tools.
 */
DISPMW_API int MID_DISP_Panel_Tool_READ(uint32_t *pdHeader, void *pData, uint32_t dChunkSize);

/**
 * @brief Hand a header and its payload to the PQ tool.
 * @param[in] pdHeader The four header words; word 1 is the payload length,
 *            at most 816.
 * @param[in] pData The payload, read for that length; not read when the
 *            length is 0.
 * @return 0 or 1, see @ref tools.
 */
DISPMW_API int MID_DISP_PQ_Tool_WRITE(const uint32_t *pdHeader, const void *pData);

/**
 * @brief Send a header to the PQ tool and take back the header and the
 *        payload that it leaves.
 * @param[in,out] pdHeader The four header words: sent, then overwritten
 *                with the tool's header, whose word 1 is the payload length.
 * @param[out] pData Receives the payload, at most 816 bytes; not written
 *             when the length is 0.
 * @return 0 or 1, see @ref tools.
 */
DISPMW_API int MID_DISP_PQ_Tool_READ(uint32_t *pdHeader, void *pData);

/** @} */

/**
 * @defgroup pq_debug PQ entry and debug commands
 * @{
 *
 * Exchange caller-built records with the driver: the 832-byte PQ entry
 * record on @c IPC_SVC_PQ, and the 16-byte debug record on
 * @c IPC_SVC_SDEBUG.  The library builds neither record and looks inside
 * only one byte of one of them.
 *
 * MID_PQ_Entry() makes its exchange on a local copy of the caller's record.
 * After a successful exchange it reads byte 11 of the copy: 0 marks the read
 * case, in which all 832 bytes of the copy go back to the caller; any other
 * value leaves the caller's record untouched.  The debug functions send the
 * caller's record itself, in place and unchanged, and whatever the driver
 * writes back into it stays there.
 *
 * <b>Results.</b> 0 on success, 1 on failure, never the transport's own
 * value.  For MID_PQ_Entry() any non-zero transport result is a failure;
 * its record is written only on success, and only in the read case.  For the
 * debug functions only a negative transport result is a failure.  No
 * argument is tested and pointers are not tested for NULL.
 *
 * <b>Log lines</b>, tag "DispMiddleware"; nothing else is written on
 * success.
 *
 * | Format | Priority (ANDROID_LOG_) | When |
 * |---|---|---|
 * | `"Enter read function switch\n"` | INFO | MID_PQ_Entry(): the read case, before the record goes back |
 * | `"PQ IPC fails\n"` | ERROR | MID_PQ_Entry(): a failed exchange |
 * | `"SDEBUG IPC fail\n"` | ERROR | MID_DISP_SDBG_CMD_READ(), MID_DISP_SDBG_CMD_WRITE(): a failed exchange |
 */

/**
 * @brief Exchange a PQ entry record with the driver.
 * @param[in,out] pPqEntry The caller's 832-byte record: read on every call,
 *                overwritten whole in the read case.
 * @return 0 or 1, see @ref pq_debug; 0 after a successful exchange whether
 *         or not it was the read case.
 */
DISPMW_API int MID_PQ_Entry(void *pPqEntry);

/**
 * @brief Send a debug record to the driver.
 * @param[in,out] pSdbgCmd The caller's 16-byte record, sent in place;
 *                whatever the driver writes back stays in it.
 * @return 0 or 1, see @ref pq_debug.
 */
DISPMW_API int MID_DISP_SDBG_CMD_READ(void *pSdbgCmd);

/**
 * @brief The same operation as MID_DISP_SDBG_CMD_READ().
 * @param[in,out] pSdbgCmd The caller's 16-byte record, sent in place;
 *                whatever the driver writes back stays in it.
 * @return The result of MID_DISP_SDBG_CMD_READ().
 */
DISPMW_API int MID_DISP_SDBG_CMD_WRITE(void *pSdbgCmd);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* DISPMW_H */
