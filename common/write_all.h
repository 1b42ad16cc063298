// SPDX-License-Identifier: MIT
// The tracer's and the recorder's one way to write a line: all of it, again
// after a signal, and never an error for the program when the file is gone.
// False when not all of it was written (the recorder marks the loss).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace dispmw::common {

inline bool write_all(int fd, const char *data, std::size_t length) noexcept
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // nowhere to write to; the program goes on as it would have
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace dispmw::common
