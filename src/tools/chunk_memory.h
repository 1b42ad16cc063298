// The chunk memory driver, as the tool transfers use it: /dev/chunkmem, one
// uncached chunk per call, allocated and freed with two ioctls on a 36-byte
// argument record.  Nothing else in the library touches the device.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace dispmw {

// The argument of both ioctls: nine 32-bit words.  The library zeroes it and
// sets dChunkSize; the allocation fills dChunkRef and dUserAddr; the free
// takes the record back as the allocation and the exchange left it.
struct ChunkMemArg {
    uint32_t dChunkRef;   // the driver's name for the chunk; these 4 bytes are the tool message
    uint32_t dUserAddr;   // where the chunk lies in this process (a 32-bit address)
    uint32_t dChunkSize;  // bytes asked for
    uint32_t dReserved[6];
};
static_assert(sizeof(ChunkMemArg) == 36, "ChunkMemArg must be 36 bytes");
static_assert(offsetof(ChunkMemArg, dChunkRef) == 0, "ChunkMemArg::dChunkRef must sit at offset 0");
static_assert(offsetof(ChunkMemArg, dUserAddr) == 4, "ChunkMemArg::dUserAddr must sit at offset 4");
static_assert(offsetof(ChunkMemArg, dChunkSize) == 8, "ChunkMemArg::dChunkSize must sit at offset 8");
static_assert(offsetof(ChunkMemArg, dReserved) == 12, "ChunkMemArg::dReserved must sit at offset 12");
static_assert(std::is_trivially_copyable_v<ChunkMemArg> && std::has_unique_object_representations_v<ChunkMemArg>,
              "ChunkMemArg must be plain words without padding");

// Allocate an uncached chunk of dChunkSize bytes (read-write, type 'C', 12).
inline constexpr unsigned long CHUNK_MEM_ALLOC_NOCACHE = _IOWR('C', 12, ChunkMemArg);
// Release the chunk that the record describes (write, type 'C', 3).
inline constexpr unsigned long CHUNK_MEM_FREE = _IOW('C', 3, ChunkMemArg);
static_assert(CHUNK_MEM_ALLOC_NOCACHE == 0xC024430Cu, "CHUNK_MEM_ALLOC_NOCACHE must be 0xC024430C");
static_assert(CHUNK_MEM_FREE == 0x40244303u, "CHUNK_MEM_FREE must be 0x40244303");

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
    static constexpr uint32_t kMessageLength = sizeof(ChunkMemArg::dChunkRef);

    // Frees the chunk and closes the device, if held.  False when the free
    // failed; true otherwise, also when there was nothing to free.
    [[nodiscard]] bool release() noexcept;

private:
    int fd_ = -1;
    ChunkMemArg arg_{};
};

} // namespace dispmw
