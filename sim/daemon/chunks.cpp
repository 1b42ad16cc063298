// SPDX-License-Identifier: MIT
#include "sim/daemon/chunks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace dispmw::sim {

std::unique_ptr<ChunkPool> ChunkPool::create(uint64_t size, std::string *error)
{
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    size = (size + page - 1) / page * page;
    if (size < kMinSize || size > kMaxSize) {
        *error = "the carve-out must be " + std::to_string(kMinSize) + " bytes to 2 GiB";
        return nullptr;
    }
    UniqueFd fd(memfd_create("dispsim-carveout", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        *error = std::string("memfd_create: ") + std::strerror(errno);
        return nullptr;
    }
    // Sealed: a client that can map the carve-out cannot shrink it under
    // the daemon (which would then fault on its own mapping).
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        *error = std::string("carve-out of ") + std::to_string(size) + " bytes: " + std::strerror(errno);
        return nullptr;
    }
    void *base = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
        *error = std::string("mmap of the carve-out: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ChunkPool>(new ChunkPool(std::move(fd), static_cast<uint8_t *>(base), size));
}

ChunkPool::ChunkPool(UniqueFd fd, uint8_t *base, uint64_t size) : fd_(std::move(fd)), base_(base), size_(size)
{
    free_.emplace(0, size);
}

ChunkPool::~ChunkPool()
{
    munmap(base_, static_cast<std::size_t>(size_));
}

int32_t ChunkPool::allocate(uint32_t size, long pid, uint64_t connection, ChunkGrant *grant)
{
    if (size == 0)
        return -EINVAL;
    // Widened to 64 bits before the addition, since a size near 4 GiB would wrap in 32. A request
    // for 100 bytes reserves 128.
    const uint64_t reserved = (uint64_t{size} + kAlign - 1) / kAlign * kAlign;
    std::lock_guard lock(mutex_);
    if (chunks_.size() >= kMaxChunks)
        return -ENOSPC;
    auto it = free_.begin();
    while (it != free_.end() && it->second < reserved)
        ++it;
    if (it == free_.end())
        return -ENOMEM;
    const uint64_t offset = it->first;
    const uint64_t left = it->second - reserved;
    free_.erase(it);
    if (left != 0)
        free_.emplace(offset + reserved, left);

    // Once the counter has wrapped, 0 and references still in use are passed over. The loop ends
    // because fewer than kMaxChunks are held at this point.
    while (next_ref_ == 0 || chunks_.count(next_ref_) != 0)
        ++next_ref_;
    const uint32_t ref = next_ref_++;
    chunks_.emplace(ref, Chunk{offset, reserved, size, pid, connection});
    reserved_ += reserved;
    *grant = ChunkGrant{ref, size, offset};
    return 0;
}

// Joins the range with a free neighbour on either side. With 0-64 and 192-256 free, giving back
// 64-192 leaves the single range 0-256. Without this, freed space would stay in pieces too small
// for a large request.
void ChunkPool::give_back(uint64_t offset, uint64_t size)
{
    auto next = free_.lower_bound(offset);
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            offset = prev->first;
            size += prev->second;
            free_.erase(prev);
        }
    }
    if (next != free_.end() && offset + size == next->first) {
        size += next->second;
        free_.erase(next);
    }
    free_.emplace(offset, size);
}

int32_t ChunkPool::release(uint32_t ref, long pid)
{
    std::lock_guard lock(mutex_);
    const auto it = chunks_.find(ref);
    if (it == chunks_.end())
        return -ENOENT;
    if (it->second.pid != pid)
        return -EACCES;
    reserved_ -= it->second.reserved;
    give_back(it->second.offset, it->second.reserved);
    chunks_.erase(it);
    return 0;
}

ChunkPool::Access ChunkPool::find(uint32_t ref, long pid, std::span<uint8_t> *bytes) const
{
    std::lock_guard lock(mutex_);
    const auto it = chunks_.find(ref);
    if (it == chunks_.end())
        return Access::Unknown;
    if (it->second.pid != pid)
        return Access::NotHeld;
    *bytes = std::span(base_ + it->second.offset, it->second.size);
    return Access::Held;
}

std::size_t ChunkPool::release_connection(uint64_t connection)
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto it = chunks_.begin(); it != chunks_.end();) {
        if (it->second.connection == connection) {
            reserved_ -= it->second.reserved;
            give_back(it->second.offset, it->second.reserved);
            // The range is given back first because erase() ends the chunk's entry; the returned
            // iterator carries the loop on.
            it = chunks_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

ChunkPool::Usage ChunkPool::usage() const
{
    std::lock_guard lock(mutex_);
    return Usage{chunks_.size(), reserved_};
}

} // namespace dispmw::sim
