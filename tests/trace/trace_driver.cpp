// SPDX-License-Identifier: MIT
// The driver of the tracer's test program: a shared library that defines
// IPC_FunctionCall.  The program links it, so a preloaded tracer comes
// before it in the lookup order and finds it as the next definition.
//
// It answers a few queries with known values and fails a few calls, and it
// keeps a count and an order-free digest of every request it is handed: the
// program prints both, so equal figures with and without the tracer show
// that the driver got the same messages.
//
// It is also the program's chunk memory device: it takes over open of
// "/dev/chunkmem" and the device's two ioctls, and grants chunks of a small
// pool mapped below 4 GiB, so that the panel and PQ tools can answer.  A
// preloaded tracer's ioctl comes before this one, as it comes before the C
// library's on the target.
#include "trace_driver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/drvipc.h"
#include "wire/codes.h"
#include "wire/picture.h"
#include "wire/single_value.h"
#include "wire/tools.h"
#include "wire/windows.h"

namespace {

using namespace dispmw::wire;

std::atomic<uint32_t> g_calls{0};
std::atomic<uint64_t> g_digest{0};

uint64_t fnv1a(uint32_t service, const uint8_t *bytes, uint32_t length)
{
    uint64_t h = 0xcbf29ce484222325u;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001b3u; };
    for (unsigned i = 0; i < 4; ++i)
        mix(static_cast<uint8_t>(service >> (8 * i)));
    for (uint32_t i = 0; i < length; ++i)
        mix(bytes[i]);
    return h;
}

// Writes a reply field where the record keeps it.
template <typename R, typename T>
void answer(void *msg, T R::*member, const T &value)
{
    R record;
    std::memcpy(&record, msg, sizeof record);
    record.*member = value;
    std::memcpy(msg, &record, sizeof record);
}

// The chunk memory device.
constexpr std::size_t kChunkSlots = 8;
constexpr std::size_t kChunkBytes = 4096;
constexpr uint32_t kFirstRef = 0x100;
std::atomic<bool> g_slot_used[kChunkSlots];
std::atomic<int> g_device_fds[4] = {-1, -1, -1, -1};

