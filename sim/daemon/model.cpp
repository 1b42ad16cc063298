// SPDX-License-Identifier: MIT
#include "sim/daemon/model.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "common/bounded_json.h"
#include "sim/daemon/values.h"
#include "wire/services.h"

namespace dispmw::sim {

using catalogue::Command;
using catalogue::Field;
using catalogue::Kind;
using catalogue::Show;

namespace {

// The values that answer before anything was set.  Anything not listed is
// 0, a window 1920x1080 at (0,0), a double 1.0.
struct Fallback {
    std::string_view state;
    std::string_view field;
    uint64_t value;
};
constexpr Fallback kFallbacks[] = {
    {"codec_size", "size0", 1920},      {"codec_size", "size1", 1080},
    {"frm_rate", "rate", 60},           {"contrast", "contrast", 0x80},
    {"brightness", "brightness", 0x80}, {"disp_enable", "enable", 1},
    {"src_plane_enable", "enable", 1},  {"src_afd", "afd", 8}, // "as the coded frame"
    {"bg_color", "comp0", 16},          {"bg_color", "comp1", 128},
    {"bg_color", "comp2", 128}, // Y, Cb, Cr: black, as the panel shows a background never set
};

constexpr DispWindow kFullHd{0, 0, 1920, 1080};

// Called as a field is first laid out, and the result is stored with it. The table goes first, so
// a listed field keeps its number whatever its form; the tests on the form follow, and zeros are
// what remains.
Value fallback(std::string_view state, std::string_view field, Show show, uint16_t width)
{
    for (const Fallback &f : kFallbacks)
        if (f.state == state && f.field == field)
            return Value::of_unsigned(show, width, f.value);
    // The width is compared as well as the form, so that a window or double field of some other
    // size falls through to zeros of its own width.
    if (show == Show::Window && width == sizeof(DispWindow))
        return Value::of_window(kFullHd);
    if (show == Show::Double && width == sizeof(double))
        return Value::of_double(1.0);
    return Value{show, width, {}};
}

// Commands that carry no value but switch something: the flag they keep.
struct Flag {
    std::string_view command;
    std::string_view field;
    uint8_t value;
};
// build() adds the field to whatever state the catalogue gives the command, as a one-byte value.
// The record itself has nothing to copy, so the number stored comes from here.
constexpr Flag kFlags[] = {
    {"EnableOsdScaling", "enabled", 1},    {"DisableOsdScaling", "enabled", 0}, {"SetSupFrontPanelLayerON", "on", 1},
    {"SetSupFrontPanelLayerOFF", "on", 0}, {"PQ_Disable", "disabled", 1},
};

// The one command that sets two states: the field of the record and the
// state field it sets.
constexpr std::string_view kBothWindows = "SetSrcWin_and_SetDispWin";
struct Rename {
    std::string_view state;
    std::string_view from;
    std::string_view to;
};
// The record's "src_win" is stored as "win" of state src_win, and its "disp_win" as "win" of
// disp_win, so the two windows land in separate states under the same field name.
constexpr Rename kBothWindowsTargets[] = {{"src_win", "src_win", "win"}, {"disp_win", "disp_win", "win"}};

} // namespace

// The catalogue turned into tables of offsets, so that apply() only has to copy bytes. It is built
// once, shared by the models and not changed afterwards, which is why it is read without the
// mutex.
struct Model::Layout {
    struct StateField {
        std::string_view name;
        Show show;
        uint16_t width;
        // Fields are packed in the order they are first met, with no padding, so a value may be
        // unaligned: reach it with memcpy, not through a cast pointer.
        uint16_t at; // in the entry's bytes
        Value fallback;
    };
    struct State {
        std::string_view name;
        // Tells a state whose commands have no keys from one whose keys have not been read yet; an
        // empty `keys` alone could mean either.
        bool keyed = false; // keys taken from its first command
        std::vector<KeyInfo> keys;
        std::vector<StateField> fields;
        uint16_t bytes = 0;
    };
    struct Copy {
        uint16_t message_at;
        uint16_t width;
        // Index into State::fields and also the bit number in Entry::set, so it must stay below
        // 32.
        uint8_t field;
    };
    struct Constant {
        uint8_t field;
        uint8_t value;
    };
    struct Target {
        uint16_t state = 0;
        std::vector<std::pair<uint16_t, uint16_t>> keys; // offset and width in the message, in the state's order
        // The same table serves both directions: a setter copies from message to entry, a query
        // from entry or default to message. Plan::query decides which.
        std::vector<Copy> copies;                        // values kept, or reply fields answered
        std::vector<Constant> constants;
        // Becomes Entry::set as it stands. A query gets a mask too, but apply() does not use it.
        uint32_t mask = 0; // the fields a setter sets
    };
    struct Plan {
        bool query = false;
        std::vector<Target> targets; // none: nothing to keep
    };

