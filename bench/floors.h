// SPDX-License-Identifier: MIT
// The floors of dispmw_bench: for each measured export, the same work
// written out by hand (floors.cpp), with the export's own signature and in
// a shared library of its own, so that a floor is called through the PLT
// and reaches the transport and liblog through the PLT exactly as the
// export does.
#pragma once

#include <cstdint>

#include "dispmw.h"

extern "C" {

int floor_SetOverscanMode(uint32_t dOverscanMode);
int floor_SetSrcWin(uint8_t bSrcPlaneMask, DispWindow stWin);
int floor_GetDispWin(uint8_t bSrcPlaneMask, uint32_t dDispId, DispWindow *pstWin);
int floor_GetDispSpanMode(uint32_t dDispId, uint32_t *pdSpanMode);
int floor_GetDTGFormat(uint32_t *pdDTGFormat, uint32_t *pdFrmRateType);
int floor_EnableOsdScaling(uint32_t window, uint32_t dReserved, uint16_t wStartX, uint16_t wStartY, uint16_t wResW,
                           uint16_t wResH);
int floor_SetSaturation(double saturation, uint32_t dId);
int floor_GetHue(uint32_t *pdHue, uint32_t dId);
int floor_Get_Video_FCA(uint32_t dVideoId, VideoFca *pstFca);
int floor_SDBG_CMD_READ(void *pSdbgCmd);
int floor_PQ_Entry(void *pPqEntry);

} // extern "C"