uint8_t *pool() noexcept
{
    static uint8_t *const base = [] {
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
        flags |= MAP_32BIT; // dUserAddr is a 32-bit address
#endif
        void *p = mmap(nullptr, kChunkSlots * kChunkBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }();
    return base;
}

bool device_fd(int fd) noexcept
{
    for (const std::atomic<int> &d : g_device_fds)
        if (fd >= 0 && d.load() == fd)
            return true;
    return false;
}

int open_device(int flags) noexcept
{
    using Open = int (*)(const char *, int, ...);
    static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
    const int fd = real("/dev/null", flags & (O_RDWR | O_CLOEXEC));
    for (std::atomic<int> &d : g_device_fds) {
        int none = -1;
        if (fd >= 0 && d.compare_exchange_strong(none, fd))
            return fd;
    }
    return fd;
}

int device_ioctl(unsigned long request, ChunkMemArg *arg) noexcept
{
    if (request == CHUNK_MEM_ALLOC_NOCACHE) {
        if (pool() == nullptr || arg->dChunkSize > kChunkBytes) {
            errno = ENOMEM;
            return -1;
        }
        for (std::size_t i = 0; i < kChunkSlots; ++i) {
            bool free = false;
            if (g_slot_used[i].compare_exchange_strong(free, true)) {
                arg->dChunkRef = kFirstRef + static_cast<uint32_t>(i);
                arg->dUserAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pool() + i * kChunkBytes));
                return 0;
            }
        }
        errno = ENOMEM;
        return -1;
    }
    if (request == CHUNK_MEM_FREE && arg->dChunkRef >= kFirstRef && arg->dChunkRef < kFirstRef + kChunkSlots) {
        g_slot_used[arg->dChunkRef - kFirstRef].store(false);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

// A tool transfer: a read (header word 3 is 1) gets the header back with a
// payload of `answer_length` bytes and word 3 cleared, as a block that was
// written would be kept; a write is taken.  Selector 0xbad fails either way.
int32_t tool(const Tool &t, const void *msg, uint32_t answer_length)
{
    uint32_t ref;
    std::memcpy(&ref, msg, sizeof ref);
    if (ref < kFirstRef || ref >= kFirstRef + kChunkSlots || pool() == nullptr)
        return -1;
    uint8_t *chunk = pool() + (ref - kFirstRef) * kChunkBytes;
    uint32_t header[kToolHeaderWords];
    std::memcpy(header, chunk, sizeof header);
    if (header[0] == 0xbad) {
        errno = EIO;
        return -1;
    }
    if (header[3] != 1)
        return 0;
    header[t.length_word] = answer_length;
    header[3] = 0;
    std::memcpy(chunk, header, sizeof header);
    for (uint32_t i = 0; i < answer_length; ++i)
        chunk[kToolHeaderSize + i] = static_cast<uint8_t>(0x40 + i);
    return 0;
}

int32_t display(void *msg, uint32_t length)
{
    Code code;
    if (length < sizeof code)
        return -1;
    std::memcpy(&code, msg, sizeof code);
    switch (code) {
    case Code::GetSrcWin:
        answer(msg, &SrcWinRecord::win, DispWindow{16, 9, 1280, 720});
        return 0;
    case Code::GetDispWin:
        // A failing driver may leave anything behind; the caller must not see it.
        std::memset(static_cast<uint8_t *>(msg) + offsetof(DispWinRecord, win), 0x5a, sizeof(DispWindow));
        errno = EIO;
        return -1;
    case Code::GetSaturation: {
        uint64_t bits;
        const double saturation = 0.75;
        std::memcpy(&bits, &saturation, sizeof bits);
        answer(msg, &SaturationRecord::saturation, bits);
        return 0;
    }
    case Code::SetSysMode: {
        WordRecord record;
        std::memcpy(&record, msg, sizeof record);
        return record.value == 99 ? 3 : 0; // a failure that is not -1
    }
    case Code::GetSysMode:
        answer(msg, &WordRecord::value, uint32_t{2});
        return 0;
    case Code::Get_Video_Luma:
        answer(msg, &LumaRecord::brightness, static_cast<uint32_t>(-5));
        answer(msg, &LumaRecord::contrast, uint32_t{40});
        return 0;
    case Code::SetSrcWin:
    case Code::SetDispWin:
    case Code::SetSaturation:
        return 0;
    default:
        errno = ENODEV;
        return -1; // a command this driver does not have
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength)
{
    auto *bytes = static_cast<uint8_t *>(pMsg);
    g_calls.fetch_add(1, std::memory_order_relaxed);
    g_digest.fetch_add(fnv1a(dService, bytes, dLength), std::memory_order_relaxed);

    switch (dService) {
    case IPC_SVC_DISP:
        return display(pMsg, dLength);
    case IPC_SVC_PANEL_TOOL:
        return dLength == kToolMessageLength ? tool(kPanelTool, pMsg, 64) : -1;
    case IPC_SVC_PQ:
        if (dLength == kToolMessageLength)
            return tool(kPqTool, pMsg, 48);
        if (dLength != kPqEntryLength)
            return -1;
        if (bytes[0] == 0xee) {
            // A positive answer, which the PQ entry takes as a failure: the
            // driver's bytes must not reach the caller.
            std::memset(bytes, 0x77, dLength);
            return 3;
        }
        // A read-case answer: every byte new, the read-case byte zero.
        for (uint32_t i = 0; i < dLength; ++i)
            bytes[i] = static_cast<uint8_t>(0xff - i);
        bytes[kPqEntryReadCaseByte] = 0;
        return 0;
    case IPC_SVC_SDEBUG:
        for (uint32_t i = 0; i < dLength; ++i)
            bytes[i] = static_cast<uint8_t>(bytes[i] + 0x10);
        return 5; // the debug channel's success is any result of 0 or more
    default:
        errno = ENODEV;
        return -1;
    }
}

__attribute__((visibility("default"))) uint32_t trace_driver_calls(void)
{
    return g_calls.load();
}

__attribute__((visibility("default"))) uint64_t trace_driver_digest(void)
{
    return g_digest.load();
}

} // extern "C"

// The C library's open, for "/dev/chunkmem" the device above.
extern "C" __attribute__((visibility("default"))) int trace_driver_open(const char *path, int flags,
                                                                        ...) __asm__("open");
extern "C" __attribute__((visibility("default"))) int trace_driver_open64(const char *path, int flags,
                                                                          ...) __asm__("open64");
extern "C" __attribute__((visibility("default"))) int trace_driver_ioctl(int fd, unsigned long request,
                                                                         ...) __asm__("ioctl");

namespace {

template <typename Fn>
int pass_open(const char *name, const char *path, int flags, unsigned mode)
{
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    return real(path, flags, mode);
}

unsigned mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, unsigned) : 0u;
}

} // namespace

int trace_driver_open(const char *path, int flags, ...)
{
    if (path != nullptr && std::strcmp(path, kChunkMemDevice) == 0)
        return open_device(flags);
    va_list ap;
    va_start(ap, flags);
    const unsigned mode = mode_of(flags, ap);
    va_end(ap);
    return pass_open<int (*)(const char *, int, ...)>("open", path, flags, mode);
}

int trace_driver_open64(const char *path, int flags, ...)
{
    if (path != nullptr && std::strcmp(path, kChunkMemDevice) == 0)
        return open_device(flags);
    va_list ap;
    va_start(ap, flags);
    const unsigned mode = mode_of(flags, ap);
    va_end(ap);
    return pass_open<int (*)(const char *, int, ...)>("open64", path, flags, mode);
}

int trace_driver_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (device_fd(fd) && arg != nullptr)
        return device_ioctl(request, static_cast<ChunkMemArg *>(arg));
    using Ioctl = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}
