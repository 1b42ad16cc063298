// SPDX-License-Identifier: MIT
#include "sim/daemon/blocks.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/hex.h"
#include "sim/daemon/tool_convention.h"
#include "wire/tools.h"

namespace dispmw::sim {
namespace {

using wire::kToolHeaderSize;
using wire::kToolHeaderWords;

// Keeps one block of bytes per selector for the two tool services, the PQ entry records and the
// debug records, and hands it back when a read names the same selector. tool(), pq_entry() and
// debug() work out direction and selector, then either store the bytes through keep_locked() or
// copy the kept ones over the caller's. Each kind has its own map and mutex, while one atomic
// counter holds the bytes of them together, so code that adds, replaces or drops a block must
// adjust that counter under the store's lock. load_json() reads back what to_json(true) writes.
constexpr std::size_t kPqEntryHead = 32;

// memcpy is used because the offset need not be aligned for a uint32_t. Nothing checks the bounds:
// the caller must know that offset + 4 lies within the bytes.
uint32_t word_at(std::span<const uint8_t> bytes, std::size_t offset)
{
    uint32_t w = 0;
    std::memcpy(&w, bytes.data() + offset, sizeof w);
    return w;
}

std::string hex(std::span<const uint8_t> bytes)
{
    return common::encode_hex(bytes);
}

std::string hex_word(uint32_t w)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", w);
    return text;
}

// Takes the outcome by value and returns it with the error added, so a selector, direction and
// length already filled in still reach the caller. `error` is a positive errno, negated here; a
// reason longer than `why` is cut.
__attribute__((format(printf, 3, 4))) Blocks::Outcome refuse(Blocks::Outcome o, int error, const char *format, ...)
{
    o.result = -error;
    va_list args;
    va_start(args, format);
    std::vsnprintf(o.why, sizeof o.why, format, args);
    va_end(args);
    return o;
}

} // namespace

// For callers that do not hold the lock yet. tool() holds it through the whole exchange and calls
// keep_locked() itself, since locking a std::mutex twice from one thread is undefined.
bool Blocks::keep(Store &store, uint32_t selector, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                  Outcome *outcome)
{
    std::lock_guard lock(store.mutex);
    return keep_locked(store, selector, head, tail, outcome);
}

bool Blocks::keep_locked(Store &store, uint32_t selector, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                         Outcome *outcome)
{
    const auto it = store.blocks.find(selector);
    const uint64_t old_size = it == store.blocks.end() ? 0 : it->second.size();
    const uint64_t new_size = head.size() + tail.size();
    if (it == store.blocks.end() && store.blocks.size() >= kMaxSelectors) {
        *outcome = refuse(*outcome, ENOSPC, "more than %zu selectors kept", kMaxSelectors);
        return false;
    }
    if (kept_.load(std::memory_order_relaxed) - old_size + new_size > max_kept_) {
        *outcome = refuse(*outcome, ENOSPC, "more than %u MiB kept%s", static_cast<unsigned>(max_kept_ >> 20),
                          max_kept_ < kMaxKeptBytes ? " (what a --state file holds)" : "");
        return false;
    }
    std::vector<uint8_t> &block = store.blocks[selector];
    // resize() keeps the capacity: rewriting a block no larger allocates nothing.
    block.resize(static_cast<std::size_t>(new_size)); // bounded by the block limit
    std::memcpy(block.data(), head.data(), head.size());
    if (!tail.empty())
        std::memcpy(block.data() + head.size(), tail.data(), tail.size());
    kept_.fetch_add(new_size - old_size, std::memory_order_relaxed);
    return true;
}

