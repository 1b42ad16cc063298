// The fake chunk memory driver and the C library overrides that route
// "/dev/chunkmem" to it.  See fake_chunkmem.h.
#include "fake_chunkmem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace dispmw::test {
namespace {

using OpenFn = int (*)(const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);

// The next definition of `name` after this program's own: the C library's
// (or a sanitizer's in front of it).
template <typename Fn>
Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

OpenFn real_open()
{
    static const OpenFn fn = next_definition<OpenFn>("open");
    return fn;
}

OpenFn real_open64()
{
    static const OpenFn fn = next_definition<OpenFn>("open64");
    return fn ? fn : real_open();
}

IoctlFn real_ioctl()
{
    static const IoctlFn fn = next_definition<IoctlFn>("ioctl");
    return fn;
}

CloseFn real_close()
{
    static const CloseFn fn = next_definition<CloseFn>("close");
    return fn;
}

bool is_device(const char *path)
{
    return path != nullptr && std::strcmp(path, FakeChunkMem::kPath) == 0;
}

bool takes_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

FakeChunkMem::Event event(FakeChunkMem::Kind kind)
{
    FakeChunkMem::Event e;
    e.kind = kind;
    return e;
}

struct Words {
    uint32_t w[FakeChunkMem::kArgSize / 4];
};

Words load(const uint8_t *arg)
{
    Words words;
    std::memcpy(words.w, arg, sizeof words.w);
    return words;
}

void store(uint8_t *arg, const Words &words)
{
    std::memcpy(arg, words.w, sizeof words.w);
}

} // namespace

FakeChunkMem &FakeChunkMem::instance()
{
    // Never destroyed: descriptors are still closed after static destructors
    // have run.
    static FakeChunkMem *fake = new FakeChunkMem;
    return *fake;
}

void FakeChunkMem::reset()
{
    for (int fd : fds_)
        real_close()(fd);
    fds_.clear();
    for (const Chunk &c : chunks_)
        munmap(c.map, c.map_length);
    chunks_.clear();
    events_.clear();
    open_error_ = 0;
    alloc_result_ = 0;
    free_result_ = 0;
    next_ref_ = 0x0c4e0001;
}

void FakeChunkMem::fail_open(int error) { open_error_ = error; }
void FakeChunkMem::set_alloc_result(int result) { alloc_result_ = result; }
void FakeChunkMem::set_free_result(int result) { free_result_ = result; }

void FakeChunkMem::mark(std::string label)
{
    Event e = event(Kind::Mark);
    e.label = std::move(label);
    events_.push_back(std::move(e));
}

FakeChunkMem::Chunk *FakeChunkMem::find(uint32_t ref)
{
    for (Chunk &c : chunks_)
        if (c.ref == ref)
            return &c;
    return nullptr;
}

FakeChunkMem::Chunk *FakeChunkMem::chunk_of_message(const void *msg, uint32_t length)
{
    if (msg == nullptr || length != sizeof(uint32_t))
        return nullptr;
    uint32_t ref;
    std::memcpy(&ref, msg, sizeof ref);
    return find(ref);
}

std::size_t FakeChunkMem::live_chunks() const
{
    std::size_t n = 0;
    for (const Chunk &c : chunks_)
        n += c.live ? 1 : 0;
    return n;
}

int FakeChunkMem::open(int flags)
{
    Event e = event(Kind::Open);
    e.flags = flags;
    if (open_error_ != 0) {
        e.result = -1;
        events_.push_back(e);
        errno = open_error_;
        return -1;
    }
    // A real descriptor, so that its number is nobody else's.
    const int fd = real_open()("/dev/null", O_RDWR | O_CLOEXEC);
    const int saved = errno;
    e.fd = e.result = fd;
    events_.push_back(e);
    if (fd >= 0)
        fds_.insert(fd);
    errno = saved;
    return fd;
}

int FakeChunkMem::ioctl(int fd, unsigned long request, void *arg)
{
    Event e = event(Kind::Ioctl);
    e.fd = fd;
    e.request = request;
    e.address = arg;
    auto *bytes = static_cast<uint8_t *>(arg);
    const bool known = request == kAlloc || request == kFree;
    if (known && bytes != nullptr)
        std::memcpy(e.arg.data(), bytes, kArgSize);
    int result;
    if (!owns(fd)) {
        errno = EBADF;
        result = -1;
    } else if (!known) {
        errno = ENOTTY;
        result = -1;
    } else if (bytes == nullptr) {
        errno = EFAULT;
        result = -1;
    } else {
        result = request == kAlloc ? alloc(bytes) : free(bytes);
    }
    const int saved = errno;
    e.result = result;
    events_.push_back(e);
    errno = saved;
    return result;
}

int FakeChunkMem::close(int fd)
{
    Event e = event(Kind::Close);
    e.fd = fd;
    int result = -1;
    if (owns(fd)) {
        fds_.erase(fd);
        result = real_close()(fd);
    } else {
        errno = EBADF;
    }
    const int saved = errno;
    e.result = result;
    events_.push_back(e);
    errno = saved;
    return result;
}

