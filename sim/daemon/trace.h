// SPDX-License-Identifier: MIT
// The decoded trace: one line per message, text or JSON, to stderr or a
// file.  Each line goes out whole in one write(2) (no stdio buffer, no
// fsync), so lines of many connections never mix and a killed daemon
// loses none it had written.  The live view reads the last lines from a
// ring of fixed size, kept beside (or instead of) the descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

    // Keeps the last kRecentLines lines too, each cut at kRecentLineBytes;
    // their room is taken now, so that writing a line allocates nothing.
    // Before any thread writes.
    void keep_recent();

    [[nodiscard]] bool on() const noexcept { return fd_ >= 0 || !recent_.empty(); }
    [[nodiscard]] Format format() const noexcept { return format_; }

    // One line; `line` has no newline, and one is added.
    void write(std::string_view line);

    static constexpr std::size_t kRecentLines = 1000;
    static constexpr std::size_t kRecentLineBytes = 2048;
    struct Line {
        uint64_t number = 0; // counting from 1 since the daemon started
        std::string text;
    };
    // The kept lines numbered after `after`, oldest first; *last is the
    // number of the last line written (0 before any).
    [[nodiscard]] std::vector<Line> recent(uint64_t after, uint64_t *last) const;

private:
    UniqueFd file_;
    int fd_ = -1;
    Format format_ = Format::Text;
    mutable std::mutex mutex_;
    std::vector<Line> recent_; // a ring: line n in slot n % kRecentLines
    uint64_t written_ = 0;
};

} // namespace dispmw::sim