// A read that finds nothing is no error: the result is 0 as for a hit, and `found` tells the two
// apart.
Blocks::Outcome Blocks::tool(const wire::Tool &tool, std::span<uint8_t> chunk)
{
    Outcome o;
    if (chunk.size() < kToolHeaderSize)
        return refuse(o, EMSGSIZE, "chunk of %zu bytes is smaller than the tool header", chunk.size());
    // The header once, out of the client's reach.
    uint32_t header[kToolHeaderWords];
    std::memcpy(header, chunk.data(), sizeof header);
    const uint32_t room = wire::tool_payload_room(static_cast<uint32_t>(chunk.size()));
    o.selector = header[convention::kSelectorWord];
    // Any service but the panel's goes to the PQ store. clear_tool_block() makes the same choice,
    // and the two must agree.
    Store &store = stores_[tool.service == wire::kPanelTool.service ? Panel : PqTool];

    std::lock_guard lock(store.mutex);
    const auto it = store.blocks.find(o.selector);
    o.read = convention::tool_read(header);
    if (!o.read) {
        o.length = header[tool.length_word];
        // The library's READ and WRITE look alike on the wire: a READ made
        // without the flag would arrive as this, and must not wipe the block.
        if (o.length == 0)
            return refuse(o, EINVAL, "an empty write is refused: a read must set header word 3 to 1");
        // This is the bound for subspan() below, which does no checking of its own.
        if (o.length > room)
            return refuse(o, EMSGSIZE, "length %u beyond the chunk's room of %u", o.length, room);
        // The header is stored from the local copy, not from the chunk, so the kept length word
        // equals the payload bytes kept even if the client rewrites the chunk meanwhile. With a
        // 16-byte header and a length of 256 the block takes 272 bytes. A refusal is already in
        // `o`, so the return value is not needed.
        keep_locked(store, o.selector, std::span(reinterpret_cast<const uint8_t *>(header), sizeof header),
                    chunk.subspan(kToolHeaderSize, o.length), &o);
        return o;
    }
    if (it == store.blocks.end()) {
        // Nothing kept: the caller's header, with no payload.
        header[tool.length_word] = 0;
        // Only the header is written. Payload bytes the caller left in the chunk stay there, and
        // the zero length says that none of them count.
        std::memcpy(chunk.data(), header, sizeof header);
        return o;
    }
    const std::vector<uint8_t> &block = it->second;
    o.found = true;
    // Cannot go below zero: a tool block starts with a full header, whether tool() or load_json()
    // put it there.
    o.length = static_cast<uint32_t>(block.size() - kToolHeaderSize);
    // The reader's chunk may be smaller than the writer's was. The read is then refused whole, not
    // cut, and the chunk stays untouched.
    if (o.length > room)
        return refuse(o, EMSGSIZE, "kept block of %u bytes beyond the chunk's room of %u", o.length, room);
    std::memcpy(chunk.data(), block.data(), block.size());
    return o;
}

Blocks::Outcome Blocks::pq_entry(std::span<uint8_t> message)
{
    Outcome o;
    // The exact length keeps the fixed offsets below, and the copy of message.size() bytes out of
    // the kept record, within bounds.
    if (message.size() != wire::kPqEntryLength)
        return refuse(o, EINVAL, "a PQ entry message of %zu bytes", message.size());
    o.selector = word_at(message, convention::kPqEntrySelectorOffset);
    o.read = message[convention::kPqEntryDirectionByte] == 0;
    o.length = wire::kPqEntryLength;
    Store &store = stores_[PqEntry];
    if (!o.read) {
        keep(store, o.selector, message, {}, &o);
        return o;
    }
    std::lock_guard lock(store.mutex);
    const auto it = store.blocks.find(o.selector);
    if (it != store.blocks.end()) {
        o.found = true;
        std::memcpy(message.data(), it->second.data(), message.size());
        // A record kept by a write has a non-zero direction byte; setting 0 again makes the reply
        // carry the direction the caller asked for.
        message[convention::kPqEntryDirectionByte] = 0;
    }
    return o;
}

