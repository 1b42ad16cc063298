// SPDX-License-Identifier: MIT
// The decoded trace: one line per message, text or JSON, to stderr or a
// file.  Each line goes out whole in one write(2) (no stdio buffer, no
// fsync), so lines of many connections never mix and a killed daemon
// loses none it had written.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "sim/client/unique_fd.h"

namespace dispmw::sim {

class Trace {
public:
    enum class Format { Text, Json };

    Trace() = default; // off until attached or opened
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Onto a descriptor the caller keeps open (stderr).
    void attach(int fd, Format format)
    {
        fd_ = fd;
        format_ = format;
    }
    // Appends to a file (created 0600); false with the reason in *error.
    bool open(const std::string &path, Format format, std::string *error);

    [[nodiscard]] bool on() const noexcept { return fd_ >= 0; }
    [[nodiscard]] Format format() const noexcept { return format_; }

    // One line; `line` has no newline, and one is added.
    void write(std::string_view line);

private:
    UniqueFd file_;
    int fd_ = -1;
    Format format_ = Format::Text;
    std::mutex mutex_;
};

} // namespace dispmw::sim
