// SPDX-License-Identifier: MIT
// The driver IPC transport of the benchmark program: no driver, every call
// answered at once with `null_transport_result` (0 unless the start-up check
// sets it), the message left as it was.  It lives in its own translation
// unit so that the hand-built floors call it like the library does, as a
// real call that the compiler cannot fold away.
#include "null_transport.h"

int32_t null_transport_result = 0;

extern "C" int32_t IPC_FunctionCall(uint32_t, void *, uint32_t)
{
    return null_transport_result;
}
