// SPDX-License-Identifier: MIT
// libdispsim-chunkmem.so: the chunk memory device, /dev/chunkmem, served by
// the driver simulator.  Linked into a program or preloaded (LD_PRELOAD), it
// takes over the C library's open family for the path "/dev/chunkmem", and
// ioctl and close for the descriptors it handed out; every other path and
// descriptor goes on to the C library untouched.
//
//   open      connects to dispsimd (once per process) and maps its carve-out
//             below 4 GiB, then hands out a real descriptor (of /dev/null),
//             so descriptor numbers stay unique; fails with ENOENT and one
//             line on stderr when no daemon listens;
//   CHUNK_MEM_ALLOC_NOCACHE  a chunk from the daemon: dChunkRef is its
//             reference, dUserAddr its address in the carve-out's mapping;
//   CHUNK_MEM_FREE           gives the chunk of dChunkRef back;
//   close     gives back what the descriptor still holds, then closes it.
//
// One connection and one mapping per process, under one lock, which only
// the device's own calls take; other descriptors pass by with one atomic
// load.  In the child of a fork the parent's connection is dropped (its
// socket is the parent's) and the next open makes the child's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "sim/client/client.h"
#include "wire/tools.h"

namespace {

using dispmw::sim::ChunkGrant;
using dispmw::sim::Connection;
using dispmw::wire::ChunkMemArg;

// The C library's own functions, the next definitions after ours.
struct CLibrary {
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*open_2)(const char *, int);
    int (*open64_2)(const char *, int);
    int (*openat)(int, const char *, int, ...);
    int (*openat64)(int, const char *, int, ...);
    int (*openat_2)(int, const char *, int);
    int (*openat64_2)(int, const char *, int);
    int (*ioctl)(int, unsigned long, ...);
    int (*ioctl_time64)(int, unsigned long, ...);
    int (*close)(int);
    int (*close_)(int);
};

template <typename Fn>
Fn next(const char *name, Fn fallback = nullptr)
{
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    return fn != nullptr ? fn : fallback;
}

// Names this C library lacks fall back on the plain function: the large-file
// and 64-bit-time forms exist only where they differ from it.
CLibrary resolve()
{
    CLibrary c{};
    c.open = next<decltype(c.open)>("open");
    c.open64 = next("open64", c.open);
    c.open_2 = next<decltype(c.open_2)>("__open_2");
    c.open64_2 = next("__open64_2", c.open_2);
    c.openat = next<decltype(c.openat)>("openat");
    c.openat64 = next("openat64", c.openat);
    c.openat_2 = next<decltype(c.openat_2)>("__openat_2");
    c.openat64_2 = next("__openat64_2", c.openat_2);
    c.ioctl = next<decltype(c.ioctl)>("ioctl");
    c.ioctl_time64 = next("__ioctl_time64", c.ioctl);
    c.close = next<decltype(c.close)>("close");
    c.close_ = next("__close", c.close);
    return c;
}

const CLibrary &c_library()
{
    static const CLibrary c = resolve();
    return c;
}
// Looked up before main, so that no lookup happens inside a caller's call.
[[maybe_unused]] const CLibrary &resolved_early = c_library();

// The device's descriptors, one bit each, read without a lock by every
// ioctl and close of the process.
constexpr int kMaxDescriptors = 1 << 16;
std::atomic<uint64_t> claimed[kMaxDescriptors / 64];

bool claims(int fd) noexcept
{
    return fd >= 0 && fd < kMaxDescriptors &&
           ((claimed[fd / 64].load(std::memory_order_acquire) >> (fd % 64)) & 1u) != 0;
}

void set_claim(int fd, bool on) noexcept
{
    const uint64_t bit = uint64_t{1} << (fd % 64);
    if (on)
        claimed[fd / 64].fetch_or(bit, std::memory_order_release);
    else
        claimed[fd / 64].fetch_and(~bit, std::memory_order_release);
}

