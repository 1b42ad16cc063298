// SPDX-License-Identifier: MIT
#include "sim/daemon/trace.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace dispmw::sim {

bool Trace::open(const std::string &path, Format format, std::string *error)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    file_ = std::move(fd);
    fd_ = file_.get();
    format_ = format;
    return true;
}

void Trace::write(std::string_view line)
{
    if (fd_ < 0)
        return;
    char newline = '\n';
    iovec parts[2] = {{const_cast<char *>(line.data()), line.size()}, {&newline, 1}};
    std::lock_guard lock(mutex_);
    // A trace that cannot be written (a full disk, a closed pipe) must not
    // stop the driver: the line is dropped.
    while (::writev(fd_, parts, 2) < 0 && errno == EINTR) {
    }
}

} // namespace dispmw::sim
