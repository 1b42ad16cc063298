// SPDX-License-Identifier: MIT
// What the simulated tool and debug services keep: the panel and PQ tool
// blocks, the PQ entry records and the debug records, one per selector
// (see tool_convention.h for how a message says which and which way).
//
// Safe to call from any thread.  A chunk's bytes lie in memory that its
// client may change at any time, so every word that decides a length is
// read once, and every copy stays within the chunk whatever it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wire/tools.h"

namespace dispmw::sim {

class Blocks {
public:
    // Bounds on what clients can make the daemon keep.
    static constexpr std::size_t kMaxSelectors = 1024;    // per kind of block
    static constexpr uint64_t kMaxKeptBytes = 256u << 20; // all blocks together

    struct Outcome {
        int32_t result = 0; // 0, or a negative errno when refused
        bool read = false;
        bool found = false; // a read found a block under its selector
        uint32_t selector = 0;
        uint32_t length = 0; // payload bytes kept or handed back
        char why[96] = {};   // when result is negative
    };

    // One tool exchange: `chunk` is the whole chunk the message names.
    Outcome tool(const wire::Tool &tool, std::span<uint8_t> chunk);
    // The PQ entry message (832 bytes) and the debug record (16), in place.
    Outcome pq_entry(std::span<uint8_t> message);
    Outcome debug(std::span<uint8_t> message);

    void reset();
    // `dispsim clear-block`: forgets the panel (or PQ) tool block under
    // `selector`; false when there was none.
    bool clear_tool_block(const wire::Tool &tool, uint32_t selector);
    [[nodiscard]] uint64_t kept_bytes() const noexcept { return kept_.load(std::memory_order_relaxed); }
    // A lower bound than kMaxKeptBytes on all blocks together (what a
    // saved state can hold), before any thread writes.
    void set_max_kept_bytes(uint64_t bytes) noexcept { max_kept_ = bytes; }
    [[nodiscard]] uint64_t max_kept_bytes() const noexcept { return max_kept_; }

    // {"panel_tool":[{"selector":1,"header":[1,0,256,0],"length":256}],"pq_tool":[...],
    //  "pq_entry":[{"selector":1,"head":"<its first 32 bytes>"}],"sdbg":[{"selector":1,"record":"..."}]}
    // With `whole`, each block also as "bytes": all of it in hex, header
    // included (a saved state, which load_json() reads back).
    [[nodiscard]] nlohmann::json to_json(bool whole = false) const;
    // Replaces every block with those of `json` (to_json(true)'s shape: each
    // kind's list of {"selector", "bytes"}; the other members are not read).
    // All or nothing: false with the reason, and the blocks as they were.
    bool load_json(const nlohmann::json &json, std::string *error);
    [[nodiscard]] std::string to_text() const;

private:
    struct Store {
        mutable std::mutex mutex;
        std::map<uint32_t, std::vector<uint8_t>> blocks;
    };
    enum Kind : std::size_t { Panel, PqTool, PqEntry, Debug, kKinds };

    // Keeps `head` and `tail` as one block under `selector`; false (nothing
    // kept, *outcome refused) past the bounds.
    bool keep(Store &store, uint32_t selector, std::span<const uint8_t> head, std::span<const uint8_t> tail,
              Outcome *outcome);
    bool keep_locked(Store &store, uint32_t selector, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                     Outcome *outcome); // store.mutex held

    Store stores_[kKinds];
    std::atomic<uint64_t> kept_{0};
    uint64_t max_kept_ = kMaxKeptBytes;
};

} // namespace dispmw::sim
