// SPDX-License-Identifier: MIT
// The decoded trace: one line per message, text or JSON, to stderr or a
// file.  Each line goes out whole in one write(2) (no stdio buffer, no
// fsync), so lines of many connections never mix and a killed daemon
// loses none it had written.  The live view reads the last lines from a
// ring of fixed size, kept beside (or instead of) the descriptor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/client/unique_fd.h"

namespace dispmw::sim {

// Bytes a peer sent, as they may stand in a trace line or a refusal:
// the backslash doubled, \n \r \t as such, any other control character,
// DEL and every byte beyond ASCII as \xNN; so no peer ends a line, starts a
// forged one or sends a terminal an escape.  Cut after `max` bytes of the
// input, with "..." added.
std::string escape_peer_text(std::string_view text, std::size_t max = 512);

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
    // Appends to a file (created 0600, not through a link; a FIFO or a
    // device as it is); false with the reason in *error.  With a
    // `max_size`, a line that would take a regular file past it first
    // moves the file to PATH.1 (replacing an older one of ours) and starts
    // PATH afresh with a line that says so; if that fails, the trace stops
    // with a last line that says why.  So the trace's files take at most
    // twice `max_size` (and a line) on disk.  A FIFO or a device has no
    // bound and is never moved.
    bool open(const std::string &path, Format format, std::string *error, uint64_t max_size = 0);

    // Keeps the last kRecentLines lines too, each cut at kRecentLineBytes;
    // their room is taken now, so that writing a line allocates nothing.
    // Before any thread writes.
    void keep_recent();

    [[nodiscard]] bool on() const noexcept { return fd_.load(std::memory_order_relaxed) >= 0 || !recent_.empty(); }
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
    void rotate(std::size_t line_bytes); // mutex_ held
    void write_locked(std::string_view line);

    UniqueFd file_;
    std::atomic<int> fd_{-1};
    std::string path_;
    uint64_t max_size_ = 0; // 0: no bound
    uint64_t size_ = 0;     // of the file, as written
    dev_t device_ = 0;      // the file's, so that only it is moved
    ino_t inode_ = 0;
    Format format_ = Format::Text;
    mutable std::mutex mutex_;
    std::vector<Line> recent_; // a ring: line n in slot n % kRecentLines
    uint64_t written_ = 0;
};

} // namespace dispmw::sim
