// SPDX-License-Identifier: MIT
// No export touches the heap: calling any of them, on its success path and
// on every failure path, makes no call to malloc, calloc, realloc, free,
// aligned_alloc, posix_memalign, memalign, valloc, pvalloc, or any form of
// operator new or delete.
//
// The program counts those calls itself: it defines them all, forwards each
// to the next definition (the C library's, or a sanitizer's in front of it)
// and counts while armed.  Everything around the library allocates nothing
// either, so that a count is the library's alone: the transport below writes
// a fixed reply, the log sink formats into a fixed buffer (with the minimum
// priority at VERBOSE, so every line is really formatted and delivered), and
// the chunk device keeps fixed per-thread tables and maps its chunks.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <android/log.h>
#include <gtest/gtest.h>

#include "exports.h"
#include "thread_chunkmem.h"

// ---------------------------------------------------------------------------
// The counting allocator.

namespace {

using MallocFn = void *(*)(std::size_t);
using CallocFn = void *(*)(std::size_t, std::size_t);
using ReallocFn = void *(*)(void *, std::size_t);
using FreeFn = void (*)(void *);
using AlignedAllocFn = void *(*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void **, std::size_t, std::size_t);
using VallocFn = void *(*)(std::size_t);

struct Next {
    MallocFn malloc;
    CallocFn calloc;
    ReallocFn realloc;
    FreeFn free;
    AlignedAllocFn aligned_alloc;
    PosixMemalignFn posix_memalign;
    AlignedAllocFn memalign;
    VallocFn valloc;
    VallocFn pvalloc;
};

// The allocator functions run from the first moments of the process, in a
// sanitized build before the sanitizer's own start-up is over: so they touch
// no instrumented memory access (HOOK) and no library code, only builtins.
#define HOOK __attribute__((no_sanitize_address))

Next g_next;
int g_resolving = 0;
bool g_armed = false;
unsigned g_count = 0;
// The first counted call: its name and the address it was called from.
const char *g_first_name = nullptr;
void *g_first_caller = nullptr;

// dlsym may itself allocate a little while the functions are looked up;
// that comes from here.
alignas(16) unsigned char g_bootstrap[8192];
std::size_t g_bootstrap_used = 0;

HOOK bool from_bootstrap(const void *p)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return b >= g_bootstrap && b < g_bootstrap + sizeof g_bootstrap;
}

HOOK void *bootstrap_alloc(std::size_t n)
{
    n = (n + 15) & ~std::size_t{15};
    const std::size_t at = __atomic_fetch_add(&g_bootstrap_used, n, __ATOMIC_SEQ_CST);
    return at + n <= sizeof g_bootstrap ? g_bootstrap + at : nullptr;
}

template <typename Fn>
HOOK Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

HOOK void resolve()
{
    if (__atomic_load_n(&g_next.free, __ATOMIC_ACQUIRE) != nullptr)
        return;
    __atomic_fetch_add(&g_resolving, 1, __ATOMIC_SEQ_CST);
    g_next.malloc = next<MallocFn>("malloc");
    g_next.calloc = next<CallocFn>("calloc");
    g_next.realloc = next<ReallocFn>("realloc");
    g_next.aligned_alloc = next<AlignedAllocFn>("aligned_alloc");
    g_next.posix_memalign = next<PosixMemalignFn>("posix_memalign");
    g_next.memalign = next<AlignedAllocFn>("memalign");
    g_next.valloc = next<VallocFn>("valloc");
    g_next.pvalloc = next<VallocFn>("pvalloc");
    __atomic_store_n(&g_next.free, next<FreeFn>("free"), __ATOMIC_RELEASE);
    __atomic_fetch_sub(&g_resolving, 1, __ATOMIC_SEQ_CST);
}

HOOK bool resolving()
{
    return __atomic_load_n(&g_resolving, __ATOMIC_SEQ_CST) != 0;
}

HOOK void count(const char *name, void *caller)
{
    if (!__atomic_load_n(&g_armed, __ATOMIC_RELAXED))
        return;
    if (__atomic_fetch_add(&g_count, 1, __ATOMIC_SEQ_CST) == 0) {
        __atomic_store_n(&g_first_name, name, __ATOMIC_SEQ_CST);
        __atomic_store_n(&g_first_caller, caller, __ATOMIC_SEQ_CST);
    }
}

#define COUNT(name) count(name, __builtin_extract_return_addr(__builtin_return_address(0)))

