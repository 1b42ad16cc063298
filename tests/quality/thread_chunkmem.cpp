// The per-thread chunk memory device and the C library overrides that route
// "/dev/chunkmem" to it.  See thread_chunkmem.h.
#include "thread_chunkmem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace dispmw::quality::chunkdev {
namespace {

constexpr unsigned long kAlloc = 0xC024430Cul;
constexpr unsigned long kFree = 0x40244303ul;
constexpr std::size_t kArgWords = 9;
constexpr uint32_t kMaxChunk = 1u << 20;

using OpenFn = int (*)(const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

template <typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The C library's functions, looked up before main so that no lookup (which
// may allocate) happens while a test counts allocations.
struct Real {
    OpenFn open = next<OpenFn>("open");
    OpenFn open64 = next<OpenFn>("open64");
    Open2Fn open_2 = next<Open2Fn>("__open_2");
    Open2Fn open64_2 = next<Open2Fn>("__open64_2");
    IoctlFn ioctl = next<IoctlFn>("ioctl");
    IoctlFn ioctl_time64 = next<IoctlFn>("__ioctl_time64");
    CloseFn close = next<CloseFn>("close");
};
const Real &real()
{
    static const Real r;
    return r;
}
[[maybe_unused]] const Real &resolved_early = real();

struct Chunk {
    uint32_t ref;
    uint32_t size;
    uint8_t *data;
    void *map;
    std::size_t map_length;
    bool live;
};

// One thread's device.  Constant-initialised, so a thread's first use
// allocates nothing either.
struct Device {
    uint8_t tag;
    bool open_fails;
    int alloc_result;
    int free_result;
    uint32_t next_ref;
    int fds[kMaxOpen];
    unsigned n_fds;
    Chunk chunks[kMaxChunks];
    Counts counts;
};
thread_local Device t_dev{};

bool is_device(const char *path) { return path != nullptr && std::strcmp(path, "/dev/chunkmem") == 0; }

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool owns(int fd)
{
    for (unsigned i = 0; i < t_dev.n_fds; ++i)
        if (t_dev.fds[i] == fd)
            return true;
    return false;
}

void forget(int fd)
{
    for (unsigned i = 0; i < t_dev.n_fds; ++i)
        if (t_dev.fds[i] == fd) {
            t_dev.fds[i] = t_dev.fds[--t_dev.n_fds];
            return;
        }
}

int device_open()
{
    ++t_dev.counts.opens;
    if (t_dev.open_fails || t_dev.n_fds == kMaxOpen) {
        errno = ENODEV;
        return -1;
    }
    // A real descriptor, so that its number is nobody else's.
    const int fd = real().open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        t_dev.fds[t_dev.n_fds++] = fd;
    return fd;
}

Chunk *find(uint32_t ref)
{
    for (Chunk &c : t_dev.chunks)
        if (c.live && c.ref == ref)
            return &c;
    return nullptr;
}

int alloc(uint32_t *words)
{
    ++t_dev.counts.allocs;
    if (t_dev.alloc_result < 0) {
        errno = EFAULT;
        return t_dev.alloc_result;
    }
    const uint32_t size = words[2];
    Chunk *slot = nullptr;
    for (Chunk &c : t_dev.chunks)
        if (!c.live) {
            slot = &c;
            break;
        }
    if (size == 0 || size > kMaxChunk || slot == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = (size + page - 1) / page * page;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT; // dUserAddr is 32 bits wide
#endif
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (map == MAP_FAILED || reinterpret_cast<uintptr_t>(map) > UINT32_MAX - length) {
        if (map != MAP_FAILED)
            munmap(map, length);
        errno = ENOMEM;
        return -1;
    }
    std::memset(map, kFill, length);
    *slot = {(uint32_t{t_dev.tag} << 24) | (t_dev.next_ref++ & 0xffffffu), size, static_cast<uint8_t *>(map),
             map, length, true};
    words[0] = slot->ref;
    words[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map));
    return t_dev.alloc_result;
}

int free_chunk(const uint32_t *words)
{
    ++t_dev.counts.frees;
    Chunk *c = find(words[0]);
    if (c == nullptr || static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->data)) != words[1]) {
        errno = EINVAL;
        return -1;
    }
    munmap(c->map, c->map_length);
    c->live = false;
    if (t_dev.free_result < 0)
        errno = EFAULT;
    return t_dev.free_result;
}

