// SPDX-License-Identifier: MIT
// The one path every display command takes to the driver, and the success
// rules of the driver's services.
//
// An export builds its record, makes one exchange, copies the outputs in a
// straight line and traces, in libdrm's manner:
//
//     SrcWinRecord rec{.code = Code::GetSrcWin, .plane_mask = bSrcPlaneMask};
//     if (!exchange(rec))
//         return 1;
//     *pstWin = rec.win;
//     return 0;
#pragma once

#include <cstdint>

#include "channel/drvipc.h"
#include "wire/record.h"

namespace dispmw {

// The display service and the PQ entry message: 0 is success; any other
// value, positive or negative, logs "PQ IPC fails\n" and is a failure.
[[nodiscard]] bool standard_ok(int32_t transport_result) noexcept;

// The tool and debug channels and the chunk memory driver: 0 or more is
// success, only a negative result is a failure.
[[nodiscard]] constexpr bool tool_ok(int32_t result) noexcept
{
    return result >= 0;
}

// Sends a record of `length` bytes on the display service by the standard
// rule: 0 when the driver answered, 1 (with the error line) otherwise.
[[nodiscard]] int display_call(void *record, uint32_t length) noexcept;

// Sends the record with its full length; true when the driver answered, and
// the reply then sits in the record.  On false, read nothing back.
template <wire::CommandRecord R>
[[nodiscard]] inline bool exchange(R &rec) noexcept
{
    return display_call(&rec, sizeof rec) == 0;
}

// A setter's whole answer: 0 or 1.
template <wire::CommandRecord R>
[[nodiscard]] inline int send(R &rec) noexcept
{
    return display_call(&rec, sizeof rec);
}

// For the few setters that report a failure by their result alone.
template <wire::CommandRecord R>
[[nodiscard]] inline int send_silently(R &rec) noexcept
{
    return IPC_FunctionCall(IPC_SVC_DISP, &rec, sizeof rec) == 0 ? 0 : 1;
}

} // namespace dispmw
