// SPDX-License-Identifier: MIT
// Every exported function of the library, one row each, with a call that
// passes valid caller storage.  The quality checks walk this table: the
// no-heap test, the concurrency test and the fuzz targets call each row.
//
// A row calls its function with arguments derived from one byte, the
// caller's tag (every byte of every argument value is the tag, except the
// length words of the tool headers), and points every output into the
// caller's storage below.  Plain C++, no test framework, so that the fuzz
// targets (built with clang) share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dispmw::quality {

// How a row reaches the driver, and what it counts as failure.
enum class Channel : uint8_t {
    Local,         // answers without the driver
    Display,       // one record on IPC_SVC_DISP; non-zero fails with "PQ IPC fails\n"
    DisplaySilent, // one record on IPC_SVC_DISP; non-zero fails with no line
    PqEntry,       // the 832-byte PQ entry message on IPC_SVC_PQ; non-zero fails
    Debug,         // the caller's 16-byte debug record on IPC_SVC_SDEBUG; negative fails
    ToolWrite,     // a chunk word (4 bytes) on the tool service; negative fails
    ToolRead,      // likewise, and the tool's header and payload come back
};

inline constexpr std::size_t kOutBytes = 32;       // outputs, packed from offset 0
inline constexpr std::size_t kInBytes = 256;       // input blocks (the flip block is the largest)
inline constexpr std::size_t kPayloadBytes = 1024; // tool payload buffer
inline constexpr std::size_t kPqEntryBytes = 832;
inline constexpr std::size_t kDebugBytes = 16;
inline constexpr uint32_t kPqChunkBytes = 832;
inline constexpr uint32_t kToolHeaderBytes = 16;

// The caller's side of one call: the argument tag and the storage the
// arguments point to.
struct Caller {
    uint8_t tag = 0x5a;
    uint32_t chunk_size = 512; // dChunkSize of the panel tool transfers
    alignas(8) uint8_t out[kOutBytes];
    alignas(8) uint8_t in[kInBytes];           // crop ratios, VideoFca, the flip block
    alignas(4) uint32_t header[4];             // tool header
    alignas(8) uint8_t payload[kPayloadBytes]; // tool payload, source of a WRITE, destination of a READ
    alignas(8) uint8_t pq_entry[kPqEntryBytes];
    alignas(8) uint8_t debug[kDebugBytes];

    // Sets the tag and fills every input with it, the outputs with
    // `out_fill`, and the tool header with tag words whose length words
    // (word 1 and word 2) give `tool_length` payload bytes.
    void prepare(uint8_t new_tag, uint8_t out_fill, uint32_t tool_length);
    // The payload length a tag gives by default: within every limit above.
    static uint32_t default_tool_length(uint8_t tag) { return 16u + (tag & 0x7fu); }
};

struct Export {
    const char *name;
    Channel channel;
    uint32_t service;  // the service of its one message; 0 for none
    uint32_t length;   // the length of that message
    uint8_t out_width; // bytes of Caller::out written on success, from offset 0
    int (*call)(Caller &);
};

// All rows, family by family.
std::span<const Export> exports();

// Whether a transport result is a failure on the row's channel.
bool transport_fails(Channel channel, int32_t result);

} // namespace dispmw::quality