int device_ioctl(int fd, unsigned long request, void *arg)
{
    if (!owns(fd)) {
        errno = EBADF;
        return -1;
    }
    if ((request != kAlloc && request != kFree) || arg == nullptr) {
        errno = request == kAlloc || request == kFree ? EFAULT : ENOTTY;
        return -1;
    }
    uint32_t words[kArgWords];
    std::memcpy(words, arg, sizeof words);
    const int result = request == kAlloc ? alloc(words) : free_chunk(words);
    std::memcpy(arg, words, sizeof words);
    return result;
}

int device_close(int fd)
{
    ++t_dev.counts.closes;
    forget(fd);
    return real().close(fd);
}

} // namespace

void set_tag(uint8_t tag) { t_dev.tag = tag; }
void set_open_fails(bool fails) { t_dev.open_fails = fails; }
void set_alloc_result(int result) { t_dev.alloc_result = result; }
void set_free_result(int result) { t_dev.free_result = result; }

uint8_t *chunk_of_message(const void *msg, uint32_t length, uint32_t *size)
{
    if (msg == nullptr || length != sizeof(uint32_t))
        return nullptr;
    uint32_t ref;
    std::memcpy(&ref, msg, sizeof ref);
    Chunk *c = find(ref);
    if (c == nullptr)
        return nullptr;
    if (size != nullptr)
        *size = c->size;
    return c->data;
}

unsigned open_descriptors() { return t_dev.n_fds; }

unsigned live_chunks()
{
    unsigned n = 0;
    for (const Chunk &c : t_dev.chunks)
        n += c.live ? 1 : 0;
    return n;
}

Counts counts() { return t_dev.counts; }

void reset()
{
    while (t_dev.n_fds > 0)
        device_close(t_dev.fds[0]);
    for (Chunk &c : t_dev.chunks)
        if (c.live) {
            munmap(c.map, c.map_length);
            c.live = false;
        }
    t_dev.counts = {};
    t_dev.open_fails = false;
    t_dev.alloc_result = 0;
    t_dev.free_result = 0;
}

} // namespace dispmw::quality::chunkdev

// The overrides, under the C library's symbol names (asm labels, so that no
// large-file or 64-bit-time redirection in the headers renames them).  The
// program exports them since the display library refers to them.
namespace dispmw::quality::chunkdev {

extern "C" {
int device_open_sym(const char *path, int flags, ...) __asm__("open");
int device_open64_sym(const char *path, int flags, ...) __asm__("open64");
int device_open_2_sym(const char *path, int flags) __asm__("__open_2");
int device_open64_2_sym(const char *path, int flags) __asm__("__open64_2");
int device_ioctl_sym(int fd, unsigned long request, ...) __asm__("ioctl");
int device_ioctl_time64_sym(int fd, unsigned long request, ...) __asm__("__ioctl_time64");
int device_close_sym(int fd) __asm__("close");
}

namespace {
unsigned mode_of(int flags, va_list ap) { return takes_mode(flags) ? va_arg(ap, unsigned) : 0u; }
} // namespace

int device_open_sym(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const unsigned mode = mode_of(flags, ap);
    va_end(ap);
    return is_device(path) ? device_open() : real().open(path, flags, mode);
}

int device_open64_sym(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const unsigned mode = mode_of(flags, ap);
    va_end(ap);
    if (is_device(path))
        return device_open();
    return (real().open64 ? real().open64 : real().open)(path, flags, mode);
}

int device_open_2_sym(const char *path, int flags)
{
    if (is_device(path))
        return device_open();
    return real().open_2 ? real().open_2(path, flags) : real().open(path, flags);
}

int device_open64_2_sym(const char *path, int flags)
{
    if (is_device(path))
        return device_open();
    return real().open64_2 ? real().open64_2(path, flags) : real().open(path, flags);
}

int device_ioctl_sym(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return owns(fd) ? device_ioctl(fd, request, arg) : real().ioctl(fd, request, arg);
}

int device_ioctl_time64_sym(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (owns(fd))
        return device_ioctl(fd, request, arg);
    return (real().ioctl_time64 ? real().ioctl_time64 : real().ioctl)(fd, request, arg);
}

int device_close_sym(int fd) { return owns(fd) ? device_close(fd) : real().close(fd); }

} // namespace dispmw::quality::chunkdev
