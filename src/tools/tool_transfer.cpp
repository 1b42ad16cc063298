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
#include <cstring>

#include "dispmw.h"

#include "channel/drvipc.h"
#include "channel/log.h"
#include "tools/chunk_memory.h"
#include "tools/tool_result.h"

namespace dispmw {
namespace {

constexpr uint32_t kHeaderWords = 4;
constexpr uint32_t kHeaderSize = kHeaderWords * sizeof(uint32_t);
constexpr uint32_t kPqChunkSize = 832;

// A tool: the service it listens on and the header word that holds the
// payload length.
struct Tool {
    uint32_t service;
    uint32_t length_word;
};
constexpr Tool kPanelTool{IPC_SVC_PANEL_TOOL, 2};
constexpr Tool kPqTool{IPC_SVC_PQ, 1};

// A chunk must hold at least the header.
bool chunk_size_ok(uint32_t chunk_size) noexcept
{
    if (chunk_size >= kHeaderSize)
        return true;
    DISPMW_ERROR("tool chunk below 16 bytes\n");
    return false;
}

// The payload's room behind the header; none in a chunk too small for the
// header (no unsigned wrap-around).
constexpr uint32_t room(uint32_t chunk_size) noexcept
{
    return chunk_size >= kHeaderSize ? chunk_size - kHeaderSize : 0;
}
static_assert(room(15) == 0 && room(16) == 0 && room(17) == 1 && room(kPqChunkSize) == 816);

// The chunk is uncached memory: the header goes over as four single 32-bit
// accesses, the payload as one block copy.
volatile uint32_t *header_words(const ChunkMemory &chunk) noexcept
{
    return reinterpret_cast<volatile uint32_t *>(chunk.base());
}

void put_header(const ChunkMemory &chunk, const uint32_t *pdHeader) noexcept
{
    volatile uint32_t *words = header_words(chunk);
    for (uint32_t i = 0; i < kHeaderWords; ++i)
        words[i] = pdHeader[i];
}

int write_block(Tool tool, const uint32_t *pdHeader, const void *pData, uint32_t chunk_size) noexcept
{
    if (!chunk_size_ok(chunk_size))
        return 1;
    const uint32_t length = pdHeader[tool.length_word];
    if (length > room(chunk_size)) {
        DISPMW_ERROR("tool write longer than chunk\n");
        return 1;
    }

    ChunkMemory chunk(chunk_size);
    if (!chunk.held())
        return 1;
    put_header(chunk, pdHeader);
    if (length != 0)
        std::memcpy(chunk.base() + kHeaderSize, pData, length);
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
    if (length > room(chunk_size)) {
        DISPMW_ERROR("tool read longer than chunk\n");
        return false;
    }
    for (uint32_t i = 0; i < kHeaderWords; ++i)
        pdHeader[i] = words[i];
    if (length != 0)
        std::memcpy(pData, chunk.base() + kHeaderSize, length);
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
    return dispmw::write_block(dispmw::kPanelTool, pdHeader, pData, dChunkSize);
}

int MID_DISP_Panel_Tool_READ(uint32_t *pdHeader, void *pData, uint32_t dChunkSize)
{
    return dispmw::read_block(dispmw::kPanelTool, pdHeader, pData, dChunkSize);
}

int MID_DISP_PQ_Tool_WRITE(const uint32_t *pdHeader, const void *pData)
{
    return dispmw::write_block(dispmw::kPqTool, pdHeader, pData, dispmw::kPqChunkSize);
}

int MID_DISP_PQ_Tool_READ(uint32_t *pdHeader, void *pData)
{
    return dispmw::read_block(dispmw::kPqTool, pdHeader, pData, dispmw::kPqChunkSize);
}

} // extern "C"
