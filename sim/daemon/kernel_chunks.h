// SPDX-License-Identifier: MIT
// The kernel's chunk memory driver (kernel/chunkmem) seen from the driver
// side: a chunk that a program allocated from /dev/chunkmem itself, looked
// up by its reference and mapped for the length of one tool exchange.
// Only root, or the user the module names as the driver's, may do so.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/client/unique_fd.h"
#include "sim/daemon/chunks.h"

namespace dispmw::sim {

class KernelChunks {
public:
    // The device at `path`, when it is the kernel driver and lets this
    // process map chunks; nullptr with the reason in *error otherwise.
    static std::unique_ptr<KernelChunks> open(const std::string &path, std::string *error);

    // A chunk mapped into this process; unmapped when the view goes.
    class View {
    public:
        View() = default;
        ~View();
        View(const View &) = delete;
        View &operator=(const View &) = delete;
        [[nodiscard]] std::span<uint8_t> bytes() const noexcept { return {base_, size_}; }

    private:
        friend class KernelChunks;
        uint8_t *base_ = nullptr;
        std::size_t size_ = 0;
        std::size_t mapped_ = 0;
    };

    // Held: the chunk is pid's and *view maps it.
    ChunkPool::Access find(uint32_t ref, long pid, View *view) const;

    [[nodiscard]] const std::string &path() const noexcept { return path_; }

private:
    KernelChunks(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

} // namespace dispmw::sim