    // A state's index here is also its index in Model::entries_. Targets hold that index and not a
    // pointer, because this vector still grows while the plans are made.
    std::vector<State> states;
    std::vector<Plan> plans; // by index in catalogue::commands()

    Layout() { build(); }

    [[nodiscard]] const State *find(std::string_view name) const
    {
        for (const State &s : states)
            if (s.name == name)
                return &s;
        return nullptr;
    }

    // The command is found by its address, so it must be the catalogue's own element. A copy of
    // one yields nullptr, and apply() then answers Done.
    [[nodiscard]] const Plan *plan(const Command &command) const
    {
        const auto all = catalogue::commands();
        if (&command < all.data() || &command >= all.data() + all.size())
            return nullptr;
        return &plans[static_cast<std::size_t>(&command - all.data())];
    }

    // Packs the keys into one number, 32 bits for each, the first lowest: on a little-endian host
    // keys 3 and 1 give 3 | 1 << 32 = 0x100000003. read() and load_json() must pack in the same
    // way or their lookups miss. The message length is not checked here; apply() has done that.
    static uint64_t key_of(const Target &t, std::span<const uint8_t> message) noexcept
    {
        uint64_t key = 0;
        unsigned shift = 0;
        for (const auto &[at, width] : t.keys) {
            // Zeroed first because a key narrower than four bytes fills only part of it; leftover
            // bytes would make equal keys differ.
            uint32_t v = 0;
            std::memcpy(&v, message.data() + at, width);
            key |= uint64_t{v} << shift;
            shift += 32;
        }
        return key;
    }

private:
    // A catalogue that contradicts itself stops the layout from being built, instead of giving
    // offsets that mix up values later.
    static void check(bool ok, const std::string &what)
    {
        if (!ok)
            throw std::logic_error("driver model: " + what);
    }

    // Finds the state or adds it. Adding may move the vector's storage, so take a State reference
    // only after this call and drop it before the next one.
    uint16_t state_index(std::string_view name)
    {
        for (std::size_t i = 0; i < states.size(); ++i)
            if (states[i].name == name)
                return static_cast<uint16_t>(i);
        states.push_back(State{name, false, {}, {}, 0});
        return static_cast<uint16_t>(states.size() - 1);
    }

    // A setter's value and a query's reply that share a name get the same slot, which is how an
    // answer finds what was set. The first command to name the field fixes its display form and
    // default; later ones must only agree on the width.
    uint8_t field_index(State &s, std::string_view name, Show show, uint16_t width)
    {
        for (std::size_t i = 0; i < s.fields.size(); ++i) {
            if (s.fields[i].name == name) {
                check(s.fields[i].width == width, std::string(s.name) + "." + std::string(name) + ": widths differ");
                return static_cast<uint8_t>(i);
            }
        }
        // Guards two limits at once: the bytes of an Entry and the 32 bits of its set mask. With
        // 28 of the 32 bytes used, a 4-byte field still fits and an 8-byte one is refused.
        check(width <= kMaxValueWidth && s.bytes + width <= kEntryBytes && s.fields.size() < 32,
              std::string(s.name) + ": too many values");
        // The offset is the byte count before this field, so the count may only be advanced
        // afterwards.
        s.fields.push_back(StateField{name, show, width, s.bytes, fallback(s.name, name, show, width)});
        s.bytes = static_cast<uint16_t>(s.bytes + width);
        return static_cast<uint8_t>(s.fields.size() - 1);
    }