HOOK void *new_impl(std::size_t n)
{
    resolve();
    if (void *p = g_next.malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}

HOOK void *new_aligned_impl(std::size_t n, std::align_val_t al)
{
    resolve();
    const auto a = static_cast<std::size_t>(al);
    void *p = nullptr;
    if (g_next.posix_memalign(&p, a < sizeof(void *) ? sizeof(void *) : a, n != 0 ? n : 1) == 0)
        return p;
    throw std::bad_alloc();
}

HOOK void delete_impl(void *p)
{
    if (p == nullptr || from_bootstrap(p))
        return;
    resolve();
    g_next.free(p);
}

} // namespace

extern "C" {

HOOK void *malloc(std::size_t n)
{
    if (resolving())
        return bootstrap_alloc(n);
    COUNT("malloc");
    resolve();
    return g_next.malloc(n);
}

HOOK void *calloc(std::size_t n, std::size_t size)
{
    if (resolving())
        return bootstrap_alloc(n * size); // static storage: already zero
    COUNT("calloc");
    resolve();
    return g_next.calloc(n, size);
}

HOOK void *realloc(void *p, std::size_t n)
{
    COUNT("realloc");
    resolve();
    if (from_bootstrap(p)) {
        void *q = g_next.malloc(n);
        const auto left = static_cast<std::size_t>(g_bootstrap + sizeof g_bootstrap - static_cast<unsigned char *>(p));
        if (q != nullptr)
            std::memcpy(q, p, n < left ? n : left);
        return q;
    }
    return g_next.realloc(p, n);
}

HOOK void free(void *p)
{
    if (p == nullptr || from_bootstrap(p))
        return;
    COUNT("free");
    resolve();
    g_next.free(p);
}

HOOK void *aligned_alloc(std::size_t alignment, std::size_t n)
{
    COUNT("aligned_alloc");
    resolve();
    return g_next.aligned_alloc(alignment, n);
}

HOOK int posix_memalign(void **out, std::size_t alignment, std::size_t n)
{
    COUNT("posix_memalign");
    resolve();
    return g_next.posix_memalign(out, alignment, n);
}

HOOK void *memalign(std::size_t alignment, std::size_t n)
{
    COUNT("memalign");
    resolve();
    return g_next.memalign(alignment, n);
}

HOOK void *valloc(std::size_t n)
{
    COUNT("valloc");
    resolve();
    return g_next.valloc(n);
}

HOOK void *pvalloc(std::size_t n)
{
    COUNT("pvalloc");
    resolve();
    return g_next.pvalloc(n);
}

} // extern "C"

// Every replaceable form of operator new and delete.
HOOK void *operator new(std::size_t n)
{
    COUNT("operator new");
    return new_impl(n);
}
HOOK void *operator new[](std::size_t n)
{
    COUNT("operator new[]");
    return new_impl(n);
}
HOOK void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    COUNT("operator new(nothrow)");
    try {
        return new_impl(n);
    } catch (...) {
        return nullptr;
    }
}
HOOK void *operator new[](std::size_t n, const std::nothrow_t &) noexcept
{
    COUNT("operator new[](nothrow)");
    try {
        return new_impl(n);
    } catch (...) {
        return nullptr;
    }
}
HOOK void *operator new(std::size_t n, std::align_val_t a)
{
    COUNT("operator new(align)");
    return new_aligned_impl(n, a);
}
HOOK void *operator new[](std::size_t n, std::align_val_t a)
{
    COUNT("operator new[](align)");
    return new_aligned_impl(n, a);
}
HOOK void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    COUNT("operator new(align, nothrow)");
    try {
        return new_aligned_impl(n, a);
    } catch (...) {
        return nullptr;
    }
}
HOOK void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    COUNT("operator new[](align, nothrow)");
    try {
        return new_aligned_impl(n, a);
    } catch (...) {
        return nullptr;
    }
}

