// SPDX-License-Identifier: MIT
// The messages outside the command record framing: the chunk memory
// driver's ioctl record, the layout of a tool chunk and the tools that read
// it, the PQ entry message and the debug record.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "wire/services.h"

namespace dispmw::wire {

// The chunk memory device: one uncached chunk per tool transfer.
inline constexpr char kChunkMemDevice[] = "/dev/chunkmem";

// The argument of both ioctls: nine 32-bit words.  The caller zeroes it and
// sets dChunkSize; the allocation fills dChunkRef and dUserAddr; the free
// takes the record back as the allocation and the exchange left it.
struct ChunkMemArg {
    uint32_t dChunkRef{};  // the driver's name for the chunk; these 4 bytes are the tool message
    uint32_t dUserAddr{};  // where the chunk lies in the calling process (a 32-bit address)
    uint32_t dChunkSize{}; // bytes asked for
    uint32_t dReserved[6]{};
};
static_assert(sizeof(ChunkMemArg) == 36, "ChunkMemArg must be 36 bytes");
static_assert(offsetof(ChunkMemArg, dChunkRef) == 0, "ChunkMemArg::dChunkRef must sit at offset 0");
static_assert(offsetof(ChunkMemArg, dUserAddr) == 4, "ChunkMemArg::dUserAddr must sit at offset 4");
static_assert(offsetof(ChunkMemArg, dChunkSize) == 8, "ChunkMemArg::dChunkSize must sit at offset 8");
static_assert(offsetof(ChunkMemArg, dReserved) == 12, "ChunkMemArg::dReserved must sit at offset 12");
static_assert(std::is_trivially_copyable_v<ChunkMemArg> && std::has_unique_object_representations_v<ChunkMemArg>,
              "ChunkMemArg must be plain words without padding");

// Allocate an uncached chunk of dChunkSize bytes (read-write, type 'C', 12).
inline constexpr unsigned long CHUNK_MEM_ALLOC_NOCACHE = _IOWR('C', 12, ChunkMemArg);
// Release the chunk that the record describes (write, type 'C', 3).
inline constexpr unsigned long CHUNK_MEM_FREE = _IOW('C', 3, ChunkMemArg);
static_assert(CHUNK_MEM_ALLOC_NOCACHE == 0xC024430Cu, "CHUNK_MEM_ALLOC_NOCACHE must be 0xC024430C");
static_assert(CHUNK_MEM_FREE == 0x40244303u, "CHUNK_MEM_FREE must be 0x40244303");

// The message that names a chunk to a tool service: its dChunkRef.
inline constexpr uint32_t kToolMessageLength = sizeof(ChunkMemArg::dChunkRef);

// A tool chunk, for both tools:
//   bytes 0..15   the tool header, words 0 to 3
//   bytes 16..    the payload, as long as the header's length word says
inline constexpr uint32_t kToolHeaderWords = 4;
inline constexpr uint32_t kToolHeaderSize = kToolHeaderWords * sizeof(uint32_t);

// A tool: the service it listens on and the header word that holds the
// payload length.
struct Tool {
    uint32_t service;
    uint32_t length_word;
};
inline constexpr Tool kPanelTool{IPC_SVC_PANEL_TOOL, 2};
inline constexpr Tool kPqTool{IPC_SVC_PQ, 1};

// The PQ tool's chunk has a fixed size; the panel tool's is the caller's.
inline constexpr uint32_t kPqToolChunkSize = 832;

// The payload's room behind the header; none in a chunk too small for the
// header (no unsigned wrap-around).
constexpr uint32_t tool_payload_room(uint32_t chunk_size) noexcept
{
    return chunk_size >= kToolHeaderSize ? chunk_size - kToolHeaderSize : 0;
}
static_assert(tool_payload_room(15) == 0 && tool_payload_room(16) == 0 && tool_payload_room(17) == 1 &&
              tool_payload_room(kPqToolChunkSize) == 816);

// The PQ entry message travels whole on the PQ service; byte 11 of the
// driver's answer is zero in the read case.
inline constexpr uint32_t kPqEntryLength = 832;
inline constexpr std::size_t kPqEntryReadCaseByte = 11;
struct PqEntryMessage {
    uint8_t bytes[kPqEntryLength];
};
static_assert(sizeof(PqEntryMessage) == 832, "PqEntryMessage must be 832 bytes");

// The debug record: the caller's own 16 bytes, sent as they are.
inline constexpr uint32_t kSdbgCmdLength = 16;

} // namespace dispmw::wire
