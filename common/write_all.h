// SPDX-License-Identifier: MIT
// The one way to write a buffer whole: again after a signal, the rest after
// a short write.  False when not all of it was written, errno saying why
// (EIO for a write that took nothing); the tracer and the recorder then go
// on as the program would have (the recorder marks the loss).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/eintr.h"

namespace dispmw::common {

inline bool write_all(int fd, const char *data, std::size_t length) noexcept
{
    while (length > 0) {
        const ssize_t n = retry_eintr([&] { return ::write(fd, data, length); });
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace dispmw::common
