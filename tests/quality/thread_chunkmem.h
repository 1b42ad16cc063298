// SPDX-License-Identifier: MIT
// A chunk memory device, /dev/chunkmem, for the quality programs that call
// the tool transfers from many threads at once or must see no heap use.
//
// Like the single-threaded fake in tests/support, it sits behind the C
// library overrides of tests/support/chunkmem_overrides.cpp, which route
// "/dev/chunkmem" and its descriptors here and every other call on to the C
// library.  Unlike that fake, this one
//   - keeps its state per thread: each thread has its own descriptors, its
//     own chunks, its own failure settings; no lock, no shared variable, so
//     the device adds no ordering between threads that could hide a race
//     from ThreadSanitizer;
//   - allocates nothing on the heap: fixed tables, chunks mapped with mmap;
//   - names a chunk by a reference that carries the thread's tag in its top
//     byte, so a transport can tell whose chunk a tool message names.
// A chunk is mapped below 4 GiB (dUserAddr is 32 bits), filled with kFill,
// and unmapped by CHUNK_MEM_FREE, so a late access faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dispmw::quality::chunkdev {

inline constexpr uint8_t kFill = 0xc3;
inline constexpr unsigned kMaxOpen = 8;   // descriptors per thread
inline constexpr unsigned kMaxChunks = 8; // chunks per thread

// The calling thread's settings, in force until reset().
void set_tag(uint8_t tag);         // top byte of the chunk references handed out
void set_open_fails(bool fails);   // open returns -1 (ENODEV)
void set_alloc_result(int result); // a negative result allocates nothing
void set_free_result(int result);  // a negative result still unmaps the chunk

// The calling thread's chunk that a 4-byte tool message names, or nullptr.
uint8_t *chunk_of_message(const void *msg, uint32_t length, uint32_t *size);

// The calling thread's descriptors still open and chunks not yet freed.
unsigned open_descriptors();
unsigned live_chunks();
// The calling thread's counts since reset().
struct Counts {
    unsigned opens, allocs, frees, closes;
};
Counts counts();

// Closes and unmaps whatever the calling thread still holds, clears its
// counts and failure settings (the tag stays).
void reset();

} // namespace dispmw::quality::chunkdev
