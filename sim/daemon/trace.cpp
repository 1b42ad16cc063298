// SPDX-License-Identifier: MIT
#include "sim/daemon/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/eintr.h"
#include "common/json_text.h"
#include "common/own_file.h"

namespace dispmw::sim {
namespace {

std::string json_text(const std::string &s)
{
    return common::json_string(s);
}

} // namespace

std::string escape_peer_text(std::string_view text, std::size_t max)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The cut counts input bytes, before escaping, so the result can reach four times max plus the
    // three dots.
    const std::string_view shown = text.substr(0, max);
    out.reserve(shown.size() + 3);
    for (const char c : shown) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b >= 0x7f) {
            // Two hex digits each time keep the escape a fixed length: byte 0x1b gives \x1b.
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        } else {
            out += c;
        }
    }
    if (text.size() > max)
        out += "...";
    return out;
}

bool Trace::open(const std::string &path, Format format, std::string *error, uint64_t max_size)
{
    bool regular = false;
    std::string why;
    UniqueFd fd(common::open_own_append(path, &regular, &why));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        *error = path + ": " + (fd ? std::string(std::strerror(errno)) : why);
        return false;
    }
    file_ = std::move(fd);
    fd_ = file_.get();
    format_ = format;
    path_ = path;
    // Only a regular file is rotated: a FIFO or a device is written as it
    // is, for ever, and never renamed.
    max_size_ = regular ? max_size : 0;
    size_ = regular ? static_cast<uint64_t>(st.st_size) : 0;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

void Trace::write_locked(std::string_view line)
{
    char newline = '\n';
    iovec parts[2] = {{const_cast<char *>(line.data()), line.size()}, {&newline, 1}};
    const int fd = fd_.load(std::memory_order_relaxed);
    // A trace that cannot be written (a full disk, a closed pipe) must not
    // stop the driver: the line is dropped.
    const ssize_t n = fd >= 0 ? common::retry_eintr([&] { return ::writev(fd, parts, 2); }) : 0;
    if (n > 0)
        size_ += static_cast<uint64_t>(n);
}

void Trace::rotate(std::size_t line_bytes)
{
    if (max_size_ == 0 || !file_ || size_ == 0 || size_ + line_bytes <= max_size_)
        return;
    const bool json = format_ == Format::Json;
    const std::string old = path_ + ".1";
    const auto stop = [&](const std::string &why) {
        write_locked(json ? "{\"trace\":{\"stopped\":" + std::to_string(max_size_) + ",\"why\":" + json_text(why) + "}}"
                          : "[dispsimd] trace stopped at " + std::to_string(max_size_) +
                                " bytes (--trace-max-size): " + why);
        fd_ = -1;
        file_.reset();
    };
    // Only our own file moves, and only over an older one of ours.
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
        stop(path_ + " is no longer the file this trace opened: not moved");
        return;
    }
    common::OwnTarget target = common::OwnTarget::Absent;
    std::string why;
    if (!common::own_target(old, &target, &why) || target == common::OwnTarget::InPlace) {
        stop(old + " " + (why.empty() ? std::string("is no regular file: not replaced") : why));
        return;
    }
    if (::rename(path_.c_str(), old.c_str()) != 0) {
        stop(std::string("cannot move it to ") + old + ": " + std::strerror(errno));
        return;
    }
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || fstat(fd.get(), &st) != 0) {
        stop(std::string("cannot start ") + path_ + " afresh: " + std::strerror(errno));
        return;
    }
    file_ = std::move(fd);
    fd_ = file_.get();
    size_ = 0;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    write_locked(json ? "{\"trace\":{\"rotated\":" + std::to_string(max_size_) + ",\"earlier\":" + json_text(old) + "}}"
                      : "[dispsimd] trace reached " + std::to_string(max_size_) +
                            " bytes (--trace-max-size): the lines before this one are in " + old);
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
    std::lock_guard lock(mutex_);
    rotate(line.size() + 1);
    write_locked(line);
    if (recent_.empty())
        return;
    ++written_;
    Line &kept = recent_[static_cast<std::size_t>(written_ % kRecentLines)];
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
        out.push_back(recent_[static_cast<std::size_t>(n % kRecentLines)]);
    return out;
}

} // namespace dispmw::sim
