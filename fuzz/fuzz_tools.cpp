// SPDX-License-Identifier: MIT
// Fuzz target: the tool transfers and the PQ entry exchange, against the
// fake chunk memory device, with arbitrary headers, chunk sizes, chunk
// contents and failing steps.
//
// Input:
//   byte 0       the call: 0 panel WRITE, 1 panel READ, 2 PQ WRITE, 3 PQ READ, 4 PQ entry
//   byte 1       failing steps: bit 0 open, bit 1 the allocation, bit 2 the free
//   bytes 2-5    the transport's result, little-endian
//   bytes 6-9    the panel tool's dChunkSize (sizes from 64 KiB up to the
//                device's limit fold into 0..64 KiB; larger ones stay, and
//                the device refuses them, so that no buffer needs to be huge)
//   bytes 10-25  the caller's tool header, words 0 to 3
//   bytes 26-    what the tool leaves in the chunk (from its first byte: a
//                READ's header and payload), or the PQ entry's reply; the
//                same bytes are the payload a WRITE hands over
//
// Every caller buffer is a heap block of exactly the size the caller owes
// (AddressSanitizer reports any access beyond it): the header 16 bytes; a
// WRITE's payload as long as its length word says (or at most 4 KiB when
// that word breaks the chunk's limit); a READ's buffer as long as the tool's
// length word, and no longer than the chunk's room; the PQ entry record 832
// bytes.  The device's chunks end at a guard page.
//
// What must hold for every input (a breach aborts):
//   - the result is 0 or 1; no descriptor and no chunk is left behind;
//   - a failed open makes no ioctl, a failed allocation sends nothing;
//     either, a failed free and a negative transport result give 1;
//   - a READ whose exchange fails leaves the caller's header and buffer as
//     they were;
//   - within the limits, a WRITE puts the caller's header and payload in
//     the chunk, a READ hands back the tool's header and payload, and a
//     transfer whose steps all succeed gives 0;
//   - the PQ entry record changes only after a successful exchange whose
//     answer has byte 11 zero, and then to that answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <android/log.h>

#include "dispmw.h"
#include "fake_chunkmem.h"

using dispmw::test::FakeChunkMem;

namespace {

constexpr uint32_t kServicePq = 7;
constexpr uint32_t kServicePanelTool = 12;
constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kPqChunk = 832;
constexpr uint32_t kFoldFrom = 1u << 16;
constexpr std::size_t kMaxViolatingWrite = 4096;

enum Call : uint8_t { PanelWrite, PanelRead, PqWrite, PqRead, PqEntry, kCalls };
const char *const kNames[] = {"MID_DISP_Panel_Tool_WRITE", "MID_DISP_Panel_Tool_READ", "MID_DISP_PQ_Tool_WRITE",
                              "MID_DISP_PQ_Tool_READ", "MID_PQ_Entry"};

struct Script {
    Call call = PanelWrite;
    int32_t result = 0;
    const uint8_t *tool = nullptr; // what the tool leaves in the chunk
    std::size_t tool_length = 0;
    unsigned calls = 0;
    bool named_chunk = false;        // the message named a live chunk
    std::vector<uint8_t> chunk_seen; // the chunk as the tool found it
    uint8_t answered[kPqChunk] = {};
};
Script g_script;

[[noreturn]] void breach(const char *what)
{
    std::fprintf(stderr, "%s: %s (transport result %d)\n", kNames[g_script.call], what,
                 static_cast<int>(g_script.result));
    std::abort();
}

#define REQUIRE(cond)               \
    do {                            \
        if (!(cond))                \
            breach("fails " #cond); \
    } while (0)

uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void quiet(const struct __android_logger_data *, const char *) {}

// memcmp for blocks that may be empty (and whose pointers may then be null).
bool same(const void *a, const void *b, std::size_t n)
{
    return n == 0 || std::memcmp(a, b, n) == 0;
}

} // namespace

extern "C" int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength)
{
    Script &s = g_script;
    ++s.calls;
    if (s.call == PqEntry) {
        REQUIRE(dService == kServicePq && dLength == kPqChunk);
        const std::size_t n = s.tool_length < dLength ? s.tool_length : dLength;
        if (n != 0)
            std::memcpy(pMsg, s.tool, n);
        std::memcpy(s.answered, pMsg, kPqChunk);
        return s.result;
    }
    REQUIRE(dService == (s.call <= PanelRead ? kServicePanelTool : kServicePq));
    REQUIRE(dLength == 4);
    FakeChunkMem::Chunk *chunk = FakeChunkMem::instance().chunk_of_message(pMsg, dLength);
    s.named_chunk = chunk != nullptr && chunk->live;
    if (!s.named_chunk)
        return s.result;
    s.chunk_seen.assign(chunk->data, chunk->data + chunk->size);
    const std::size_t n = s.tool_length < chunk->size ? s.tool_length : chunk->size;
    if (n != 0)
        std::memcpy(chunk->data, s.tool, n);
    return s.result;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    __android_log_set_logger(quiet);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    return 0;
}

