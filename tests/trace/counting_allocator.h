// SPDX-License-Identifier: MIT
// Counts the C library allocator's calls made on this thread while counting
// is on: the test program defines malloc and its relatives and forwards them
// to the C library's own, so every allocation in the process passes by.
#pragma once

#include <cstdint>

namespace dispmw::test {

// False in sanitized builds, whose runtime owns the allocator.
bool allocations_counted();

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations &) = delete;
    CountAllocations &operator=(const CountAllocations &) = delete;
};

// Allocations counted so far, in every thread.
uint32_t allocations();

} // namespace dispmw::test