    // The first command of a state fixes its keys; later ones must have the same names and widths
    // in the same order, since a key's position decides which half of the packed number it takes.
    void set_keys(State &s, const Command &c)
    {
        std::vector<KeyInfo> keys;
        for (const Field &f : c.fields)
            if (f.kind == Kind::Key)
                keys.push_back(KeyInfo{f.name, f.show, f.width});
        if (!s.keyed) {
            // Two keys of at most 32 bits fill the 64-bit map key; a third would have to be
            // shifted by 64.
            check(keys.size() <= 2, std::string(s.name) + ": more than two keys");
            for (const KeyInfo &k : keys)
                check(k.width <= 4, std::string(s.name) + ": a key wider than 32 bits");
            s.keys = std::move(keys);
            s.keyed = true;
            return;
        }
        check(keys.size() == s.keys.size(), std::string(c.name) + ": keys differ from its state's");
        for (std::size_t i = 0; i < keys.size(); ++i)
            check(keys[i].name == s.keys[i].name && keys[i].width == s.keys[i].width,
                  std::string(c.name) + ": keys differ from its state's");
    }

    // The keys of a state, found in a command's record by name.
    static void key_offsets(const State &s, const Command &c, Target &t)
    {
        // Walks the state's order and not the record's, so records that place their keys
        // differently still pack to the same number. For the command that sets both windows this
        // is the only check of its keys.
        for (const KeyInfo &k : s.keys) {
            const Field *f = c.field(k.name);
            check(f != nullptr && f->kind == Kind::Key && f->width == k.width,
                  std::string(c.name) + ": no key " + std::string(k.name));
            t.keys.emplace_back(f->offset, f->width);
        }
    }

