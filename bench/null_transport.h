// SPDX-License-Identifier: MIT
// The benchmark program's own IPC_FunctionCall (null_transport.cpp).  The
// program exports it, so it answers the library's calls as well as the
// floors'.
#pragma once

#include <cstdint>

extern "C" int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength);

// What every call returns; 0 (success) while measuring.
extern int32_t null_transport_result;
