// SPDX-License-Identifier: MIT
// The recording benchmark's driver: a shared library, so that a preloaded
// tracer comes before it (a program's own IPC_FunctionCall would come
// before the preload), answering every call at once with 0.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t IPC_FunctionCall(uint32_t, void *, uint32_t)
{
    return 0;
}
