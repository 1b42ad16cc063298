// SPDX-License-Identifier: MIT
// What the tool and debug services keep, by the simulator's header
// convention, and the carve-out's chunks.
#include "sim/daemon/blocks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/daemon/chunks.h"
#include "sim/daemon/model.h"
#include "sim/daemon/state_file.h"
#include "sim/daemon/tool_convention.h"
#include "sim/daemon/values.h"
#include "wire/tools.h"

namespace dispmw::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using wire::kToolHeaderSize;

struct Header {
    uint32_t words[4];
};

// A chunk of `size` bytes holding a header and a payload of `payload` bytes.
Bytes chunk_with(std::size_t size, Header h, std::size_t payload = 0, uint8_t seed = 0)
{
    Bytes chunk(size, 0xee);
    std::memcpy(chunk.data(), h.words, sizeof h.words);
    for (std::size_t i = 0; i < payload; ++i)
        chunk[kToolHeaderSize + i] = static_cast<uint8_t>(seed + 31 * i);
    return chunk;
}

Header header_of(const Bytes &chunk)
{
    Header h;
    std::memcpy(h.words, chunk.data(), sizeof h.words);
    return h;
}

constexpr uint32_t kRead = convention::kToolRead;

// For each tool: what a WRITE hands over, a READ of the same selector gets
// back whole, in a chunk of another size; the selectors and the two tools
// are kept apart.  (An empty WRITE is refused: AnEmptyWriteIsRefused...)
TEST(Blocks, ToolsKeepWhatIsWrittenForTheirRead)
{
    struct Case {
        const char *name;
        wire::Tool tool;
        uint32_t chunk;
        uint32_t length;
    } cases[] = {
        {"panel, one byte", wire::kPanelTool, 17, 1}, {"panel, 1 MiB", wire::kPanelTool, (1u << 20) + 16, 1u << 20},
        {"panel, odd", wire::kPanelTool, 4096, 999},  {"PQ, full", wire::kPqTool, 832, 816},
        {"PQ, some", wire::kPqTool, 832, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Blocks blocks;
        Header h{{0x10, 0x11, 0x12, 0}};
        h.words[c.tool.length_word] = c.length;
        Bytes written = chunk_with(c.chunk, h, c.length, 0x5);
        const Blocks::Outcome w = blocks.tool(c.tool, written);
        ASSERT_EQ(w.result, 0) << w.why;
        EXPECT_FALSE(w.read);
        EXPECT_EQ(w.length, c.length);

        Header ask{{0x10, 0, 0, kRead}};
        Bytes read = chunk_with(c.chunk + 64, ask);
        const Blocks::Outcome r = blocks.tool(c.tool, read);
        ASSERT_EQ(r.result, 0) << r.why;
        EXPECT_TRUE(r.read && r.found);
        EXPECT_EQ(r.length, c.length);
        EXPECT_TRUE(std::equal(written.begin(), written.begin() + kToolHeaderSize + c.length, read.begin()));
        EXPECT_EQ(read[kToolHeaderSize + c.length], 0xee) << "wrote past the payload";

        // Another selector, and the other tool, have nothing.
        Header other{{0x11, 0, 0, kRead}};
        Bytes none = chunk_with(832, other);
        const Blocks::Outcome n = blocks.tool(c.tool, none);
        EXPECT_EQ(n.result, 0);
        EXPECT_FALSE(n.found);
        const wire::Tool &second = c.tool.service == wire::kPanelTool.service ? wire::kPqTool : wire::kPanelTool;
        Bytes elsewhere = chunk_with(832, ask);
        EXPECT_FALSE(blocks.tool(second, elsewhere).found);
    }
}

// A READ of a selector never written gets its own header with the length
// word 0, and nothing behind it.
TEST(Blocks, ReadOfNothingKeptIsEmpty)
{
    Blocks blocks;
    Header ask{{7, 500, 600, kRead}};
    Bytes chunk = chunk_with(832, ask);
    const Blocks::Outcome o = blocks.tool(wire::kPanelTool, chunk);
    EXPECT_EQ(o.result, 0);
    const Header back = header_of(chunk);
    EXPECT_EQ(back.words[0], 7u);
    EXPECT_EQ(back.words[1], 500u);
    EXPECT_EQ(back.words[2], 0u);
    EXPECT_EQ(back.words[3], kRead);
    EXPECT_EQ(chunk[kToolHeaderSize], 0xee);
}

// Only the read flag asks for a block; a header without it and with length
// 0 is what a READ made without the flag looks like, so it is refused and
// the kept block stays.  dispsim clear-block forgets one on purpose.
TEST(Blocks, AnEmptyWriteIsRefusedAndKeepsTheBlock)
{
    for (const wire::Tool &tool : {wire::kPanelTool, wire::kPqTool}) {
        SCOPED_TRACE(tool.service);
        Blocks blocks;
        Header h{{4, 0x51, 0x52, 0x53}};
        h.words[tool.length_word] = 300;
        Bytes written = chunk_with(832, h, 300, 0x9);
        ASSERT_EQ(blocks.tool(tool, written).result, 0);
        const uint64_t kept = blocks.kept_bytes();

        Header empty{{4, 0x61, 0x62, 0}};
        empty.words[tool.length_word] = 0;
        Bytes fresh = chunk_with(832, empty);
        const Blocks::Outcome refused = blocks.tool(tool, fresh);
        EXPECT_FALSE(refused.read);
        EXPECT_EQ(refused.result, -EINVAL);
        EXPECT_STREQ(refused.why, "an empty write is refused: a read must set header word 3 to 1");
        EXPECT_EQ(blocks.kept_bytes(), kept);

        Header ask{{4, 0, 0, kRead}};
        Bytes back = chunk_with(832, ask);
        const Blocks::Outcome o = blocks.tool(tool, back);
        EXPECT_TRUE(o.read && o.found);
        EXPECT_EQ(o.length, 300u);
        EXPECT_EQ(std::memcmp(back.data(), written.data(), kToolHeaderSize + 300), 0) << "the kept block changed";

        // Cleared on purpose: gone, only this tool's, and the bytes given back.
        EXPECT_FALSE(blocks.clear_tool_block(tool, 5));
        const wire::Tool &other = tool.service == wire::kPanelTool.service ? wire::kPqTool : wire::kPanelTool;
        EXPECT_FALSE(blocks.clear_tool_block(other, 4));
        EXPECT_TRUE(blocks.clear_tool_block(tool, 4));
        EXPECT_EQ(blocks.kept_bytes(), 0u);
        Bytes after = chunk_with(832, ask);
        EXPECT_FALSE(blocks.tool(tool, after).found);
    }
}

// Every kind of block saved whole reads back the same; a bad save is
// refused whole and leaves the blocks as they were.
TEST(Blocks, LoadWhatTheirJsonSaved)
{
    Blocks blocks;
    Header panel{{7, 0, 40, 0}};
    Bytes a = chunk_with(832, panel, 40, 3);
    ASSERT_EQ(blocks.tool(wire::kPanelTool, a).result, 0);
    Header pq{{9, 24, 0, 0}};
    Bytes b = chunk_with(832, pq, 24, 5);
    ASSERT_EQ(blocks.tool(wire::kPqTool, b).result, 0);
    Bytes entry(wire::kPqEntryLength, 0x44);
    std::memcpy(entry.data(), "\x0b\0\0\0", 4);
    entry[wire::kPqEntryReadCaseByte] = 1;
    ASSERT_EQ(blocks.pq_entry(entry).result, 0);
    Bytes record(wire::kSdbgCmdLength, 0x21);
    std::memcpy(record.data(), "\x0c\0\0\0", 4);
    ASSERT_EQ(blocks.debug(record).result, 0);

    const nlohmann::json saved = blocks.to_json(true);
    Blocks back;
    std::string error;
    ASSERT_TRUE(back.load_json(saved, &error)) << error;
    EXPECT_EQ(back.to_json(true), saved);
    EXPECT_EQ(back.kept_bytes(), blocks.kept_bytes());
    Header ask{{7, 0, 0, kRead}};
    Bytes read = chunk_with(832, ask);
    ASSERT_TRUE(back.tool(wire::kPanelTool, read).found);
    EXPECT_EQ(std::memcmp(read.data(), a.data(), kToolHeaderSize + 40), 0);

    struct Case {
        const char *name;
        const char *json;
        const char *error;
    };
    const Case cases[] = {
        {"not hex", R"({"panel_tool": [{"selector": 7, "bytes": "zz"}]})", "panel_tool [0]: bytes: not hex digits"},
        {"shorter than a header", R"({"pq_tool": [{"selector": 7, "bytes": "07000000"}]})",
         "pq_tool [0]: 4 bytes is no pq_tool block"},
        {"selector not in word 0", R"({"panel_tool": [{"selector": 8, "bytes": "07000000000000000000000000000000"}]})",
         "panel_tool [0]: word 0 is not the selector"},
        {"length word beyond the bytes",
         R"({"panel_tool": [{"selector": 7, "bytes": "07000000000000000400000000000000"}]})",
         "panel_tool [0]: the length word is not the payload's length"},
        {"a debug record of 4 bytes", R"({"sdbg": [{"selector": 7, "bytes": "07000000"}]})",
         "sdbg [0]: 4 bytes is no sdbg block"},
        {"no selector", R"({"sdbg": [{"bytes": "07000000"}]})",
         "sdbg [0]: expected {\"selector\": N, \"bytes\": \"HEX\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(back.load_json(nlohmann::json::parse(c.json), &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(back.to_json(true), saved);
    }
}

// Lengths that the chunk cannot hold are refused and change nothing.
TEST(Blocks, LengthsBeyondTheChunkAreRefused)
{
    Blocks blocks;
    Header h{{1, 0, 817, 0}};
    Bytes too_long = chunk_with(832, h);
    Blocks::Outcome o = blocks.tool(wire::kPanelTool, too_long);
    EXPECT_EQ(o.result, -EMSGSIZE);
    EXPECT_NE(std::string(o.why).find("817"), std::string::npos) << o.why;
    Header ask{{1, 0, 0, kRead}};
    Bytes read = chunk_with(832, ask);
    EXPECT_FALSE(blocks.tool(wire::kPanelTool, read).found);

    Bytes tiny(15, 0);
    EXPECT_EQ(blocks.tool(wire::kPanelTool, tiny).result, -EMSGSIZE);

    // Kept, then asked for in a chunk too small: refused, the chunk untouched.
    h.words[2] = 600;
    Bytes fits = chunk_with(832, h, 600);
    ASSERT_EQ(blocks.tool(wire::kPanelTool, fits).result, 0);
    Bytes small = chunk_with(256, ask);
    const Bytes before = small;
    o = blocks.tool(wire::kPanelTool, small);
    EXPECT_EQ(o.result, -EMSGSIZE);
    EXPECT_EQ(small, before);
}

// The PQ entry: byte 11 non-zero hands a record over, zero asks for the
// record of the selector in bytes 0 to 3, which comes back with byte 11 zero.
TEST(Blocks, PqEntryAnswersItsReadCase)
{
    Blocks blocks;
    Bytes written(wire::kPqEntryLength);
    for (std::size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<uint8_t>(i * 3);
    const uint32_t selector = 42;
    std::memcpy(written.data(), &selector, 4);
    written[11] = 1;
    const Bytes sent = written;
    Blocks::Outcome o = blocks.pq_entry(written);
    EXPECT_EQ(o.result, 0);
    EXPECT_FALSE(o.read);
    EXPECT_EQ(written, sent) << "a write is answered with the record as it came";

    Bytes ask(wire::kPqEntryLength, 0);
    std::memcpy(ask.data(), &selector, 4);
    o = blocks.pq_entry(ask);
    EXPECT_TRUE(o.read && o.found);
    Bytes expected = sent;
    expected[11] = 0;
    EXPECT_EQ(ask, expected);

    Bytes unknown(wire::kPqEntryLength, 0);
    unknown[0] = 43;
    unknown[500] = 9;
    const Bytes unknown_sent = unknown;
    o = blocks.pq_entry(unknown);
    EXPECT_TRUE(o.read);
    EXPECT_FALSE(o.found);
    EXPECT_EQ(unknown, unknown_sent);
}

TEST(Blocks, DebugRecordsUseWordThreeAsTheTools)
{
    Blocks blocks;
    uint32_t record[4] = {5, 0xaa, 0xbb, 0};
    Bytes w(16);
    std::memcpy(w.data(), record, 16);
    EXPECT_EQ(blocks.debug(w).result, 0);
    uint32_t ask[4] = {5, 0, 0, kRead};
    Bytes r(16);
    std::memcpy(r.data(), ask, 16);
    const Blocks::Outcome o = blocks.debug(r);
    EXPECT_TRUE(o.read && o.found);
    uint32_t back[4];
    std::memcpy(back, r.data(), 16);
    EXPECT_EQ(back[1], 0xaau);
    EXPECT_EQ(back[2], 0xbbu);
    EXPECT_EQ(back[3], 0u);
}

TEST(Blocks, BoundsAndReset)
{
    Blocks blocks;
    Bytes record(16, 0);
    for (uint32_t s = 0; s < Blocks::kMaxSelectors; ++s) {
        std::memcpy(record.data(), &s, 4);
        ASSERT_EQ(blocks.debug(record).result, 0);
    }
    const uint32_t one_more = Blocks::kMaxSelectors;
    std::memcpy(record.data(), &one_more, 4);
    EXPECT_EQ(blocks.debug(record).result, -ENOSPC);
    const uint32_t again = 3; // a selector already kept takes a new record
    std::memcpy(record.data(), &again, 4);
    EXPECT_EQ(blocks.debug(record).result, 0);
    EXPECT_EQ(blocks.kept_bytes(), 16u * Blocks::kMaxSelectors);

    blocks.reset();
    EXPECT_EQ(blocks.kept_bytes(), 0u);
    uint32_t ask[4] = {3, 0, 0, kRead};
    std::memcpy(record.data(), ask, 16);
    EXPECT_FALSE(blocks.debug(record).found);
}

// What a daemon with a --state keeps, it can save: blocks up to the bound
// for saving and a model at its own bound make a state file within its
// bound, which reads back; the write past the bound is refused with
// -ENOSPC and says why.
TEST(Blocks, WithAStateWhatIsKeptFitsTheStateFile)
{
    Blocks blocks;
    blocks.set_max_kept_bytes(kMaxSavedBlockBytes);
    constexpr uint32_t kCount = 7;
    const uint32_t length = static_cast<uint32_t>(kMaxSavedBlockBytes / kCount) - kToolHeaderSize;
    for (uint32_t selector = 1; selector <= kCount + 1; ++selector) {
        Header h{{selector, 0, 0, 0}};
        h.words[wire::kPanelTool.length_word] = length;
        Bytes chunk = chunk_with(kToolHeaderSize + length, h, length, static_cast<uint8_t>(selector));
        const Blocks::Outcome o = blocks.tool(wire::kPanelTool, chunk);
        if (selector <= kCount) {
            ASSERT_EQ(o.result, 0) << o.why;
        } else {
            EXPECT_EQ(o.result, -ENOSPC);
            EXPECT_STREQ(o.why, "more than 28 MiB kept (what a --state file holds)");
        }
    }
    EXPECT_EQ(blocks.kept_bytes(), kMaxSavedBlockBytes);

    // The model at its bound, every state's fields set, keys counting up.
    nlohmann::json states = nlohmann::json::object();
    std::size_t settings = 0;
    for (const std::string_view state : Model::states()) {
        const std::vector<KeyInfo> keys = Model::keys(state);
        nlohmann::json values = nlohmann::json::object();
        for (const FieldValue &f : Model::defaults(state))
            values[std::string(f.name)] = value_json(f.value);
        nlohmann::json &set = states[std::string(state)]["set"] = nlohmann::json::array();
        const uint64_t distinct = keys.empty() ? 1 : keys.back().width == 1 ? 256 : 65536;
        for (uint64_t k = 0; k < distinct && settings < Model::kMaxSettings; ++k, ++settings) {
            nlohmann::json key_values = nlohmann::json::object();
            for (std::size_t i = 0; i < keys.size(); ++i)
                key_values[std::string(keys[i].name)] = value_json(Value::of_unsigned(keys[i].show, keys[i].width, k));
            set.push_back({{"keys", key_values}, {"values", values}});
        }
    }
    ASSERT_EQ(settings, Model::kMaxSettings);
    Model model;
    std::string why;
    ASSERT_TRUE(model.load_json(states, &why)) << why;

    const std::string text = state_text(model, blocks);
    EXPECT_LE(text.size(), kMaxStateFile);
    std::printf("a state at the bounds: %zu bytes\n", text.size());
    Model again;
    Blocks again_blocks;
    again_blocks.set_max_kept_bytes(kMaxSavedBlockBytes);
    EXPECT_TRUE(load_state_text(text, again, again_blocks, &why)) << why;
    EXPECT_EQ(again.size(), Model::kMaxSettings);
    EXPECT_EQ(again_blocks.kept_bytes(), kMaxSavedBlockBytes);
}

// ---------------------------------------------------------------------------
// The carve-out

std::unique_ptr<ChunkPool> pool_of(uint64_t size)
{
    std::string error;
    auto pool = ChunkPool::create(size, &error);
    EXPECT_NE(pool, nullptr) << error;
    return pool;
}

TEST(ChunkPool, ChunksAreAlignedDistinctAndWithin)
{
    auto pool = pool_of(64 * 1024);
    std::set<uint32_t> refs;
    std::vector<ChunkGrant> grants;
    for (uint32_t size : {1u, 16u, 63u, 64u, 65u, 832u, 1000u}) {
        ChunkGrant g;
        ASSERT_EQ(pool->allocate(size, 100, 1, &g), 0);
        EXPECT_NE(g.ref, 0u);
        EXPECT_EQ(g.size, size);
        EXPECT_EQ(g.offset % ChunkPool::kAlign, 0u);
        EXPECT_LE(g.offset + g.size, pool->size());
        for (const ChunkGrant &other : grants)
            EXPECT_TRUE(g.offset >= other.offset + other.size || other.offset >= g.offset + g.size) << "overlap";
        refs.insert(g.ref);
        grants.push_back(g);
    }
    EXPECT_EQ(refs.size(), grants.size());
    std::span<uint8_t> bytes;
    ASSERT_EQ(pool->find(grants[5].ref, 100, &bytes), ChunkPool::Access::Held);
    EXPECT_EQ(bytes.size(), 832u);
}

// First fit reuses the freed range; frees coalesce, so the whole carve-out
// is one range again; past its end the allocation fails as the device does.
TEST(ChunkPool, FirstFitCoalescingAndExhaustion)
{
    auto pool = pool_of(64 * 1024);
    ChunkGrant a, b, c;
    ASSERT_EQ(pool->allocate(1024, 1, 1, &a), 0);
    ASSERT_EQ(pool->allocate(1024, 1, 1, &b), 0);
    ASSERT_EQ(pool->allocate(1024, 1, 1, &c), 0);
    ASSERT_EQ(pool->release(b.ref, 1), 0);
    ChunkGrant d;
    ASSERT_EQ(pool->allocate(512, 1, 1, &d), 0);
    EXPECT_EQ(d.offset, b.offset);
    EXPECT_NE(d.ref, b.ref) << "a reference is not reused at once";

    ChunkGrant whole;
    EXPECT_EQ(pool->allocate(64 * 1024, 1, 1, &whole), -ENOMEM);
    for (const ChunkGrant &g : {a, c, d})
        ASSERT_EQ(pool->release(g.ref, 1), 0);
    EXPECT_EQ(pool->allocate(64 * 1024, 1, 1, &whole), 0);
    EXPECT_EQ(whole.offset, 0u);
    ChunkGrant more;
    EXPECT_EQ(pool->allocate(1, 1, 1, &more), -ENOMEM);
    EXPECT_EQ(pool->allocate(0, 1, 1, &more), -EINVAL);
}

TEST(ChunkPool, ChunksBelongToTheirProcessAndConnection)
{
    auto pool = pool_of(64 * 1024);
    ChunkGrant mine, also_mine, theirs;
    ASSERT_EQ(pool->allocate(100, 10, 1, &mine), 0);
    ASSERT_EQ(pool->allocate(100, 10, 2, &also_mine), 0); // the same process, another connection
    ASSERT_EQ(pool->allocate(100, 20, 3, &theirs), 0);
    std::span<uint8_t> bytes;
    EXPECT_EQ(pool->find(mine.ref, 10, &bytes), ChunkPool::Access::Held);
    EXPECT_EQ(pool->find(mine.ref, 20, &bytes), ChunkPool::Access::NotHeld);
    EXPECT_EQ(pool->find(0x7777, 10, &bytes), ChunkPool::Access::Unknown);
    EXPECT_EQ(pool->release(theirs.ref, 10), -EACCES);
    EXPECT_EQ(pool->release(0x7777, 10), -ENOENT);

    EXPECT_EQ(pool->release_connection(1), 1u);
    EXPECT_EQ(pool->find(mine.ref, 10, &bytes), ChunkPool::Access::Unknown);
    EXPECT_EQ(pool->find(also_mine.ref, 10, &bytes), ChunkPool::Access::Held);
    EXPECT_EQ(pool->usage().chunks, 2u);
}

// A client holds the carve-out's descriptor: it must not be able to shrink
// the memory under the daemon.
TEST(ChunkPool, TheCarveOutIsSealed)
{
    auto pool = pool_of(64 * 1024);
    EXPECT_NE(ftruncate(pool->fd(), 0), 0);
    EXPECT_EQ(errno, EPERM);
    std::string error;
    EXPECT_EQ(ChunkPool::create(ChunkPool::kMaxSize + 1, &error), nullptr);
    EXPECT_NE(error.find("carve-out"), std::string::npos);
}

} // namespace
} // namespace dispmw::sim
