// SPDX-License-Identifier: MIT
// The floors: each measured export written out by hand, as plainly as C
// allows.  The record is built in local storage, the same
// __android_log_print calls go out with the same formats and values, the
// same result test decides, the same outputs are copied.  Only the error
// lines of a failure are shared, out of the way, so each floor's own path is
// the least code its export can be.
#include "floors.h"

#include <android/log.h>

#include <cstring>

// A message starts with its command code, and the transport gets it by writable pointer, so a
// query's answer comes back in the record that carried the question. Control then runs from the
// call to its result test, and on to the copy out for queries. Setters log before sending and
// queries after, so a failed query leaves its outputs untouched and prints no debug line.
extern "C" int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength);

namespace {

constexpr uint32_t kSvcPq = 7;
constexpr uint32_t kSvcDisp = 9;
constexpr uint32_t kSvcSdebug = 14;

#define TAG "DispMiddleware"

// The failure paths, out of the hot code as a careful hand would put them:
// the success path carries only the test.
[[gnu::cold, gnu::noinline]] int ipc_failed()
{
    __android_log_print(ANDROID_LOG_ERROR, TAG, "PQ IPC fails\n");
    return 1;
}

[[gnu::cold, gnu::noinline]] int sdebug_failed()
{
    __android_log_print(ANDROID_LOG_ERROR, TAG, "SDEBUG IPC fail\n");
    return 1;
}

} // namespace

extern "C" {

int floor_SetOverscanMode(uint32_t dOverscanMode)
{
    struct {
        uint32_t code, mode;
    } rec{59, dOverscanMode};
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    return 0;
}

int floor_SetSrcWin(uint8_t bSrcPlaneMask, DispWindow stWin)
{
    // The code, the 16-byte window, the mask and three spare bytes make 4 + 16 + 1 + 3 = 24.
    // Naming the tail as pad zeroes it, where implicit padding could carry stray stack bytes into
    // the message.
    struct {
        uint32_t code;
        DispWindow win;
        uint8_t mask;
        uint8_t pad[3];
    } rec{6, stWin, bSrcPlaneMask, {}};
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "bSrcPlaneMask:=0x%x\n", bSrcPlaneMask);
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Start (%d, %d), Res (%d, %d)\n", stWin.dStartX, stWin.dStartY,
                        stWin.dResW, stWin.dResH);
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    return 0;
}

int floor_GetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow *pstWin)
{
    struct {
        uint32_t code, disp_id;
        DispWindow win;
        uint8_t mask;
        uint8_t pad[3];
    } rec{14, dDispId, {}, bSrcPlaneMask, {}};
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    *pstWin = rec.win;
    return 0;
}

int floor_GetDispSpanMode(uint32_t dDispId, uint32_t *pdSpanMode)
{
    // The mode starts at 0, so a transport that leaves the message alone yields an in-range reply
    // and the store is what gets timed.
    struct {
        uint32_t code, disp_id, mode;
    } rec{54, dDispId, 0};
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    // An out-of-range reply such as 4 is logged and leaves the caller's value as it was, yet the
    // call still returns 0.
    if (rec.mode <= 3)
        *pdSpanMode = rec.mode;
    else
        __android_log_print(ANDROID_LOG_WARN, TAG, "unknown span mode\n");
    return 0;
}

int floor_GetDTGFormat(uint32_t *pdDTGFormat, uint32_t *pdFrmRateType)
{
    struct {
        uint32_t code, format, rate_type;
    } rec{43, 0, 0};
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    // The two replies are judged separately: format 7 with rate type 1 warns about the format,
    // stores only the rate type and returns 0.
    if (rec.format <= 4)
        *pdDTGFormat = rec.format;
    else
        __android_log_print(ANDROID_LOG_WARN, TAG, "unknown DTG format\n");
    if (rec.rate_type <= 2)
        *pdFrmRateType = rec.rate_type;
    else
        __android_log_print(ANDROID_LOG_WARN, TAG, "unknown frame rate type\n");
    return 0;
}

int floor_EnableOsdScaling(uint32_t window, uint32_t, uint16_t wStartX, uint16_t wStartY, uint16_t wResW,
                           uint16_t wResH)
{
    // Three words and four halfwords, 12 + 8 = 20 bytes. The unnamed second argument is dropped
    // and a constant 0 goes out in the third word.
    struct {
        uint32_t code, window, zero;
        uint16_t x, y, width, height;
    } rec{20, window, 0, wStartX, wStartY, wResW, wResH};
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Start=(%d, %d), Res=(%d, %d)\n", static_cast<int>(wStartX),
                        static_cast<int>(wStartY), static_cast<int>(wResW), static_cast<int>(wResH));
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Enable window=0x%x\n", window);
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    return 0;
}

int floor_SetSaturation(double saturation, uint32_t dId)
{
    // The zero word puts the double at offset 8, its natural alignment, and zero2 fills the tail
    // to 24 bytes, so no padding is left unset.
    struct {
        uint32_t code, zero;
        double saturation;
        uint32_t id, zero2;
    } rec{26, 0, saturation, dId, 0};
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Saturation:%f\n", saturation);
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    return 0;
}

int floor_GetHue(uint32_t *pdHue, uint32_t dId)
{
    struct {
        uint32_t code, hue, id;
    } rec{64, 0, dId};
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    *pdHue = rec.hue;
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Get hue=0x%x\n", rec.hue);
    return 0;
}

int floor_Get_Video_FCA(uint32_t dVideoId, VideoFca *pstFca)
{
    // The reply's ten bytes sit at offsets 8 to 17, and two pad bytes round the record up to 20.
    struct {
        uint32_t code, video_id;
        VideoFca fca;
        uint8_t pad[2];
    } rec{58, dVideoId, {}, {}};
    if (IPC_FunctionCall(kSvcDisp, &rec, sizeof rec) != 0)
        return ipc_failed();
    std::memcpy(pstFca, &rec.fca, sizeof(VideoFca));
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Get video ID=%d\n", static_cast<int>(dVideoId));
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Get hue=%d\n", pstFca->hue);
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Get satsin=0x%x\n", pstFca->satsin);
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Get satcos=0x%x\n", pstFca->satcos);
    __android_log_print(ANDROID_LOG_DEBUG, TAG, "Get saturation=%d\n", pstFca->saturation);
    return 0;
}

int floor_SDBG_CMD_READ(void *pSdbgCmd)
{
    // The caller's buffer is the message itself, so it must hold 16 writable bytes and receives
    // any reply directly. Here only a negative result is a failure; a positive one returns 0.
    if (IPC_FunctionCall(kSvcSdebug, pSdbgCmd, 16) < 0)
        return sdebug_failed();
    return 0;
}

int floor_PQ_Entry(void *pPqEntry)
{
    uint8_t copy[832];
    std::memcpy(copy, pPqEntry, sizeof copy);
    if (IPC_FunctionCall(kSvcPq, copy, sizeof copy) != 0)
        return ipc_failed();
    // Byte 11 is tested after the call, in the copy, so a driver's change to it counts. When it is
    // nonzero, or the call failed, the caller's 832 bytes stay as they were.
    if (copy[11] == 0) {
        __android_log_print(ANDROID_LOG_INFO, TAG, "Enter read function switch\n");
        std::memcpy(pPqEntry, copy, sizeof copy);
    }
    return 0;
}

} // extern "C"