    // Two passes: first the commands that name a state of their own, then the one that sets two.
    // The second pass relies on the keys that the first has fixed.
    void build()
    {
        const auto all = catalogue::commands();
        plans.resize(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Command &c = all[i];
            // The plan stays without targets, which apply() takes as nothing to keep.
            if (c.service != IPC_SVC_DISP || c.state.empty())
                continue;
            Target t;
            t.state = state_index(c.state);
            State &s = states[t.state];
            set_keys(s, c);
            key_offsets(s, c, t);
            for (const Field &f : c.fields) {
                // Keys are left out here because they select the entry and are not stored in it;
                // set_keys() and key_offsets() deal with them.
                if (f.kind != Kind::Value && f.kind != Kind::Reply)
                    continue;
                const uint8_t field = field_index(s, f.name, f.show, f.width);
                t.copies.push_back(Copy{f.offset, f.width, field});
                t.mask |= 1u << field;
            }
            for (const Flag &flag : kFlags) {
                if (flag.command != c.name)
                    continue;
                // Goes through the same lookup by name, so a query with a one-byte reply field of
                // this name in the same state answers the flag.
                const uint8_t field = field_index(s, flag.field, Show::Decimal, 1);
                t.constants.push_back(Constant{field, flag.value});
                t.mask |= 1u << field;
            }
            plans[i].query = c.query();
            plans[i].targets.push_back(std::move(t));
        }

        const Command *both = catalogue::find(kBothWindows);
        check(both != nullptr, "no command " + std::string(kBothWindows));
        // The subtraction needs find() to return an element of the same table that commands()
        // spans.
        Plan &plan = plans[static_cast<std::size_t>(both - all.data())];
        for (const Rename &r : kBothWindowsTargets) {
            Target t;
            t.state = state_index(r.state);
            State &s = states[t.state];
            // state_index() adds a name it does not know, so a missing state shows up here as one
            // without keys read, not as a failed lookup.
            check(s.keyed, std::string(r.state) + ": no setter");
            key_offsets(s, *both, t);
            const Field *f = both->field(r.from);
            check(f != nullptr, std::string(kBothWindows) + ": no field " + std::string(r.from));
            const uint8_t field = field_index(s, r.to, f->show, f->width);
            t.copies.push_back(Copy{f->offset, f->width, field});
            t.mask |= 1u << field;
            plan.targets.push_back(std::move(t));
        }
    }
};

namespace {

const Model::Layout &the_layout()
{
    // Built at the first call, and the language makes concurrent first calls wait for it. If
    // build() throws, the next call tries again.
    static const Model::Layout layout;
    return layout;
}

} // namespace

// layout_ is declared before entries_ and so is set first; the number of maps depends on it.
Model::Model() : layout_(the_layout()), entries_(layout_.states.size()) {}

Model::Outcome Model::apply(const Command &command, std::span<uint8_t> message)
{
    const Layout::Plan *plan = layout_.plan(command);
    // The exact length is what keeps the copies below inside the message, as they use the
    // catalogue's offsets unchecked.
    if (plan == nullptr || plan->targets.empty() || message.size() != command.length)
        return Outcome::Done;

    std::lock_guard lock(mutex_);
    if (plan->query) {
        const Layout::Target &t = plan->targets.front();
        const Layout::State &s = layout_.states[t.state];
        const auto &map = entries_[t.state];
        // find() and not operator[]: a query for keys that were never set must not add an entry,
        // which would escape the count in size_.
        const auto it = map.find(Layout::key_of(t, message));
        const Entry *e = it == map.end() ? nullptr : &it->second;
        // Chosen field by field: an entry made by a command that sets only some of the state's
        // fields still answers defaults for the others.
        for (const Layout::Copy &c : t.copies) {
            const Layout::StateField &f = s.fields[c.field];
            const uint8_t *from =
                e != nullptr && (e->set >> c.field & 1u) ? e->bytes.data() + f.at : f.fallback.bytes.data();
            std::memcpy(message.data() + c.message_at, from, c.width);
        }
        return Outcome::Answered;
    }

    // A setter: every new instance must fit before anything changes.
    std::size_t fresh = 0;
    // Counted over all targets first, so a command that sets two states is kept whole or not at
    // all. With 4095 settings held, two new windows make 4097 and neither is stored. At 4096 a
    // setter for existing keys still passes, because it adds 0.
    for (const Layout::Target &t : plan->targets)
        fresh += entries_[t.state].count(Layout::key_of(t, message)) == 0 ? 1 : 0;
    if (size_ + fresh > kMaxSettings)
        return Outcome::Full;

    bool changed = false;
    for (const Layout::Target &t : plan->targets) {
        const Layout::State &s = layout_.states[t.state];
        // Starts as zeros, so bytes outside the mask are the same each time and the comparison
        // below sees only real differences.
        Entry next;
        // The mask replaces the entry's earlier one and is not merged with it: fields this command
        // does not set count as unset again and answer their defaults.
        next.set = t.mask;
        for (const Layout::Copy &c : t.copies)
            std::memcpy(next.bytes.data() + s.fields[c.field].at, message.data() + c.message_at, c.width);
        for (const Layout::Constant &k : t.constants)
            next.bytes[s.fields[k.field].at] = k.value;
        const auto [it, inserted] = entries_[t.state].try_emplace(Layout::key_of(t, message));
        if (inserted)
            ++size_;
        // A new entry counts as a change even if its values equal the defaults or it has no fields
        // at all, since settings() now lists it.
        if (inserted || it->second.set != next.set || it->second.bytes != next.bytes) {
            it->second = next;
            changed = true;
        }
    }
    // Raised once per command, even when both windows changed. Sending the same values again
    // leaves it alone, so a reader that polls changes() has nothing to redo.
    if (changed)
        changes_.fetch_add(1, std::memory_order_acq_rel);
    return Outcome::Kept;
}

// The keys may come in any order. As the count must match and each of the state's names must be
// found, {mask, mask} for a state with two different keys gives nullopt.
std::optional<std::vector<FieldValue>> Model::read(std::string_view state, std::span<const KeyValue> keys) const
{
    const Layout::State *s = layout_.find(state);
    if (s == nullptr || keys.size() != s->keys.size())
        return std::nullopt;
    uint64_t key = 0;
    for (std::size_t i = 0; i < s->keys.size(); ++i) {
        const auto it =
            std::find_if(keys.begin(), keys.end(), [&](const KeyValue &k) { return k.name == s->keys[i].name; });
        if (it == keys.end())
            return std::nullopt;
        // Cuts the value to what a record could carry: for a one-byte key the mask is (1 << 8) - 1
        // = 0xff, so 0x103 looks up 3. Widths of four and up take the constant.
        const uint64_t width_mask = s->keys[i].width >= 4 ? 0xffffffffu : (uint64_t{1} << (8 * s->keys[i].width)) - 1;
        key |= (it->value & width_mask) << (32 * i);
    }

    std::lock_guard lock(mutex_);
    // The state's position in the layout picks its map.
    const auto &map = entries_[static_cast<std::size_t>(s - layout_.states.data())];
    const auto it = map.find(key);
    std::vector<FieldValue> out;
    for (std::size_t i = 0; i < s->fields.size(); ++i) {
        const Layout::StateField &f = s->fields[i];
        FieldValue v{f.name, f.fallback, false};
        // An unset field keeps the default already in `v`, the same choice apply() makes for a
        // query.
        if (it != map.end() && (it->second.set >> i & 1u)) {
            std::memcpy(v.value.bytes.data(), it->second.bytes.data() + f.at, f.width);
            v.set = true;
        }
        out.push_back(v);
    }
    return out;
}

std::vector<Setting> Model::settings() const
{
    std::vector<Setting> out;
    std::lock_guard lock(mutex_);
    for (std::size_t si = 0; si < layout_.states.size(); ++si) {
        const Layout::State &s = layout_.states[si];
        // The maps have no order of their own, so pointers to the entries are sorted instead of
        // copies. They stay valid because the lock is held until the list is done.
        std::vector<std::pair<uint64_t, const Entry *>> sorted;
        for (const auto &[key, entry] : entries_[si])
            sorted.emplace_back(key, &entry);
        // The second key is the high half and so weighs more: keys (5, 0) come before (0, 1).
        std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[key, entry] : sorted) {
            Setting setting{s.name, {}, {}};
            // Undoes the packing of key_of(): 0x100000003 gives 3 for the first key and 1 for the
            // second.
            for (std::size_t k = 0; k < s.keys.size(); ++k)
                setting.keys.push_back(KeyValue{s.keys[k].name, key >> (32 * k) & 0xffffffffu});
            for (std::size_t i = 0; i < s.fields.size(); ++i) {
                const Layout::StateField &f = s.fields[i];
                FieldValue v{f.name, f.fallback, false};
                if (entry->set >> i & 1u) {
                    std::memcpy(v.value.bytes.data(), entry->bytes.data() + f.at, f.width);
                    v.set = true;
                }
                setting.fields.push_back(v);
            }
            out.push_back(std::move(setting));
        }
    }
    return out;
}

