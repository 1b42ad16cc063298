// SPDX-License-Identifier: MIT
// The simulated chunk memory device: a carve-out of shared memory (a
// sealed memfd that every client maps once) and the chunks in it.
//
// A chunk is a 64-byte aligned range, handed out first fit; its reference
// (never 0, not reused until the counter wraps) is what the tool services
// receive.  A chunk is held by the process that allocated it, whichever of
// its connections then names it, and goes back to the carve-out when it is
// freed or the connection that allocated it closes.  Safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "sim/client/unique_fd.h"
#include "sim/protocol.h"

namespace dispmw::sim {

class ChunkPool {
public:
    static constexpr uint32_t kAlign = 64;
    static constexpr std::size_t kMaxChunks = 65536;
    static constexpr uint64_t kMinSize = 4096;
    static constexpr uint64_t kMaxSize = uint64_t{2} << 30; // clients map it below 4 GiB

    // A carve-out of `size` bytes (rounded up to pages); nullptr with the
    // reason in *error.
    static std::unique_ptr<ChunkPool> create(uint64_t size, std::string *error);
    ~ChunkPool();
    ChunkPool(const ChunkPool &) = delete;
    ChunkPool &operator=(const ChunkPool &) = delete;

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] uint64_t size() const noexcept { return size_; }

    // 0 and the grant, or -EINVAL (size 0), -ENOMEM (no free range that
    // large, as the device answers), -ENOSPC (too many chunks).
    int32_t allocate(uint32_t size, long pid, uint64_t connection, ChunkGrant *grant);
    // 0, or -ENOENT (no such chunk), -EACCES (another process's).
    int32_t release(uint32_t ref, long pid);

    enum class Access : uint8_t { Held, Unknown, NotHeld };
    // The bytes of a chunk that `pid` holds.
    Access find(uint32_t ref, long pid, std::span<uint8_t> *bytes) const;

    // Frees every chunk a connection allocated; returns how many.
    std::size_t release_connection(uint64_t connection);

    struct Usage {
        std::size_t chunks = 0;
        uint64_t bytes = 0; // reserved, alignment included
    };
    [[nodiscard]] Usage usage() const;

private:
    ChunkPool(UniqueFd fd, uint8_t *base, uint64_t size);
    void give_back(uint64_t offset, uint64_t size); // mutex_ held

    struct Chunk {
        uint64_t offset;
        uint64_t reserved; // the size rounded up to kAlign
        uint32_t size;
        long pid;
        uint64_t connection;
    };

    UniqueFd fd_;
    uint8_t *base_;
    uint64_t size_;
    mutable std::mutex mutex_;
    std::map<uint64_t, uint64_t> free_; // offset -> size, coalesced
    std::unordered_map<uint32_t, Chunk> chunks_;
    uint32_t next_ref_ = 1;
    uint64_t reserved_ = 0;
};

} // namespace dispmw::sim
