// SPDX-License-Identifier: MIT
// The per-thread chunk memory device.  See thread_chunkmem.h.
#include "thread_chunkmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chunkmem_overrides.h"

namespace dispmw::quality::chunkdev {
namespace {

constexpr unsigned long kAlloc = 0xC024430Cul;
constexpr unsigned long kFree = 0x40244303ul;
// device_ioctl copies the argument block in and out as these nine words, 36 bytes. Word 0 is the
// chunk reference, word 1 its address and word 2 the requested size.
constexpr std::size_t kArgWords = 9;
constexpr uint32_t kMaxChunk = 1u << 20;

using dispmw::test::chunkmem::c_library;

// `live` alone says whether a slot is in use: freeing leaves the other members as they were.
// `size` is what the caller asked for, while `map_length` is that rounded up to whole pages, the
// length munmap needs.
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
    // Not cleared by reset(), so a reference from before a reset does not soon name a new chunk.
    // Only the low 24 bits reach the reference.
    uint32_t next_ref;
    int fds[kMaxOpen];
    unsigned n_fds;
    Chunk chunks[kMaxChunks];
    Counts counts;
};
thread_local Device t_dev{};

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
            // The last entry fills the gap, so the first n_fds entries stay dense but not in
            // order: dropping 5 from {5, 6, 7} leaves {7, 6}.
            t_dev.fds[i] = t_dev.fds[--t_dev.n_fds];
            return;
        }
}

int device_open()
{
    ++t_dev.counts.opens;
    // The full-table test must come before the store below, which has no bounds check of its own.
    if (t_dev.open_fails || t_dev.n_fds == kMaxOpen) {
        errno = ENODEV;
        return -1;
    }
    // A real descriptor, so that its number is nobody else's.
    const int fd = c_library().open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        t_dev.fds[t_dev.n_fds++] = fd;
    return fd;
}

// Searches the calling thread's table only, so a reference made by another thread's device is not
// found here unless both tags and counters agree.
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
    // Fails before a slot is taken or a word is written, so the caller's block comes back
    // unchanged.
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
    // Rounds up to whole pages: with 4096-byte pages, 4097 becomes 8192 / 4096 * 4096 = 8192.
    const std::size_t length = (size + page - 1) / page * page;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT; // dUserAddr is 32 bits wide
#endif
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
    // The whole mapping must lie within 32 bits, or word 1 would lose the top of the address. A
    // mapping placed too high is given back before the call fails.
    if (map == MAP_FAILED || reinterpret_cast<uintptr_t>(map) > UINT32_MAX - length) {
        if (map != MAP_FAILED)
            munmap(map, length);
        errno = ENOMEM;
        return -1;
    }
    std::memset(map, kFill, length);
    *slot = {(uint32_t{t_dev.tag} << 24) | (t_dev.next_ref++ & 0xffffffu),
             size,
             static_cast<uint8_t *>(map),
             map,
             length,
             true};
    // With tag 2 and a counter of 5 the reference is 0x02000005. free_chunk wants both words back
    // as written here.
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
    // The chunk is already gone by now, so a second free with the same words gets EINVAL.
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
        // A known request gets here only with a null argument, hence EFAULT; other requests get
        // ENOTTY.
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
    // The entry goes whatever close returns, which reset() relies on to finish its loop.
    forget(fd);
    return c_library().close(fd);
}

} // namespace

void set_tag(uint8_t tag)
{
    t_dev.tag = tag;
}
void set_open_fails(bool fails)
{
    t_dev.open_fails = fails;
}
void set_alloc_result(int result)
{
    t_dev.alloc_result = result;
}
void set_free_result(int result)
{
    t_dev.free_result = result;
}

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

unsigned open_descriptors()
{
    return t_dev.n_fds;
}

unsigned live_chunks()
{
    unsigned n = 0;
    for (const Chunk &c : t_dev.chunks)
        n += c.live ? 1 : 0;
    return n;
}

Counts counts()
{
    return t_dev.counts;
}

void reset()
{
    // Each close moves the last descriptor into entry 0, so closing entry 0 repeatedly empties the
    // table.
    while (t_dev.n_fds > 0)
        device_close(t_dev.fds[0]);
    for (Chunk &c : t_dev.chunks)
        if (c.live) {
            munmap(c.map, c.map_length);
            c.live = false;
        }
    // Cleared after the loop above, because device_close counts its closes.
    t_dev.counts = {};
    t_dev.open_fails = false;
    t_dev.alloc_result = 0;
    t_dev.free_result = 0;
}

} // namespace dispmw::quality::chunkdev

// The device behind the C library overrides (tests/support/chunkmem_overrides.cpp).
namespace dispmw::test::chunkmem {

bool claims_fd(int fd)
{
    return quality::chunkdev::owns(fd);
}
// The int is ignored: the descriptor is opened with fixed flags.
int device_open(int)
{
    return quality::chunkdev::device_open();
}
int device_ioctl(int fd, unsigned long request, void *arg)
{
    return quality::chunkdev::device_ioctl(fd, request, arg);
}
int device_close(int fd)
{
    return quality::chunkdev::device_close(fd);
}

} // namespace dispmw::test::chunkmem