Blocks::Outcome Blocks::debug(std::span<uint8_t> message)
{
    Outcome o;
    if (message.size() != wire::kSdbgCmdLength)
        return refuse(o, EINVAL, "a debug record of %zu bytes", message.size());
    o.selector = word_at(message, convention::kDebugSelectorOffset);
    // Here the direction is a whole word, and any value but kToolRead counts as a write.
    o.read = word_at(message, convention::kDebugDirectionOffset) == convention::kToolRead;
    o.length = wire::kSdbgCmdLength;
    Store &store = stores_[Debug];
    if (!o.read) {
        keep(store, o.selector, message, {}, &o);
        return o;
    }
    std::lock_guard lock(store.mutex);
    const auto it = store.blocks.find(o.selector);
    if (it != store.blocks.end()) {
        o.found = true;
        std::memcpy(message.data(), it->second.data(), message.size());
    }
    return o;
}

void Blocks::reset()
{
    for (Store &store : stores_) {
        std::lock_guard lock(store.mutex);
        // Subtracts what this store held instead of zeroing the counter: another thread may just
        // have kept a block of another kind, whose bytes must stay counted.
        uint64_t bytes = 0;
        for (const auto &[selector, block] : store.blocks)
            bytes += block.size();
        store.blocks.clear();
        kept_.fetch_sub(bytes, std::memory_order_relaxed);
    }
}

bool Blocks::clear_tool_block(const wire::Tool &tool, uint32_t selector)
{
    Store &store = stores_[tool.service == wire::kPanelTool.service ? Panel : PqTool];
    std::lock_guard lock(store.mutex);
    const auto it = store.blocks.find(selector);
    if (it == store.blocks.end())
        return false;
    kept_.fetch_sub(it->second.size(), std::memory_order_relaxed);
    store.blocks.erase(it);
    return true;
}

namespace {

// Indexed by Kind, so the order must follow the enum.
constexpr const char *kKindNames[] = {"panel_tool", "pq_tool", "pq_entry", "sdbg"};

bool unhex(std::string_view text, std::vector<uint8_t> *out)
{
    if (text.size() % 2 != 0)
        return false;
    out->resize(text.size() / 2);
    return common::decode_hex(text, out->data()) == std::string_view::npos;
}

} // namespace

bool Blocks::load_json(const nlohmann::json &json, std::string *error)
{
    if (!json.is_object()) {
        *error = "\"blocks\" is not an object";
        return false;
    }
    const uint32_t length_words[2] = {wire::kPanelTool.length_word, wire::kPqTool.length_word};
    std::map<uint32_t, std::vector<uint8_t>> next[kKinds];
    uint64_t bytes = 0;
    if (const std::string unknown =
            common::unknown_member(json, {kKindNames[0], kKindNames[1], kKindNames[2], kKindNames[3]});
        !unknown.empty()) {
        *error = unknown;
        return false;
    }
    for (std::size_t k = 0; k < kKinds; ++k) {
        const std::string kind = kKindNames[k];
        if (!json.contains(kind))
            continue;
        const nlohmann::json &list = json[kind];
        if (!list.is_array()) {
            *error = kind + " is not a list";
            return false;
        }
        if (list.size() > kMaxSelectors) {
            *error = kind + ": more than " + std::to_string(kMaxSelectors) + " selectors";
            return false;
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            const nlohmann::json &item = list[i];
            const std::string where = kind + " [" + std::to_string(i) + "]: ";
            if (!item.is_object() || !item.contains("selector") || !item["selector"].is_number_unsigned() ||
                item["selector"].get<uint64_t>() > UINT32_MAX || !item.contains("bytes") ||
                !item["bytes"].is_string()) {
                *error = where + "expected {\"selector\": N, \"bytes\": \"HEX\"}";
                return false;
            }
            if (const std::string unknown =
                    common::unknown_member(item, {"selector", "bytes", "header", "length", "head", "record"});
                !unknown.empty()) {
                *error = where + unknown;
                return false;
            }
            const auto selector = static_cast<uint32_t>(item["selector"].get<uint64_t>());
            std::vector<uint8_t> block;
            if (!unhex(item["bytes"].get<std::string>(), &block)) {
                *error = where + "bytes: not hex digits";
                return false;
            }
            // Only what a client could have left: the selector in word 0,
            // the length word saying how long the block is.
            const std::size_t want = k == PqEntry ? wire::kPqEntryLength : k == Debug ? wire::kSdbgCmdLength : 0;
            if (want != 0 ? block.size() != want : block.size() < kToolHeaderSize) {
                *error = where + std::to_string(block.size()) + " bytes is no " + kind + " block";
                return false;
            }
            if (word_at(block, 0) != selector) {
                *error = where + "word 0 is not the selector";
                return false;
            }
            if (want == 0 && word_at(block, length_words[k] * sizeof(uint32_t)) != block.size() - kToolHeaderSize) {
                *error = where + "the length word is not the payload's length";
                return false;
            }
            bytes += block.size();
            if (bytes > max_kept_) {
                *error = "more than " + std::to_string(max_kept_ >> 20) + " MiB of blocks";
                return false;
            }
            if (!next[k].emplace(selector, std::move(block)).second) {
                *error = where + "selector " + std::to_string(selector) + " twice";
                return false;
            }
        }
    }
    for (std::size_t k = 0; k < kKinds; ++k) {
        std::lock_guard lock(stores_[k].mutex);
        uint64_t added = 0;
        uint64_t gone = 0;
        for (const auto &[selector, block] : next[k])
            added += block.size();
        for (const auto &[selector, block] : stores_[k].blocks)
            gone += block.size();
        stores_[k].blocks = std::move(next[k]);
        kept_.fetch_add(added - gone, std::memory_order_relaxed);
    }
    return true;
}

