// SPDX-License-Identifier: MIT
// The simulated driver's settings: what the display commands set, kept
// under their keys, and what the queries answer from it.
//
// The model is generic over the command catalogue: a command's `state`
// names the setting, its Key fields select one instance of it (a plane
// mask, a display, an instance), its Value fields are kept, and the query
// of the same state answers its Reply fields from them by name.  A value
// never set answers a default (a 1920x1080 window, 0 for modes and
// formats, which every range-checked query accepts).  A few commands are
// special: SetSrcWin_and_SetDispWin sets both windows; the OSD scaling, the
// front panel layer and the PQ disable commands keep a flag of their own
// ("enabled", "on", "disabled").  Commands without a state (a flip, a dump
// request) change nothing.
//
// One Model is shared by every connection; all its members are safe to
// call from any thread.  Other readers (a compositor) use read(),
// settings() and changes().
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/catalogue.h"
#include "sim/daemon/values.h"

namespace dispmw::sim {

// A key of a setting by its field name: {"mask", 3}.
struct KeyValue {
    std::string_view name;
    uint64_t value = 0;
};

struct KeyInfo {
    std::string_view name;
    catalogue::Show show;
    uint16_t width;
};

// A field of a setting: what was set, or the default.
struct FieldValue {
    std::string_view name;
    Value value;
    bool set = false;
};

// One instance of a setting that a command has set.
struct Setting {
    std::string_view state;
    std::vector<KeyValue> keys; // in the state's key order
    std::vector<FieldValue> fields;
};

class Model {
public:
    // Settings beyond this are refused: a client cycling through keys must
    // not grow the daemon without end.
    static constexpr std::size_t kMaxSettings = 4096;

    enum class Outcome : uint8_t {
        Kept,     // a setter's values are kept
        Answered, // a query's reply fields are filled in
        Done,     // nothing to keep (an action, or not a display command)
        Full,     // a new setting beyond kMaxSettings: refused, nothing changed
    };

    Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    // The driver's side of one display command: `message` is a record of
    // `command` (its full length); a query's reply is written into it.
    Outcome apply(const catalogue::Command &command, std::span<uint8_t> message);

    // Every field of `state` under `keys` (each key of the state named
    // once), as a query would answer it; nullopt for an unknown state or
    // keys that are not the state's.
    [[nodiscard]] std::optional<std::vector<FieldValue>> read(std::string_view state,
                                                              std::span<const KeyValue> keys) const;
    // Every instance set so far, by state in code order, then by key.
    [[nodiscard]] std::vector<Setting> settings() const;
    // How many times a setter changed a value, or reset() cleared any.
    [[nodiscard]] uint64_t changes() const noexcept { return changes_.load(std::memory_order_acquire); }
    [[nodiscard]] std::size_t size() const;

    // The states, their keys and the values that answer before any set.
    [[nodiscard]] static std::vector<std::string_view> states();
    [[nodiscard]] static std::vector<KeyInfo> keys(std::string_view state);
    [[nodiscard]] static std::vector<FieldValue> defaults(std::string_view state);
    // The commands that set `state` (or, with `queries`, read it), in catalogue order.
    [[nodiscard]] static std::vector<std::string_view> commands_of(std::string_view state, bool queries);

    void reset();
    // Replaces every setting with those of `states`, as to_json() gives its
    // "states": each state's "set" list is read (its keys and defaults are
    // not).  All or nothing: false with the reason, and the model as it was.
    bool load_json(const nlohmann::json &states, std::string *error);

    // `dispsim state`: {"changes":N,"settings":N,"states":{"src_win":{"keys":["mask"],
    // "defaults":{"win":[0,0,1920,1080]},"set":[{"keys":{"mask":3},"values":{"win":[...]}}]}}}
    [[nodiscard]] nlohmann::json to_json() const;
    // One line per setting: "src_win mask=0x3: win=(0,0,720,480)".
    [[nodiscard]] std::string to_text() const;

    struct Layout; // the states and each command's plan, from the catalogue

private:
    static constexpr std::size_t kEntryBytes = 32;
    struct Entry {
        std::array<uint8_t, kEntryBytes> bytes{};
        uint32_t set = 0; // one bit per field of the state
    };

    const Layout &layout_;
    mutable std::mutex mutex_;
    std::vector<std::unordered_map<uint64_t, Entry>> entries_; // by state
    std::size_t size_ = 0;
    std::atomic<uint64_t> changes_{0};
};

} // namespace dispmw::sim