HOOK void operator delete(void *p) noexcept
{
    COUNT("operator delete");
    delete_impl(p);
}
HOOK void operator delete[](void *p) noexcept
{
    COUNT("operator delete[]");
    delete_impl(p);
}
HOOK void operator delete(void *p, const std::nothrow_t &) noexcept
{
    COUNT("operator delete(nothrow)");
    delete_impl(p);
}
HOOK void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    COUNT("operator delete[](nothrow)");
    delete_impl(p);
}
HOOK void operator delete(void *p, std::size_t) noexcept
{
    COUNT("operator delete(sized)");
    delete_impl(p);
}
HOOK void operator delete[](void *p, std::size_t) noexcept
{
    COUNT("operator delete[](sized)");
    delete_impl(p);
}
HOOK void operator delete(void *p, std::align_val_t) noexcept
{
    COUNT("operator delete(align)");
    delete_impl(p);
}
HOOK void operator delete[](void *p, std::align_val_t) noexcept
{
    COUNT("operator delete[](align)");
    delete_impl(p);
}
HOOK void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    COUNT("operator delete(sized, align)");
    delete_impl(p);
}
HOOK void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    COUNT("operator delete[](sized, align)");
    delete_impl(p);
}
HOOK void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    COUNT("operator delete(align, nothrow)");
    delete_impl(p);
}
HOOK void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    COUNT("operator delete[](align, nothrow)");
    delete_impl(p);
}

// ---------------------------------------------------------------------------
// The driver and the log sink, neither of which allocates.

namespace {

std::atomic<int32_t> g_result{0};
std::atomic<unsigned> g_transport_calls{0};

std::atomic<unsigned> g_lines{0};
char g_last_line[512];

void sink(const struct __android_logger_data *data, const char *message)
{
    std::snprintf(g_last_line, sizeof g_last_line, "%d %s: %s", data->priority, data->tag ? data->tag : "",
                  message ? message : "");
    g_lines.fetch_add(1);
}

} // namespace

// Successive calls alternate between two replies, so that every road
// through a reply is taken: all zero (in range for the range-tested queries,
// the PQ entry's read case) and every bit set (out of range: the warnings; the PQ
// entry's other case).
extern "C" int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength)
{
    const bool odd = (g_transport_calls.fetch_add(1) & 1) != 0;
    auto *bytes = static_cast<uint8_t *>(pMsg);
    if (uint8_t *chunk = dispmw::quality::chunkdev::chunk_of_message(pMsg, dLength, nullptr)) {
        // The tool leaves a header with a short payload behind.
        const uint32_t header[4] = {0x11111111u, 8, 8, 0x22222222u};
        std::memcpy(chunk, header, sizeof header);
    } else if (dService == 9 && dLength > 4) {
        std::memset(bytes + 4, odd ? 0xff : 0, dLength - 4);
    } else if (dService != 9) {
        std::memset(bytes, odd ? 0xff : 0, dLength);
    }
    return g_result.load();
}

namespace dispmw::quality {
namespace {

std::string caller_name(void *address)
{
    Dl_info info{};
    std::string s = "called from ";
    if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
        s += info.dli_fname;
        if (info.dli_sname != nullptr)
            s += std::string(" (") + info.dli_sname + ")";
    } else {
        s += "an unknown place";
    }
    return s;
}

// Counts the allocator calls made during `fn`.
template <typename Fn>
unsigned counted(Fn &&fn)
{
    __atomic_store_n(&g_count, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_first_name, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_first_caller, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_armed, true, __ATOMIC_SEQ_CST);
    fn();
    __atomic_store_n(&g_armed, false, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&g_count, __ATOMIC_SEQ_CST);
}

std::string first_call()
{
    const char *name = __atomic_load_n(&g_first_name, __ATOMIC_SEQ_CST);
    return name == nullptr ? std::string("none")
                           : std::string(name) + ", " + caller_name(__atomic_load_n(&g_first_caller, __ATOMIC_SEQ_CST));
}

// One way a call can go.
struct Path {
    const char *name;
    int32_t transport;
    bool open_fails = false;
    int alloc_result = 0;
    int free_result = 0;
};

const Path kPaths[] = {
    {"success", 0},
    {"success with the other reply", 0},
    {"positive transport result", 1},
    {"negative transport result", -1},
    {"open fails", 0, true},
    {"allocation fails", 0, false, -1},
    {"free fails", 0, false, 0, -1},
};

unsigned g_device_opens = 0;

class NoHeapTest : public ::testing::TestWithParam<const Export *> {
protected:
    static void SetUpTestSuite()
    {
        __android_log_set_logger(sink);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        chunkdev::set_tag(0x7e);
        // Warm up: the first calls into liblog and the first calls through
        // each symbol may allocate once, outside the library.
        for (const Export &row : exports())
            for (const Path &path : kPaths)
                call(row, path, false);
    }

