// SPDX-License-Identifier: MIT
// dispctl's own IPC_FunctionCall, in front of the platform's: the library
// answers only 0 or 1, so the program notes what the driver itself answered
// and hands every call on unchanged.
//
// The library binds IPC_FunctionCall through its PLT and never to itself,
// and the executable's definition comes first in the lookup, so every call
// the library makes arrives here (as at the tracer, tools/trace).  Only the
// program links this file: the in-process tests have their fake transport.
#include <cstdint>

#include "channel/drvipc.h"
#include "common/next_transport.h"
#include "dispctl.h"

extern "C" __attribute__((visibility("default"))) int32_t IPC_FunctionCall(uint32_t dService, void *pMsg,
                                                                           uint32_t dLength)
{
    const dispmw::common::Transport t = dispmw::common::next_transport();
    if (t == nullptr)
        return -1; // no driver library behind dispctl: the call fails as it would without one
    const int32_t result = t(dService, pMsg, dLength);
    dispmw::dispctl::note_driver_result(dService, result);
    return result;
}
