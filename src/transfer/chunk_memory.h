// SPDX-License-Identifier: MIT
// The chunk memory driver, as the tool transfers use it: /dev/chunkmem, one
// uncached chunk per call, allocated and freed with two ioctls on a 36-byte
// argument record.  Nothing else in the library touches the device.
#pragma once

#include <cstdint>

#include "wire/tools.h"

namespace dispmw {

using wire::ChunkMemArg;

// One chunk for the length of one call: the constructor opens the device and
// allocates the chunk, release() frees it and closes the device.  Failures
// are logged where they happen:
//   open negative              "open /dev/chunkmem fail\n"       nothing held
//   allocation negative        "CHUNK_MEM_ALLOC_NOCACHE fail\n"  device closed again
//   free negative              "CHUNK_MEM_FREE fail\n"           device closed all the same
// The destructor releases whatever is still held, so no path leaks the
// descriptor or the chunk; callers that need the free's result call
// release() themselves.
class ChunkMemory {
public:
    explicit ChunkMemory(uint32_t dChunkSize) noexcept;
    ~ChunkMemory() { static_cast<void>(release()); }
    ChunkMemory(const ChunkMemory &) = delete;
    ChunkMemory &operator=(const ChunkMemory &) = delete;

    // True once the chunk is allocated, until release().  The device stays
    // open exactly as long as the chunk is held.
    [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

    // The chunk's first byte, valid while held().
    [[nodiscard]] uint8_t *base() const noexcept;

    // The message that names the chunk to a tool service: dChunkRef in place.
    [[nodiscard]] void *message() noexcept { return &arg_.dChunkRef; }
    static constexpr uint32_t kMessageLength = wire::kToolMessageLength;

    // Frees the chunk and closes the device, if held.  False when the free
    // failed; true otherwise, also when there was nothing to free.
    [[nodiscard]] bool release() noexcept;

private:
    int fd_ = -1;
    ChunkMemArg arg_{};
};

} // namespace dispmw