namespace {

void fuzz_pq_entry(const uint8_t *reply, std::size_t reply_length, const uint8_t *record_fill)
{
    auto record = std::make_unique<uint8_t[]>(kPqChunk);
    for (uint32_t i = 0; i < kPqChunk; ++i)
        record[i] = record_fill[i % kHeaderBytes];
    std::vector<uint8_t> before(record.get(), record.get() + kPqChunk);
    g_script.tool = reply;
    g_script.tool_length = reply_length;
    const int result = MID_PQ_Entry(record.get());
    REQUIRE(g_script.calls == 1);
    REQUIRE(result == (g_script.result != 0 ? 1 : 0));
    if (result == 0 && g_script.answered[11] == 0)
        REQUIRE(same(record.get(), g_script.answered, kPqChunk));
    else
        REQUIRE(same(record.get(), before.data(), kPqChunk));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 26)
        return -1;
    FakeChunkMem &dev = FakeChunkMem::instance();
    dev.reset();
    g_script = {};
    g_script.call = static_cast<Call>(data[0] % kCalls);
    const uint8_t failing = data[1];
    g_script.result = static_cast<int32_t>(le32(data + 2));
    uint32_t chunk_size = le32(data + 6);
    if (chunk_size >= kFoldFrom && chunk_size <= FakeChunkMem::kMaxChunk)
        chunk_size %= kFoldFrom;
    const uint8_t *tool = data + 26;
    const std::size_t tool_length = size - 26;

    if (g_script.call == PqEntry) {
        fuzz_pq_entry(tool, tool_length, data + 10);
        return 0;
    }

    if (failing & 1)
        dev.fail_open(ENODEV);
    if (failing & 2)
        dev.set_alloc_result(-1);
    if (failing & 4)
        dev.set_free_result(-1);
    g_script.tool = tool;
    g_script.tool_length = tool_length;

    const bool panel = g_script.call <= PanelRead;
    const bool read = g_script.call == PanelRead || g_script.call == PqRead;
    const uint32_t size_asked = panel ? chunk_size : kPqChunk;
    const uint32_t room = size_asked >= kHeaderBytes ? size_asked - kHeaderBytes : 0;
    // No chunk that large can be had, so no payload can move: the caller's
    // buffers need no room then (and an access to them still shows).
    const uint32_t buffer_room = size_asked <= FakeChunkMem::kMaxChunk ? room : 0;
    const std::size_t length_word = panel ? 2 : 1;

    auto header = std::make_unique<uint32_t[]>(4);
    std::memcpy(header.get(), data + 10, kHeaderBytes);
    const std::vector<uint32_t> header_before(header.get(), header.get() + 4);