nlohmann::json Blocks::to_json(bool whole) const
{
    nlohmann::json out = nlohmann::json::object();
    const char *const names[kKinds] = {"panel_tool", "pq_tool", "pq_entry", "sdbg"};
    const uint32_t length_words[2] = {wire::kPanelTool.length_word, wire::kPqTool.length_word};
    for (std::size_t k = 0; k < kKinds; ++k) {
        nlohmann::json list = nlohmann::json::array();
        std::lock_guard lock(stores_[k].mutex);
        for (const auto &[selector, block] : stores_[k].blocks) {
            nlohmann::json item = {{"selector", selector}};
            if (k == Panel || k == PqTool) {
                nlohmann::json header = nlohmann::json::array();
                for (uint32_t w = 0; w < kToolHeaderWords; ++w)
                    header.push_back(word_at(block, w * sizeof(uint32_t)));
                item["header"] = header;
                item["length"] = word_at(block, length_words[k] * sizeof(uint32_t));
            } else if (k == PqEntry) {
                // The head of the record: all of them in full would not fit a frame.
                item["head"] = hex(std::span(block).first(kPqEntryHead));
            } else {
                item["record"] = hex(block);
            }
            if (whole)
                item["bytes"] = hex(block);
            list.push_back(std::move(item));
        }
        out[names[k]] = std::move(list);
    }
    return out;
}

std::string Blocks::to_text() const
{
    std::string out;
    const char *const names[kKinds] = {"panel_tool", "pq_tool", "pq_entry", "sdbg"};
    const uint32_t length_words[2] = {wire::kPanelTool.length_word, wire::kPqTool.length_word};
    for (std::size_t k = 0; k < kKinds; ++k) {
        std::lock_guard lock(stores_[k].mutex);
        for (const auto &[selector, block] : stores_[k].blocks) {
            out += std::string(names[k]) + " sel=" + hex_word(selector) + ":";
            if (k == Panel || k == PqTool) {
                out += " header=";
                for (uint32_t w = 0; w < kToolHeaderWords; ++w) {
                    // Two appends: GCC 12 warns falsely (-Wrestrict, bug 105329) on "," + a temporary string.
                    out += w == 0 ? "" : ",";
                    out += hex_word(word_at(block, w * sizeof(uint32_t)));
                }
                out += " length=" + std::to_string(word_at(block, length_words[k] * sizeof(uint32_t)));
            } else if (k == PqEntry) {
                // Shows 16 bytes of the record, half of what the JSON form gives; the dots mark
                // the cut.
                out += " bytes=" + hex(std::span(block).first(16)) + "..";
            } else {
                out += " record=" + hex(block);
            }
            out += '\n';
        }
    }
    return out;
}

} // namespace dispmw::sim