std::size_t Model::size() const
{
    std::lock_guard lock(mutex_);
    return size_;
}

std::vector<std::string_view> Model::states()
{
    std::vector<std::string_view> out;
    for (const Layout::State &s : the_layout().states)
        out.push_back(s.name);
    return out;
}

std::vector<KeyInfo> Model::keys(std::string_view state)
{
    const Layout::State *s = the_layout().find(state);
    // An unknown state gives an empty list, just as a state without keys does; use states() to
    // tell them apart.
    return s == nullptr ? std::vector<KeyInfo>{} : s->keys;
}

std::vector<FieldValue> Model::defaults(std::string_view state)
{
    std::vector<FieldValue> out;
    if (const Layout::State *s = the_layout().find(state))
        for (const Layout::StateField &f : s->fields)
            out.push_back(FieldValue{f.name, f.fallback, false});
    return out;
}

std::vector<std::string_view> Model::commands_of(std::string_view state, bool queries)
{
    const Layout &layout = the_layout();
    const Layout::State *s = layout.find(state);
    std::vector<std::string_view> out;
    const auto all = catalogue::commands();
    for (std::size_t i = 0; s != nullptr && i < all.size(); ++i) {
        const Layout::Plan &plan = layout.plans[i];
        for (const Layout::Target &t : plan.targets)
            if (plan.query == queries && &layout.states[t.state] == s) {
                out.push_back(all[i].name);
                break;
            }
    }
    return out;
}