    // The caller's payload buffer, exactly as large as the caller owes.
    const uint32_t caller_length = header[length_word];
    const bool within = size_asked >= kHeaderBytes && (read || caller_length <= room);
    std::size_t buffer_size;
    uint32_t reported = 0; // a READ's length word, as the tool leaves it in the chunk
    if (!read) {
        buffer_size = caller_length <= buffer_room
                          ? caller_length
                          : (caller_length < kMaxViolatingWrite ? caller_length : kMaxViolatingWrite);
    } else {
        // The tool's own header where the input reaches that far; the rest
        // is the caller's, which the library put there.
        uint8_t chunk_header[kHeaderBytes];
        std::memcpy(chunk_header, header.get(), kHeaderBytes);
        std::memcpy(chunk_header, tool, tool_length < kHeaderBytes ? tool_length : kHeaderBytes);
        std::memcpy(&reported, chunk_header + 4 * length_word, sizeof reported);
        buffer_size = reported < buffer_room ? reported : buffer_room;
    }
    auto buffer = std::make_unique<uint8_t[]>(buffer_size == 0 ? 1 : buffer_size);
    for (std::size_t i = 0; i < buffer_size; ++i)
        buffer[i] = static_cast<uint8_t>(i * 7 + data[0]);
    const std::vector<uint8_t> buffer_before(buffer.get(), buffer.get() + buffer_size);

    int result;
    switch (g_script.call) {
    case PanelWrite:
        result = MID_DISP_Panel_Tool_WRITE(header.get(), buffer.get(), chunk_size);
        break;
    case PanelRead:
        result = MID_DISP_Panel_Tool_READ(header.get(), buffer.get(), chunk_size);
        break;
    case PqWrite:
        result = MID_DISP_PQ_Tool_WRITE(header.get(), buffer.get());
        break;
    default:
        result = MID_DISP_PQ_Tool_READ(header.get(), buffer.get());
        break;
    }

    // Nothing left behind, whatever happened.
    REQUIRE(result == 0 || result == 1);
    REQUIRE(dev.open_descriptors() == 0);
    REQUIRE(dev.live_chunks() == 0);

    unsigned ioctls = 0, opens = 0, closes = 0;
    for (const FakeChunkMem::Event &e : dev.events()) {
        ioctls += e.kind == FakeChunkMem::Kind::Ioctl;
        opens += e.kind == FakeChunkMem::Kind::Open;
        closes += e.kind == FakeChunkMem::Kind::Close;
    }
    REQUIRE(opens <= 1 && closes <= opens);
    const bool allocated = dev.chunks().size() == 1;
    if (failing & 1) {
        REQUIRE(result == 1);
        REQUIRE(ioctls == 0 && g_script.calls == 0);
    }
    if (failing & 2 || !allocated)
        REQUIRE(g_script.calls == 0);
    if (g_script.calls != 0) {
        REQUIRE(g_script.calls == 1 && g_script.named_chunk);
        REQUIRE(allocated && dev.chunks().front().size == size_asked);
    }
    if (g_script.calls != 0 && (g_script.result < 0 || (failing & 4)))
        REQUIRE(result == 1);
    if (allocated && !(failing & 1))
        REQUIRE(closes == 1);

    // A READ whose exchange failed hands the caller nothing.
    if (read && (g_script.calls == 0 || g_script.result < 0)) {
        REQUIRE(same(header.get(), header_before.data(), kHeaderBytes));
        REQUIRE(same(buffer.get(), buffer_before.data(), buffer_size));
    }
    if (!read)
        REQUIRE(same(header.get(), header_before.data(), kHeaderBytes));

    if (!within || !allocated || (failing & 7) != 0)
        return 0;
    // Within the limits, with every device step succeeding.
    REQUIRE(g_script.calls == 1);
    REQUIRE(g_script.chunk_seen.size() == size_asked);
    REQUIRE(same(g_script.chunk_seen.data(), header_before.data(), kHeaderBytes));
    if (!read) {
        REQUIRE(same(g_script.chunk_seen.data() + kHeaderBytes, buffer.get(), caller_length));
        REQUIRE(result == (g_script.result < 0 ? 1 : 0));
        return 0;
    }
    if (g_script.result < 0)
        return 0;
    if (reported <= room) {
        REQUIRE(result == 0);
        // The tool's header, and its payload from the chunk as the tool left it.
        std::vector<uint8_t> chunk_after(g_script.chunk_seen);
        std::memcpy(chunk_after.data(), tool, tool_length < chunk_after.size() ? tool_length : chunk_after.size());
        REQUIRE(same(header.get(), chunk_after.data(), kHeaderBytes));
        REQUIRE(same(buffer.get(), chunk_after.data() + kHeaderBytes, reported));
    }
    return 0;
}
