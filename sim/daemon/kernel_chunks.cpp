// SPDX-License-Identifier: MIT
#include "sim/daemon/kernel_chunks.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kernel/chunkmem/chunkmem.h"

namespace dispmw::sim {

std::unique_ptr<KernelChunks> KernelChunks::open(const std::string &path, std::string *error)
{
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        *error = path + ": not a device";
        return nullptr;
    }
    // Reference 0 is never a chunk: the driver side gets ENOENT, anyone
    // else EPERM, another device ENOTTY or the like.
    chunkmem_query q{};
    if (ioctl(fd.get(), CHUNKMEM_IOC_QUERY, &q) == 0 || errno != ENOENT) {
        *error = path + (errno == EPERM ? ": this user may not map others' chunks (the module's driver_uid)"
                                        : ": not the kernel's chunk memory driver");
        return nullptr;
    }
    return std::unique_ptr<KernelChunks>(new KernelChunks(std::move(fd), path));
}

KernelChunks::View::~View()
{
    if (base_ != nullptr)
        munmap(base_, mapped_);
}

ChunkPool::Access KernelChunks::find(uint32_t ref, long pid, View *view) const
{
    chunkmem_query q{};
    q.ref = ref;
    if (ref == 0 || ref >= CHUNKMEM_MAX_REF || ioctl(fd_.get(), CHUNKMEM_IOC_QUERY, &q) != 0)
        return ChunkPool::Access::Unknown;
    if (q.owner != pid)
        return ChunkPool::Access::NotHeld;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t mapped = (std::size_t{q.size} + page - 1) / page * page;
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), static_cast<off_t>(ref * page));
    if (p == MAP_FAILED)
        return ChunkPool::Access::Unknown; // freed in between
    view->base_ = static_cast<uint8_t *>(p);
    view->size_ = q.size;
    view->mapped_ = mapped;
    return ChunkPool::Access::Held;
}

} // namespace dispmw::sim
