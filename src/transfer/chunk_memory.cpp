// SPDX-License-Identifier: MIT
// The library's whole use of /dev/chunkmem: open, the two ioctls, close.
#include "transfer/chunk_memory.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "channel/exchange.h"
#include "channel/log.h"
#include "wire/tools.h"

namespace dispmw {

ChunkMemory::ChunkMemory(uint32_t dChunkSize) noexcept
{
    const int fd = ::open(wire::kChunkMemDevice, O_RDWR);
    if (!tool_ok(fd)) {
        DISPMW_ERROR("open /dev/chunkmem fail\n");
        return;
    }
    arg_.dChunkSize = dChunkSize;
    if (!tool_ok(::ioctl(fd, wire::CHUNK_MEM_ALLOC_NOCACHE, &arg_))) {
        DISPMW_ERROR("CHUNK_MEM_ALLOC_NOCACHE fail\n");
        static_cast<void>(::close(fd));
        return;
    }
    fd_ = fd;
}

uint8_t *ChunkMemory::base() const noexcept
{
    // dUserAddr is a 32-bit address, as pointers are on the target.  On a
    // 64-bit host it names the chunk only because the host's chunk memory
    // (the stand-ins and the test fakes) places chunks below 4 GiB; the
    // conversion goes through uintptr_t either way.
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(arg_.dUserAddr));
}

bool ChunkMemory::release() noexcept
{
    if (fd_ < 0)
        return true;
    const bool freed = tool_ok(::ioctl(fd_, wire::CHUNK_MEM_FREE, &arg_));
    if (!freed)
        DISPMW_ERROR("CHUNK_MEM_FREE fail\n");
    static_cast<void>(::close(fd_));
    fd_ = -1;
    return freed;
}

} // namespace dispmw