constexpr uint64_t k4GiB = uint64_t{1} << 32;

// Maps the carve-out so that every byte of it has a 32-bit address.
void *map_low(int fd, std::size_t size)
{
    constexpr int kProt = PROT_READ | PROT_WRITE;
#if defined(MAP_32BIT)
    if (void *p = mmap(nullptr, size, kProt, MAP_SHARED | MAP_32BIT, fd, 0); p != MAP_FAILED)
        return p;
#endif
    if constexpr (sizeof(void *) == 4) {
        void *p = mmap(nullptr, size, kProt, MAP_SHARED, fd, 0);
        return p != MAP_FAILED ? p : nullptr;
    }
    // No MAP_32BIT (or a tool that refuses it, like valgrind): ask for low
    // addresses one after the other and keep the first one granted.
    constexpr uint64_t kStep = uint64_t{1} << 28;
    for (uint64_t hint = kStep; hint + size <= k4GiB; hint += kStep) {
        void *p = mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(hint)), size, kProt, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            continue;
        if (reinterpret_cast<uintptr_t>(p) + size <= k4GiB)
            return p;
        munmap(p, size);
    }
    return nullptr;
}

class Device {
public:
    Device()
    {
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] {
                           instance().mutex_.unlock();
                           instance().forked_child();
                       });
    }

    // Never destroyed: descriptors are closed after static destructors have run.
    static Device &instance()
    {
        alignas(Device) static unsigned char storage[sizeof(Device)];
        static Device *device = new (storage) Device;
        return *device;
    }

    int open(int flags)
    {
        std::lock_guard lock(mutex_);
        // The descriptor first, so that it is the lowest free number, as an
        // open() of the real device would give; then the connection's own.
        const int fd = c_library().open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
        if (fd < 0)
            return -1;
        if (fd >= kMaxDescriptors || !connected()) {
            c_library().close(fd);
            errno = fd >= kMaxDescriptors ? EMFILE : ENOENT;
            return -1;
        }
        set_claim(fd, true);
        return fd;
    }

    int ioctl(int fd, unsigned long request, void *arg)
    {
        if (request != dispmw::wire::CHUNK_MEM_ALLOC_NOCACHE && request != dispmw::wire::CHUNK_MEM_FREE) {
            errno = ENOTTY;
            return -1;
        }
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        ChunkMemArg record;
        std::memcpy(&record, arg, sizeof record);
        std::lock_guard lock(mutex_);
        const int rc = request == dispmw::wire::CHUNK_MEM_FREE ? release(record) : allocate(fd, record);
        if (rc == 0)
            std::memcpy(arg, &record, sizeof record);
        return rc;
    }

    int close(int fd, int (*real_close)(int))
    {
        std::lock_guard lock(mutex_);
        // A chunk still held goes back with its descriptor, as a driver's
        // release does.
        for (std::size_t i = chunks_.size(); i-- > 0;) {
            if (chunks_[i].fd != fd)
                continue;
            if (connection_ && connection_->usable())
                connection_->free_chunk(chunks_[i].grant);
            chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Unclaimed before it is closed: the number may be handed out again
        // at once, by anyone.
        set_claim(fd, false);
        return real_close(fd);
    }

private:
    struct Held {
        ChunkGrant grant;
        int fd;
    };

    void forked_child()
    {
        // The socket is the parent's and so are the chunks; the mapping is
        // the same carve-out and stays.
        connection_.reset();
        chunks_.clear();
    }

    void report(const std::string &text)
    {
        if (!reported_)
            std::fprintf(stderr, "dispsim-chunkmem: %s\n", text.c_str());
        reported_ = true;
    }

    // A working connection, and the carve-out mapped, or false.
    bool connected()
    {
        if (connection_ && connection_->usable())
            return true;
        connection_.reset();
        chunks_.clear(); // they died with the daemon that granted them
        const std::string path = dispmw::sim::socket_path();
        std::string error;
        std::optional<Connection> c = Connection::open(path, &error);
        if (!c) {
            report(error.rfind("no driver simulator", 0) == 0 ? "no driver simulator at " + path + " (start dispsimd)"
                                                              : error);
            return false;
        }
        struct stat st {};
        if (fstat(c->carveout_fd(), &st) != 0 || c->carveout_size() == 0 || c->carveout_size() >= k4GiB) {
            report("dispsimd at " + path + " sent an unusable carve-out");
            return false;
        }
        // The same carve-out (a child of the parent that mapped it, or a new
        // connection to the same daemon) is mapped already.
        const bool same = base_ != nullptr && st.st_dev == carveout_dev_ && st.st_ino == carveout_ino_ &&
                          mapped_ == c->carveout_size();
        if (!same) {
            if (base_ != nullptr)
                munmap(base_, mapped_);
            base_ = nullptr;
            mapped_ = 0;
            void *p = map_low(c->carveout_fd(), static_cast<std::size_t>(c->carveout_size()));
            if (p == nullptr) {
                report("cannot map the carve-out of dispsimd at " + path + " below 4 GiB");
                return false;
            }
            base_ = static_cast<uint8_t *>(p);
            mapped_ = static_cast<std::size_t>(c->carveout_size());
            carveout_dev_ = st.st_dev;
            carveout_ino_ = st.st_ino;
        }
        connection_ = std::move(c);
        return true;
    }

    int allocate(int fd, ChunkMemArg &record)
    {
        ChunkGrant grant{};
        int32_t result = -1;
        // A daemon that restarted since the last request gets it anew: it
        // never saw it.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!connected()) {
                errno = ENODEV;
                return -1;
            }
            result = connection_->alloc_chunk(record.dChunkSize, &grant);
            if (connection_->failure() != Connection::Failure::NotSent)
                break;
        }
        if (result < 0) {
            errno = result > -4096 ? -result : ENOMEM;
            return -1;
        }
        chunks_.push_back({grant, fd});
        record.dChunkRef = grant.ref;
        record.dUserAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base_) + grant.offset);
        return 0;
    }

    int release(const ChunkMemArg &record)
    {
        std::size_t i = 0;
        while (i < chunks_.size() && chunks_[i].grant.ref != record.dChunkRef)
            ++i;
        if (i == chunks_.size()) {
            errno = EINVAL;
            return -1;
        }
        const ChunkGrant grant = chunks_[i].grant;
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
        if (!connection_ || !connection_->usable()) {
            errno = EIO;
            return -1;
        }
        const int32_t result = connection_->free_chunk(grant);
        if (result < 0) {
            errno = result > -4096 ? -result : EIO;
            return -1;
        }
        return 0;
    }

    std::mutex mutex_;
    std::optional<Connection> connection_;
    std::vector<Held> chunks_;
    uint8_t *base_ = nullptr;
    std::size_t mapped_ = 0;
    dev_t carveout_dev_ = 0;
    ino_t carveout_ino_ = 0;
    bool reported_ = false;
};

