// SPDX-License-Identifier: MIT
#include "sim/daemon/trace.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

void Trace::keep_recent()
{
    std::lock_guard lock(mutex_);
    recent_.resize(kRecentLines);
    for (Line &l : recent_)
        l.text.reserve(kRecentLineBytes);
}

void Trace::write(std::string_view line)
{
    if (!on())
        return;
    char newline = '\n';
    iovec parts[2] = {{const_cast<char *>(line.data()), line.size()}, {&newline, 1}};
    std::lock_guard lock(mutex_);
    // A trace that cannot be written (a full disk, a closed pipe) must not
    // stop the driver: the line is dropped.
    while (fd_ >= 0 && ::writev(fd_, parts, 2) < 0 && errno == EINTR) {
    }
    if (recent_.empty())
        return;
    ++written_;
    Line &kept = recent_[written_ % kRecentLines];
    kept.number = written_;
    if (line.size() <= kRecentLineBytes) {
        kept.text.assign(line);
    } else {
        kept.text.assign(line.substr(0, kRecentLineBytes - 3));
        kept.text.append("...");
    }
}

std::vector<Trace::Line> Trace::recent(uint64_t after, uint64_t *last) const
{
    std::vector<Line> out;
    std::lock_guard lock(mutex_);
    *last = written_;
    if (recent_.empty() || after >= written_)
        return out;
    const uint64_t oldest = written_ > kRecentLines ? written_ - kRecentLines + 1 : 1;
    for (uint64_t n = std::max(after + 1, oldest); n <= written_; ++n)
        out.push_back(recent_[n % kRecentLines]);
    return out;
}

} // namespace dispmw::sim