    static int call(const Export &row, const Path &path, bool check = true)
    {
        chunkdev::reset();
        chunkdev::set_open_fails(path.open_fails);
        chunkdev::set_alloc_result(path.alloc_result);
        chunkdev::set_free_result(path.free_result);
        g_result.store(path.transport);
        Caller c;
        c.prepare(0x42, 0xa5, Caller::default_tool_length(0x42));
        int result = -1;
        const unsigned n = counted([&] { result = row.call(c); });
        g_device_opens += chunkdev::counts().opens;
        if (check) {
            EXPECT_EQ(n, 0u) << row.name << ", " << path.name << ": " << n << " allocator calls, the first "
                             << first_call();
        }
        chunkdev::reset();
        return result;
    }
};

TEST_P(NoHeapTest, NoAllocatorCallOnAnyPath)
{
    const Export &row = *GetParam();
    const unsigned lines_before = g_lines.load();
    const unsigned calls_before = g_transport_calls.load();
    const unsigned opens_before = g_device_opens;
    for (const Path &path : kPaths) {
        SCOPED_TRACE(path.name);
        call(row, path);
    }
    // The paths really ran: the transport was reached, and the failing ones
    // wrote their error lines through the sink.
    if (row.channel != Channel::Local) {
        EXPECT_GT(g_transport_calls.load(), calls_before);
        if (row.channel != Channel::DisplaySilent) {
            EXPECT_GT(g_lines.load(), lines_before);
        }
    }
    if (row.channel == Channel::ToolRead || row.channel == Channel::ToolWrite) {
        EXPECT_EQ(g_device_opens - opens_before, std::size(kPaths)) << "one open of the device per call";
    }
}

std::vector<const Export *> all_rows()
{
    std::vector<const Export *> rows;
    for (const Export &e : exports())
        rows.push_back(&e);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryExport, NoHeapTest, ::testing::ValuesIn(all_rows()),
                         [](const auto &p) { return std::string(p.param->name); });

// The counter itself: each kind of allocator call counts while armed, and
// only then.  Calls through volatile pointers, so that none is optimised away.
// Pointers pass through here, so that no allocation is optimised away.
void *volatile g_keep;
template <typename T>
T *kept(T *p)
{
    g_keep = p;
    return static_cast<T *>(g_keep);
}

TEST(AllocationCounter, CountsEveryAllocatorCallWhileArmed)
{
    EXPECT_EQ(counted([] { std::free(kept(std::malloc(24))); }), 2u) << first_call();
    EXPECT_EQ(counted([] { std::free(kept(std::realloc(kept(std::calloc(2, 8)), 64))); }), 3u);
    EXPECT_EQ(counted([] {
                  void *p = nullptr;
                  EXPECT_EQ(posix_memalign(&p, 64, 32), 0);
                  std::free(kept(p));
                  std::free(kept(aligned_alloc(64, 64)));
                  std::free(kept(memalign(64, 16)));
              }),
              6u);
    EXPECT_EQ(counted([] { delete kept(new int(1)); }), 2u);
    EXPECT_EQ(counted([] { delete[] kept(new (std::nothrow) int[3]); }), 2u);
    struct alignas(64) Wide {
        unsigned char b[64];
    };
    EXPECT_EQ(counted([] { delete kept(new Wide); }), 2u);
    EXPECT_EQ(counted([] { delete[] kept(new Wide[2]); }), 2u);
    // Through the standard library, which calls operator new out of line.
    EXPECT_EQ(counted([] { delete kept(new std::string(100, 'x')); }), 4u) << "the object and its characters";
    std::free(kept(std::malloc(8))); // unarmed
    EXPECT_EQ(counted([] {}), 0u);
}

// liblog itself, warmed up and with a logger set, allocates nothing per
// line: so a count during a library call is the library's own.
TEST(AllocationCounter, LiblogWritesLinesWithoutAllocating)
{
    __android_log_set_logger(sink);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_print(ANDROID_LOG_DEBUG, "DispMiddleware", "warm %d\n", 0);
    const unsigned before = g_lines.load();
    EXPECT_EQ(counted([] {
                  for (int prio = ANDROID_LOG_VERBOSE; prio <= ANDROID_LOG_ERROR; ++prio)
                      __android_log_print(prio, "DispMiddleware", "line %d %s %f\n", prio, "text", 0.5);
              }),
              0u)
        << first_call();
    EXPECT_EQ(g_lines.load() - before, 5u);
    EXPECT_STREQ(g_last_line, "6 DispMiddleware: line 6 text 0.500000\n");
}

} // namespace
} // namespace dispmw::quality