bool is_device(const char *path) noexcept
{
    return path != nullptr && std::strcmp(path, dispmw::wire::kChunkMemDevice) == 0;
}

bool takes_mode(int flags) noexcept
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

// The overrides.  Their symbol names are given by asm labels, so they stay
// these exact symbols whatever the C library's headers redirect (large-file
// or 64-bit-time builds, fortified open).
#define DISPSIM_EXPORT extern "C" __attribute__((visibility("default")))
DISPSIM_EXPORT int dispsim_open(const char *path, int flags, ...) __asm__("open");
DISPSIM_EXPORT int dispsim_open64(const char *path, int flags, ...) __asm__("open64");
DISPSIM_EXPORT int dispsim_open_2(const char *path, int flags) __asm__("__open_2");
DISPSIM_EXPORT int dispsim_open64_2(const char *path, int flags) __asm__("__open64_2");
DISPSIM_EXPORT int dispsim_openat(int dirfd, const char *path, int flags, ...) __asm__("openat");
DISPSIM_EXPORT int dispsim_openat64(int dirfd, const char *path, int flags, ...) __asm__("openat64");
DISPSIM_EXPORT int dispsim_openat_2(int dirfd, const char *path, int flags) __asm__("__openat_2");
DISPSIM_EXPORT int dispsim_openat64_2(int dirfd, const char *path, int flags) __asm__("__openat64_2");
DISPSIM_EXPORT int dispsim_ioctl(int fd, unsigned long request, ...) __asm__("ioctl");
DISPSIM_EXPORT int dispsim_ioctl_time64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");
DISPSIM_EXPORT int dispsim_close(int fd) __asm__("close");
DISPSIM_EXPORT int dispsim_close_(int fd) __asm__("__close");
#undef DISPSIM_EXPORT

