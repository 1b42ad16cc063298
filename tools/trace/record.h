// SPDX-License-Identifier: MIT
// The recorder (DISPMW_RECORD=FILE): every call the tracer sees, written
// whole as one JSON line -- the message as sent and as answered, the
// result, a tool chunk before and after -- with the chunk device's grants
// and frees between them, under a header and a closing line
// (docs/recording.md).  Each line goes out in one write(2) as soon as it is
// made: nothing is buffered, so a program that exits or is killed loses no
// line, and no lock is held across the call.  A line that cannot be written
// (a full disk) is counted, and a gap line before the next one that can
// says how many were lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wire/tools.h"

namespace dispmw::trace_record {

// Takes the opened file (`path` for messages); the header line goes out at
// once.  With `replace`, a regular file whose header is not of run `run`
// (DISPMW_RECORD_RUN; empty: none) is emptied first.
void start(int fd, const char *path, std::string_view run, bool replace) noexcept;
[[nodiscard]] bool on() noexcept;

// The number and the time of an event, taken when it starts.
struct Stamp {
    uint64_t n = 0;
    uint64_t t = 0; // microseconds since the start
};
[[nodiscard]] Stamp stamp() noexcept;

// A tool chunk's header and payload, copied before the call (the driver
// writes its answer over them) and again after it.
class ChunkCopy {
public:
    ChunkCopy() = default;
    ~ChunkCopy();
    ChunkCopy(const ChunkCopy &) = delete;
    ChunkCopy &operator=(const ChunkCopy &) = delete;

    // The header and as much payload as its length word says, within the chunk.
    void take(const wire::Tool &tool, const void *chunk, uint32_t size) noexcept;
    [[nodiscard]] std::span<const uint8_t> bytes() const noexcept { return {data_, length_}; }

private:
    uint8_t small_[1024];
    uint8_t *data_ = small_;
    std::size_t length_ = 0;
    std::size_t mapped_ = 0; // bytes mapped for a larger chunk
};

struct Chunk {
    uint32_t ref = 0;
    uint32_t size = 0;
    const ChunkCopy *before = nullptr;
    const ChunkCopy *after = nullptr;
};

void call(const Stamp &stamp, uint32_t service, std::span<const uint8_t> request, std::span<const uint8_t> reply,
          int32_t result, const Chunk *chunk) noexcept;
void chunk_alloc(const Stamp &stamp, uint32_t size, int result, uint32_t ref) noexcept;
void chunk_free(const Stamp &stamp, uint32_t ref, int result) noexcept;

} // namespace dispmw::trace_record
