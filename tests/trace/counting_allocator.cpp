// SPDX-License-Identifier: MIT
// The counting allocator: glibc's __libc_* entry points are the allocator
// under malloc, so forwarding to them needs no lookup and cannot recurse.
// operator new and delete come through malloc and free.
#include "counting_allocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DISPMW_COUNT_ALLOCATIONS 0
#else
#define DISPMW_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local bool t_counting = false;
std::atomic<uint32_t> g_allocations{0};
} // namespace

namespace dispmw::test {

bool allocations_counted()
{
    return DISPMW_COUNT_ALLOCATIONS != 0;
}

CountAllocations::CountAllocations()
{
    t_counting = true;
}

CountAllocations::~CountAllocations()
{
    t_counting = false;
}

uint32_t allocations()
{
    return g_allocations.load();
}

} // namespace dispmw::test

#if DISPMW_COUNT_ALLOCATIONS
namespace {
void count()
{
    if (t_counting)
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {

void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);

void *malloc(std::size_t n)
{
    count();
    return __libc_malloc(n);
}

void *calloc(std::size_t n, std::size_t size)
{
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, std::size_t n)
{
    count();
    return __libc_realloc(p, n);
}

void free(void *p)
{
    if (p != nullptr)
        count();
    __libc_free(p);
}

void *memalign(std::size_t alignment, std::size_t n)
{
    count();
    return __libc_memalign(alignment, n);
}

void *aligned_alloc(std::size_t alignment, std::size_t n)
{
    count();
    return __libc_memalign(alignment, n);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t n)
{
    count();
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = __libc_memalign(alignment, n);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"
#endif
