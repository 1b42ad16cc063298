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

/* @@windows@@ */

/* @@aspect@@ */

/* @@scaling@@ */

/* @@picture@@ */

/* @@tools@@ */

#ifdef __cplusplus
}
#endif

#endif /* DISPMW_H */
