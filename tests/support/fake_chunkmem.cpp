// SPDX-License-Identifier: MIT
// The fake chunk memory driver and the C library overrides that route
// "/dev/chunkmem" to it.  See fake_chunkmem.h.
#include "fake_chunkmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chunkmem_overrides.h"

namespace dispmw::test {
namespace {

using chunkmem::c_library;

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
        c_library().close(fd);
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

void FakeChunkMem::fail_open(int error)
{
    open_error_ = error;
}
void FakeChunkMem::set_alloc_result(int result)
{
    alloc_result_ = result;
}
void FakeChunkMem::set_free_result(int result)
{
    free_result_ = result;
}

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
    const int fd = c_library().open("/dev/null", O_RDWR | O_CLOEXEC);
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
        result = c_library().close(fd);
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
    case FakeChunkMem::Kind::Open:
        return "Open";
    case FakeChunkMem::Kind::Ioctl:
        return "Ioctl";
    case FakeChunkMem::Kind::Close:
        return "Close";
    case FakeChunkMem::Kind::Mark:
        return "Mark";
    }
    return "?";
}

} // namespace dispmw::test

// The device behind the C library overrides.  Negative descriptors are the
// fake's too, so that a call on one shows in the journal.
namespace dispmw::test::chunkmem {

bool claims_fd(int fd)
{
    return fd < 0 || FakeChunkMem::instance().owns(fd);
}
int device_open(int flags)
{
    return FakeChunkMem::instance().open(flags);
}
int device_ioctl(int fd, unsigned long request, void *arg)
{
    return FakeChunkMem::instance().ioctl(fd, request, arg);
}
int device_close(int fd)
{
    return FakeChunkMem::instance().close(fd);
}

} // namespace dispmw::test::chunkmem