void Model::reset()
{
    std::lock_guard lock(mutex_);
    // An empty model has nothing to clear, so the change count stays as it is.
    if (size_ == 0)
        return;
    for (auto &map : entries_)
        map.clear();
    size_ = 0;
    changes_.fetch_add(1, std::memory_order_acq_rel);
}

bool Model::load_json(const nlohmann::json &states, std::string *error)
{
    if (!states.is_object()) {
        *error = "\"states\" is not an object";
        return false;
    }
    std::vector<std::unordered_map<uint64_t, Entry>> next(layout_.states.size());
    std::size_t count = 0;
    for (const auto &[name, state] : states.items()) {
        const Layout::State *s = layout_.find(name);
        if (s == nullptr) {
            *error = "unknown state '" + common::quoted_excerpt(name) + "'";
            return false;
        }
        // Bindings by init-capture: clang 14 cannot capture a structured binding.
        const auto where = [&state_name = name](std::size_t i) {
            return state_name + " [" + std::to_string(i) + "]: ";
        };
        const nlohmann::json *set = state.is_object() && state.contains("set") ? &state["set"] : nullptr;
        if (set == nullptr || !set->is_array()) {
            *error = name + ": no \"set\" list";
            return false;
        }
        if (const std::string unknown = common::unknown_member(state, {"keys", "defaults", "set"}); !unknown.empty()) {
            *error = name + ": " + unknown;
            return false;
        }
        auto &map = next[static_cast<std::size_t>(s - layout_.states.data())];
        for (std::size_t i = 0; i < set->size(); ++i) {
            const nlohmann::json &item = (*set)[i];
            const nlohmann::json *keys = item.is_object() && item.contains("keys") ? &item["keys"] : nullptr;
            const nlohmann::json *values = item.is_object() && item.contains("values") ? &item["values"] : nullptr;
            if (keys == nullptr || !keys->is_object() || values == nullptr || !values->is_object()) {
                *error = where(i) + "expected {\"keys\": {...}, \"values\": {...}}";
                return false;
            }
            if (const std::string unknown = common::unknown_member(item, {"keys", "values"}); !unknown.empty()) {
                *error = where(i) + unknown;
                return false;
            }
            if (keys->size() != s->keys.size()) {
                *error = where(i) + "expected " + std::to_string(s->keys.size()) + " keys";
                return false;
            }
            uint64_t key = 0;
            for (std::size_t k = 0; k < s->keys.size(); ++k) {
                const std::string key_name(s->keys[k].name);
                Value v;
                std::string why;
                if (!keys->contains(key_name)) {
                    *error = where(i) + "no key " + key_name;
                    return false;
                }
                if (!value_from_json((*keys)[key_name], s->keys[k].show, s->keys[k].width, &v, &why)) {
                    *error = where(i) + key_name + ": " + why;
                    return false;
                }
                key |= v.as_unsigned() << (32 * k);
            }
            Entry entry;
            for (const auto &[field_name, field_value] : values->items()) {
                const auto f =
                    std::find_if(s->fields.begin(), s->fields.end(),
                                 [&wanted = field_name](const Layout::StateField &sf) { return sf.name == wanted; });
                Value v;
                std::string why;
                if (f == s->fields.end()) {
                    *error = where(i) + "no field " + common::quoted_excerpt(field_name);
                    return false;
                }
                if (!value_from_json(field_value, f->show, f->width, &v, &why)) {
                    *error = where(i) + field_name + ": " + why;
                    return false;
                }
                std::memcpy(entry.bytes.data() + f->at, v.bytes.data(), f->width);
                entry.set |= 1u << static_cast<unsigned>(f - s->fields.begin());
            }
            if (!map.emplace(key, entry).second) {
                *error = where(i) + "the same keys twice";
                return false;
            }
            if (++count > kMaxSettings) {
                *error = "more than " + std::to_string(kMaxSettings) + " settings";
                return false;
            }
        }
    }
    std::lock_guard lock(mutex_);
    entries_ = std::move(next);
    size_ = count;
    changes_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

namespace {

// Gives the bare number back its key's form and width, so that it is written the way the key is
// declared.
Value key_value(const KeyInfo &info, uint64_t v)
{
    return Value::of_unsigned(info.show, info.width, v);
}

} // namespace

// Works on the copy from settings(), which has released the lock by the time the JSON is built.
// The "settings" number is that copy's size, so it agrees with the lists beside it.
nlohmann::json Model::to_json() const
{
    const std::vector<Setting> all = settings();
    nlohmann::json states_json = nlohmann::json::object();
    for (const Layout::State &s : layout_.states) {
        nlohmann::json keys = nlohmann::json::array();
        for (const KeyInfo &k : s.keys)
            keys.push_back(k.name);
        nlohmann::json defaults = nlohmann::json::object();
        for (const Layout::StateField &f : s.fields)
            defaults[std::string(f.name)] = value_json(f.fallback);
        // States with nothing set are written too, with an empty "set" that the loop below fills.
        states_json[std::string(s.name)] = {{"keys", keys}, {"defaults", defaults}, {"set", nlohmann::json::array()}};
    }
    for (const Setting &setting : all) {
        nlohmann::json keys = nlohmann::json::object();
        // Not checked for null: the name was taken from this same layout.
        const Layout::State *s = layout_.find(setting.state);
        for (std::size_t k = 0; k < setting.keys.size(); ++k)
            keys[std::string(setting.keys[k].name)] = value_json(key_value(s->keys[k], setting.keys[k].value));
        nlohmann::json values = nlohmann::json::object();
        // Defaults are left out here, so loading the result again does not turn them into set
        // values.
        for (const FieldValue &f : setting.fields)
            if (f.set)
                values[std::string(f.name)] = value_json(f.value);
        states_json[std::string(setting.state)]["set"].push_back({{"keys", keys}, {"values", values}});
    }
    return {{"changes", changes()}, {"settings", all.size()}, {"states", states_json}};
}

// Only instances that were set get a line, so a fresh model gives an empty string. The order is
// that of settings(), which makes two dumps comparable line by line.
std::string Model::to_text() const
{
    std::string out;
    // ' ' as a char: GCC 12 warns falsely (-Wrestrict, bug 105329) on " " + a temporary string.
    for (const Setting &setting : settings()) {
        const Layout::State *s = layout_.find(setting.state);
        out += setting.state;
        for (std::size_t k = 0; k < setting.keys.size(); ++k)
            out += ' ' + std::string(setting.keys[k].name) + "=" +
                   value_text(key_value(s->keys[k], setting.keys[k].value));
        out += ':';
        for (const FieldValue &f : setting.fields)
            if (f.set)
                out += ' ' + std::string(f.name) + "=" + value_text(f.value);
        out += '\n';
    }
    return out;
}

} // namespace dispmw::sim
