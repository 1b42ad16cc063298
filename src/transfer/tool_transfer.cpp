// SPDX-License-Identifier: MIT
// Block transfers of the panel and PQ tools through a chunk of uncached
// memory.  The block is a four-word tool header followed by a payload; the
// tool service finds it in the chunk named by the 4-byte message.
//
// Chunk layout, for both tools:
//   bytes 0..15   the tool header, words 0 to 3
//   bytes 16..    the payload, as long as the header's length word says
//
// The chunk bounds every length: a chunk smaller than the header, a WRITE
// whose length word does not fit behind the header, and a READ whose tool
// reports more than the chunk holds are all refused, so no copy ever runs
// past the chunk or takes more than it holds.
#include "dispmw.h"

#include <cstdint>
#include <cstring>

#include "channel/drvipc.h"
#include "channel/exchange.h"
#include "channel/log.h"
#include "transfer/chunk_memory.h"
#include "wire/tools.h"

namespace dispmw {
namespace {

using wire::kToolHeaderSize;
using wire::kToolHeaderWords;
using wire::Tool;
using wire::tool_payload_room;

// A chunk must hold at least the header.
bool chunk_size_ok(uint32_t chunk_size) noexcept
{
    if (chunk_size >= kToolHeaderSize)
        return true;
    DISPMW_ERROR("tool chunk below 16 bytes\n");
    return false;
}

// The chunk is uncached memory: the header goes over as four single 32-bit
// accesses, the payload as one block copy.
volatile uint32_t *header_words(const ChunkMemory &chunk) noexcept
{
    return reinterpret_cast<volatile uint32_t *>(chunk.base());
}

void put_header(const ChunkMemory &chunk, const uint32_t *pdHeader) noexcept
{
    volatile uint32_t *words = header_words(chunk);
    for (uint32_t i = 0; i < kToolHeaderWords; ++i)
        words[i] = pdHeader[i];
}

int write_block(Tool tool, const uint32_t *pdHeader, const void *pData, uint32_t chunk_size) noexcept
{
    if (!chunk_size_ok(chunk_size))
        return 1;
    const uint32_t length = pdHeader[tool.length_word];
    if (length > tool_payload_room(chunk_size)) {
        DISPMW_ERROR("tool write longer than chunk\n");
        return 1;
    }

    ChunkMemory chunk(chunk_size);
    if (!chunk.held())
        return 1;
    put_header(chunk, pdHeader);
    if (length != 0)
        std::memcpy(chunk.base() + kToolHeaderSize, pData, length);
    const bool sent = tool_ok(IPC_FunctionCall(tool.service, chunk.message(), ChunkMemory::kMessageLength));
    const bool freed = chunk.release();
    return sent && freed ? 0 : 1;
}

// Hands the caller the header and the payload that the tool left in the
// chunk, or nothing at all when the tool's length does not fit the chunk.
bool take_block(Tool tool, const ChunkMemory &chunk, uint32_t chunk_size, uint32_t *pdHeader, void *pData) noexcept
{
    const volatile uint32_t *words = header_words(chunk);
    const uint32_t length = words[tool.length_word];
    if (length > tool_payload_room(chunk_size)) {
        DISPMW_ERROR("tool read longer than chunk\n");
        return false;
    }
    for (uint32_t i = 0; i < kToolHeaderWords; ++i)
        pdHeader[i] = words[i];
    if (length != 0)
        std::memcpy(pData, chunk.base() + kToolHeaderSize, length);
    return true;
}

int read_block(Tool tool, uint32_t *pdHeader, void *pData, uint32_t chunk_size) noexcept
{
    if (!chunk_size_ok(chunk_size))
        return 1;

    ChunkMemory chunk(chunk_size);
    if (!chunk.held())
        return 1;
    // Only the header goes in; the payload area is the tool's to fill.
    put_header(chunk, pdHeader);
    bool ok = tool_ok(IPC_FunctionCall(tool.service, chunk.message(), ChunkMemory::kMessageLength));
    if (ok)
        ok = take_block(tool, chunk, chunk_size, pdHeader, pData);
    const bool freed = chunk.release();
    return ok && freed ? 0 : 1;
}

} // namespace
} // namespace dispmw

extern "C" {

int MID_DISP_Panel_Tool_WRITE(const uint32_t *pdHeader, const void *pData, uint32_t dChunkSize)
{
    return dispmw::write_block(dispmw::wire::kPanelTool, pdHeader, pData, dChunkSize);
}

int MID_DISP_Panel_Tool_READ(uint32_t *pdHeader, void *pData, uint32_t dChunkSize)
{
    return dispmw::read_block(dispmw::wire::kPanelTool, pdHeader, pData, dChunkSize);
}

int MID_DISP_PQ_Tool_WRITE(const uint32_t *pdHeader, const void *pData)
{
    return dispmw::write_block(dispmw::wire::kPqTool, pdHeader, pData, dispmw::wire::kPqToolChunkSize);
}

int MID_DISP_PQ_Tool_READ(uint32_t *pdHeader, void *pData)
{
    return dispmw::read_block(dispmw::wire::kPqTool, pdHeader, pData, dispmw::wire::kPqToolChunkSize);
}

} // extern "C"
