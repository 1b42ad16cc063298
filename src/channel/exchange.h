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
//
// The path is inline and its rare half is not: the transport call and the
// result test are what hand-written code would do, while a failure's error
// line lives once, in a cold function of exchange.cpp.  What the compiler
// makes of the inline part follows the build: optimising for speed it puts
// the call and the test into each export (a command then costs what its
// hand-written floor costs), optimising for size (-Os) it keeps one copy of
// display_call() that every export calls.  bench/callgrind.sh and
// bench/size.sh measure the two; docs/performance.md has the figures.
#pragma once

#include <cstdint>

#include "channel/drvipc.h"
#include "wire/record.h"

namespace dispmw {

// The standard rule's failure: writes "PQ IPC fails\n" at ANDROID_LOG_ERROR.
[[gnu::cold]] void standard_failure() noexcept;

// The display service and the PQ entry message: 0 is success; any other
// value, positive or negative, logs "PQ IPC fails\n" and is a failure.
[[nodiscard]] inline bool standard_ok(int32_t transport_result) noexcept
{
    if (transport_result == 0) [[likely]]
        return true;
    standard_failure();
    return false;
}

// The tool and debug channels and the chunk memory driver: 0 or more is
// success, only a negative result is a failure.
[[nodiscard]] constexpr bool tool_ok(int32_t result) noexcept
{
    return result >= 0;
}

// Sends a record of `length` bytes on the display service by the standard
// rule: 0 when the driver answered, 1 (with the error line) otherwise.
[[nodiscard]] inline int display_call(void *record, uint32_t length) noexcept
{
    if (IPC_FunctionCall(IPC_SVC_DISP, record, length) == 0) [[likely]]
        return 0;
    standard_failure();
    return 1;
}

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