int FakeChunkMem::alloc(uint8_t *arg)
{
    Words words = load(arg);
    const uint32_t size = words.w[2];
    if (alloc_result_ < 0) {
        errno = EFAULT;
        return alloc_result_;
    }
    if (size == 0 || size > kMaxChunk) {
        errno = size == 0 ? EINVAL : ENOMEM;
        return -1;
    }

    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t body = (size + page - 1) / page * page;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    // x86_64 only: dUserAddr is 32 bits wide, so the chunk must lie below 4 GiB.
    flags |= MAP_32BIT;
#endif
    void *map = mmap(nullptr, body + page, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (map == MAP_FAILED) {
        errno = ENOMEM;
        return -1;
    }
    auto *base = static_cast<uint8_t *>(map);
    // The guard page right behind the chunk.  The chunk ends exactly at it
    // when its size is a multiple of 4; otherwise its start is rounded down
    // to a word, as a driver's chunk is word aligned at least.
    mprotect(base + body, page, PROT_NONE);
    uint8_t *data = base + body - size;
    data -= reinterpret_cast<uintptr_t>(data) % 4;
    if (reinterpret_cast<uintptr_t>(data) > UINT32_MAX) {
        munmap(map, body + page);
        errno = ENOMEM;
        return -1;
    }
    std::memset(data, kFill, static_cast<std::size_t>(base + body - data));

    Chunk c;
    c.ref = next_ref_++;
    c.data = data;
    c.size = size;
    c.live = true;
    c.map = map;
    c.map_length = body + page;
    chunks_.push_back(c);

    words.w[0] = c.ref;
    words.w[1] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
    store(arg, words);
    return alloc_result_;
}

int FakeChunkMem::free(uint8_t *arg)
{
    const Words words = load(arg);
    Chunk *c = find(words.w[0]);
    if (c == nullptr || !c->live || static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c->data)) != words.w[1]) {
        errno = EINVAL;
        return -1;
    }
    // Gone for the library: any later access crashes.  Unmapped in reset().
    c->live = false;
    mprotect(c->map, c->map_length, PROT_NONE);
    if (free_result_ < 0)
        errno = EFAULT;
    return free_result_;
}

const char *kind_name(FakeChunkMem::Kind kind)
{
    switch (kind) {
    case FakeChunkMem::Kind::Open: return "Open";
    case FakeChunkMem::Kind::Ioctl: return "Ioctl";
    case FakeChunkMem::Kind::Close: return "Close";
    case FakeChunkMem::Kind::Mark: return "Mark";
    }
    return "?";
}

} // namespace dispmw::test

// The overrides.  Their C++ names are our own and their symbol names are
// given by asm labels, so they stay these exact symbols whatever the C
// library's headers redirect (large-file or 64-bit-time builds, fortified
// open).  The program exports them, since the display library refers to
// them, and the dynamic linker binds the library's calls here.
namespace dispmw::test {

extern "C" {
int fake_open(const char *path, int flags, ...) __asm__("open");
int fake_open64(const char *path, int flags, ...) __asm__("open64");
int fake_open_2(const char *path, int flags) __asm__("__open_2");
int fake_open64_2(const char *path, int flags) __asm__("__open64_2");
int fake_ioctl(int fd, unsigned long request, ...) __asm__("ioctl");
int fake_ioctl_time64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");
int fake_close(int fd) __asm__("close");
}

namespace {

bool is_fake_fd(int fd)
{
    return fd < 0 || FakeChunkMem::instance().owns(fd);
}

} // namespace

int fake_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const unsigned int mode = takes_mode(flags) ? va_arg(ap, unsigned int) : 0u;
    va_end(ap);
    if (is_device(path))
        return FakeChunkMem::instance().open(flags);
    return real_open()(path, flags, mode);
}

int fake_open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const unsigned int mode = takes_mode(flags) ? va_arg(ap, unsigned int) : 0u;
    va_end(ap);
    if (is_device(path))
        return FakeChunkMem::instance().open(flags);
    return real_open64()(path, flags, mode);
}

int fake_open_2(const char *path, int flags)
{
    if (is_device(path))
        return FakeChunkMem::instance().open(flags);
    static const Open2Fn fn = next_definition<Open2Fn>("__open_2");
    return fn ? fn(path, flags) : real_open()(path, flags);
}

int fake_open64_2(const char *path, int flags)
{
    if (is_device(path))
        return FakeChunkMem::instance().open(flags);
    static const Open2Fn fn = next_definition<Open2Fn>("__open64_2");
    return fn ? fn(path, flags) : real_open64()(path, flags);
}

int fake_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (is_fake_fd(fd))
        return FakeChunkMem::instance().ioctl(fd, request, arg);
    return real_ioctl()(fd, request, arg);
}

int fake_ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (is_fake_fd(fd))
        return FakeChunkMem::instance().ioctl(fd, request, arg);
    // Only 32-bit C libraries have it; elsewhere nothing routes here.
    static const IoctlFn fn = next_definition<IoctlFn>("__ioctl_time64");
    return (fn ? fn : real_ioctl())(fd, request, arg);
}

int fake_close(int fd)
{
    if (is_fake_fd(fd))
        return FakeChunkMem::instance().close(fd);
    return real_close()(fd);
}

} // namespace dispmw::test
