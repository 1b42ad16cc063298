// SPDX-License-Identifier: MIT
// A fake of the chunk memory driver, /dev/chunkmem, for test programs.
//
// Linked with chunkmem_overrides.cpp, which takes over the C library's open,
// ioctl and close in the program: only the path "/dev/chunkmem" and the
// descriptors handed out for it come here; every other call goes on to the
// real function.
//
// What it does:
//   - open("/dev/chunkmem") hands out a real descriptor (of /dev/null, so
//     its number never clashes with another) unless told to fail;
//   - CHUNK_MEM_ALLOC_NOCACHE (0xC024430C) maps a chunk of dChunkSize bytes
//     below 4 GiB, placed so that a PROT_NONE guard page follows its last
//     byte (an over-run crashes, with or without a sanitizer), filled with
//     kFill, and fills in dChunkRef and dUserAddr;
//   - CHUNK_MEM_FREE (0x40244303) looks the chunk up by dChunkRef and takes
//     it away (PROT_NONE until reset(), so a late access crashes too);
//   - every call on the device is journalled, with the 36-byte record as
//     the caller passed it.
// A fake transport can act as the tool: chunk_of_message() finds the chunk
// that a 4-byte tool message names.
//
// Plain C++ without the test framework, so fuzzers can use it as well.
// Single-threaded, like the programs that use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace dispmw::test {

class FakeChunkMem {
public:
    static constexpr const char *kPath = "/dev/chunkmem";
    static constexpr unsigned long kAlloc = 0xC024430Cul;
    static constexpr unsigned long kFree = 0x40244303ul;
    static constexpr std::size_t kArgSize = 36;
    // Fresh chunk bytes, so that a test sees which ones the library wrote.
    static constexpr uint8_t kFill = 0xc3;
    // Larger requests fail with ENOMEM, as a real pool would run dry.
    static constexpr uint32_t kMaxChunk = 16u << 20;

    using Arg = std::array<uint8_t, kArgSize>;

    enum class Kind { Open, Ioctl, Close, Mark };
    struct Event {
        Kind kind = Kind::Mark;
        int fd = -1;                   // Open: the descriptor returned (or -1); Ioctl, Close: the argument
        int flags = 0;                 // Open
        unsigned long request = 0;     // Ioctl
        Arg arg{};                     // Ioctl: the record as the caller passed it in
        const void *address = nullptr; // Ioctl: where the caller's record lies
        int result = 0;                // what the call returned
        std::string label;             // Mark
    };

    struct Chunk {
        uint32_t ref = 0;        // dChunkRef as handed out
        uint8_t *data = nullptr; // dUserAddr as a pointer: `size` bytes, then the guard page
        uint32_t size = 0;
        bool live = false;   // allocated and not yet passed to CHUNK_MEM_FREE
        void *map = nullptr; // the mapping that holds it
        std::size_t map_length = 0;
    };

    static FakeChunkMem &instance();

    // Closes every descriptor still open, unmaps every chunk, forgets the
    // journal and every failure set below.
    void reset();

    // Failure injection, in force until reset().
    void fail_open(int error);         // open returns -1 with errno = error
    void set_alloc_result(int result); // a negative result allocates nothing (errno EFAULT)
    void set_free_result(int result);  // a negative result still takes the chunk away (errno EFAULT)

    // Adds a Mark event, so that a fake transport can show when it ran.
    void mark(std::string label);

    const std::vector<Event> &events() const { return events_; }
    // Every chunk handed out since reset(), in order; the references stay
    // valid until reset().
    const std::deque<Chunk> &chunks() const { return chunks_; }
    Chunk *find(uint32_t ref);
    // The chunk named by a tool message (the 4-byte dChunkRef), or nullptr.
    Chunk *chunk_of_message(const void *msg, uint32_t length);

    std::size_t open_descriptors() const { return fds_.size(); }
    std::size_t live_chunks() const;

    // Called by the overrides in chunkmem_overrides.cpp.
    bool owns(int fd) const { return fds_.count(fd) != 0; }
    int open(int flags);
    int ioctl(int fd, unsigned long request, void *arg);
    int close(int fd);

private:
    FakeChunkMem() = default;
    int alloc(uint8_t *arg);
    int free(uint8_t *arg);

    std::vector<Event> events_;
    std::deque<Chunk> chunks_;
    std::set<int> fds_;
    int open_error_ = 0;
    int alloc_result_ = 0;
    int free_result_ = 0;
    uint32_t next_ref_ = 0x0c4e0001;
};

// "Open", "Ioctl", ... for messages.
const char *kind_name(FakeChunkMem::Kind kind);

} // namespace dispmw::test