// The optional mode argument, read only when the flags say it is there.
#define DISPSIM_MODE(flags)          \
    unsigned mode = 0;               \
    if (takes_mode(flags)) {         \
        va_list ap;                  \
        va_start(ap, flags);         \
        mode = va_arg(ap, unsigned); \
        va_end(ap);                  \
    }

int dispsim_open(const char *path, int flags, ...)
{
    DISPSIM_MODE(flags)
    return is_device(path) ? Device::instance().open(flags) : c_library().open(path, flags, mode);
}

int dispsim_open64(const char *path, int flags, ...)
{
    DISPSIM_MODE(flags)
    return is_device(path) ? Device::instance().open(flags) : c_library().open64(path, flags, mode);
}

int dispsim_open_2(const char *path, int flags)
{
    if (is_device(path))
        return Device::instance().open(flags);
    const CLibrary &c = c_library();
    return c.open_2 != nullptr ? c.open_2(path, flags) : c.open(path, flags);
}

int dispsim_open64_2(const char *path, int flags)
{
    if (is_device(path))
        return Device::instance().open(flags);
    const CLibrary &c = c_library();
    return c.open64_2 != nullptr ? c.open64_2(path, flags) : c.open64(path, flags);
}

int dispsim_openat(int dirfd, const char *path, int flags, ...)
{
    DISPSIM_MODE(flags)
    return is_device(path) ? Device::instance().open(flags) : c_library().openat(dirfd, path, flags, mode);
}

int dispsim_openat64(int dirfd, const char *path, int flags, ...)
{
    DISPSIM_MODE(flags)
    return is_device(path) ? Device::instance().open(flags) : c_library().openat64(dirfd, path, flags, mode);
}

int dispsim_openat_2(int dirfd, const char *path, int flags)
{
    if (is_device(path))
        return Device::instance().open(flags);
    const CLibrary &c = c_library();
    return c.openat_2 != nullptr ? c.openat_2(dirfd, path, flags) : c.openat(dirfd, path, flags);
}

int dispsim_openat64_2(int dirfd, const char *path, int flags)
{
    if (is_device(path))
        return Device::instance().open(flags);
    const CLibrary &c = c_library();
    return c.openat64_2 != nullptr ? c.openat64_2(dirfd, path, flags) : c.openat64(dirfd, path, flags);
}

#undef DISPSIM_MODE

int dispsim_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return claims(fd) ? Device::instance().ioctl(fd, request, arg) : c_library().ioctl(fd, request, arg);
}

int dispsim_ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return claims(fd) ? Device::instance().ioctl(fd, request, arg) : c_library().ioctl_time64(fd, request, arg);
}

int dispsim_close(int fd)
{
    return claims(fd) ? Device::instance().close(fd, c_library().close) : c_library().close(fd);
}

int dispsim_close_(int fd)
{
    return claims(fd) ? Device::instance().close(fd, c_library().close_) : c_library().close_(fd);
}
