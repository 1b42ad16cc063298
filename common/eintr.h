// SPDX-License-Identifier: MIT
// A system call that a signal handler interrupted (-1 with EINTR) is made
// again: the one way every program here does it.  A wait that must end on
// a signal, or must shorten its timeout, keeps its own loop.
#pragma once

#include <cerrno>

namespace dispmw::common {

// Calls `call` until it answers anything but a negative result with EINTR;
// that answer, errno as the last call left it.
template <class Call>
inline auto retry_eintr(Call &&call) noexcept(noexcept(call())) -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

} // namespace dispmw::common
