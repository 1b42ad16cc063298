// SPDX-License-Identifier: MIT
// The driver model: every setter and its query against each other, the
// defaults a query answers before any set, the special commands, reset,
// the change counter and the bound on settings.
#include "sim/daemon/model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "wire/codes.h"
#include "wire/scaling.h"
#include "wire/services.h"
#include "wire/windows.h"

namespace dispmw::sim {
namespace {

using catalogue::Command;
using catalogue::Field;
using catalogue::Kind;
using Bytes = std::vector<uint8_t>;

// Drives the model with raw byte records, as a caller of the driver would. The helpers build and
// read these records from the catalogue's field tables, so the broad tests loop over the commands
// there and need no list of their own. apply stores a setter's values under its keys or writes a
// query's answer into the same record; read, settings and the dumps then show the stored state
// from the other side. Tests that need exact values fill a wire struct and copy it into the bytes
// instead. Models are local to a test, so no settings carry over.
const Command &command(std::string_view name)
{
    const Command *c = catalogue::find(name);
    EXPECT_NE(c, nullptr) << name;
    return *c;
}

// A record of the command: its code, every key field filled from `key_seed`,
// every value field from `value_seed`, the rest zero.
Bytes record(const Command &c, uint8_t key_seed, uint8_t value_seed = 0)
{
    // Reply fields stay zero, so whatever they hold after a query was written by the model.
    Bytes b(c.length, 0);
    std::memcpy(b.data(), &c.code, sizeof c.code);
    uint8_t n = 0;
    for (const Field &f : c.fields) {
        // Counted before the skip, so the number is the field's place among fields of every kind.
        // The same key can stand at another place in a second command and then gets other bytes,
        // which is why copy_keys exists.
        ++n;
        if (f.kind != Kind::Key && f.kind != Kind::Value)
            continue;
        const uint8_t seed = f.kind == Kind::Key ? key_seed : value_seed;
        // With seed 0x40 the second field starts at 0x40 + 14 = 0x4e and counts up by one per
        // byte. Neighbouring fields start 7 apart, so a mixed-up field or a shifted offset shows.
        // Sums past 255 wrap.
        for (uint16_t i = 0; i < f.width; ++i)
            b[f.offset + i] = static_cast<uint8_t>(seed + 7 * n + i);
    }
    return b;
}

// The message must reach at least to the end of the field, offset plus width.
Bytes field_bytes(const Field &f, const Bytes &message)
{
    return Bytes(message.begin() + f.offset, message.begin() + f.offset + f.width);
}

// Only the first width bytes belong to the value; the rest of the array is left out of
// comparisons.
Bytes value_bytes(const Value &v)
{
    return Bytes(v.bytes.begin(), v.bytes.begin() + v.width);
}

// Copies the key fields of one record into another of the same state.
void copy_keys(const Command &from, const Bytes &source, const Command &to, Bytes *target)
{
    // Walks the target's keys and finds each by name in the source, because the two commands may
    // keep it at different offsets. The target's width is what gets copied. A missing key ends
    // only this helper, not the test that called it, as ASSERT_NE just returns from the function
    // it stands in.
    for (const Field &f : to.fields) {
        if (f.kind != Kind::Key)
            continue;
        const Field *g = from.field(f.name);
        ASSERT_NE(g, nullptr) << from.name << " lacks key " << f.name;
        std::memcpy(target->data() + f.offset, source.data() + g->offset, f.width);
    }
}

// A setter here is a display command that names a state and is not a query. Commands without a
// state are left out, since there would be nothing to read back.
bool is_setter(const Command &c)
{
    return c.service == IPC_SVC_DISP && !c.state.empty() && !c.query();
}

// The driver's own reports: the only queries without a setter.
const std::set<std::string_view> kDriversReports{"GetSrcAfd",      "GetCodecSize", "GetSrcMemInfoEx",
                                                 "GetActivePlane", "GetATGFormat", "GetDTGFormat"};

// Every query of a state that a setter sets answers, under the setter's
// keys, the values the setter sent, field by field by name; under other
// keys it answers the defaults.
TEST(Model, EveryQueryAnswersWhatItsSetterSet)
{
    std::set<std::string_view> checked;
    for (const Command &query : catalogue::commands()) {
        if (query.service != IPC_SVC_DISP || !query.query())
            continue;
        for (const Command &setter : catalogue::commands()) {
            if (!is_setter(setter) || setter.state != query.state)
                continue;
            SCOPED_TRACE(std::string(setter.name) + " then " + std::string(query.name));
            Model model;
            Bytes set = record(setter, 0x21, 0x40);
            ASSERT_EQ(model.apply(setter, set), Model::Outcome::Kept);

            Bytes asked = record(query, 0);
            copy_keys(setter, set, query, &asked);
            ASSERT_EQ(model.apply(query, asked), Model::Outcome::Answered);
            Bytes other = record(query, 0x99);
            ASSERT_EQ(model.apply(query, other), Model::Outcome::Answered);

            const std::vector<FieldValue> defaults = Model::defaults(query.state);
            bool keyed = false;
            for (const Field &f : query.fields)
                keyed = keyed || f.kind == Kind::Key;
            std::size_t fields = 0;
            for (const Field &reply : query.fields) {
                if (reply.kind != Kind::Reply)
                    continue;
                const Field *sent = setter.field(reply.name);
                if (sent != nullptr && sent->kind == Kind::Value) {
                    EXPECT_EQ(field_bytes(reply, asked), field_bytes(*sent, set)) << reply.name;
                    ++fields;
                }
                for (const FieldValue &d : defaults) {
                    if (keyed && d.name == reply.name) {
                        EXPECT_EQ(field_bytes(reply, other), value_bytes(d.value)) << reply.name << " default";
                    }
                }
            }
            EXPECT_GT(fields, 0u) << "no reply field of the query is a value of the setter";
            checked.insert(query.name);
        }
    }
    for (const Command &query : catalogue::commands()) {
        if (query.service == IPC_SVC_DISP && query.query() && !kDriversReports.contains(query.name)) {
            EXPECT_TRUE(checked.contains(query.name)) << query.name << " was checked against no setter";
        }
    }
}

// A query whose state has a setter must find one; only the driver's own
// reports (AFD, codec size, memory info, active plane, ATG/DTG) have none.
TEST(Model, OnlyTheDriversReportsHaveNoSetter)
{
    std::set<std::string_view> unset;
    for (const Command &query : catalogue::commands()) {
        if (query.service != IPC_SVC_DISP || !query.query())
            continue;
        bool has_setter = false;
        for (const Command &setter : catalogue::commands())
            has_setter = has_setter || (is_setter(setter) && setter.state == query.state);
        if (!has_setter)
            unset.insert(query.name);
    }
    EXPECT_EQ(unset, kDriversReports);
}

// Copies the four bytes out, because an offset in a byte vector need not be aligned for a 32-bit
// read. The caller keeps offset + 4 within the record.
uint32_t word(const Bytes &b, std::size_t offset)
{
    uint32_t w = 0;
    std::memcpy(&w, b.data() + offset, sizeof w);
    return w;
}

// The name must be a field of this command, as the lookup result is used directly.
DispWindow window(const Command &c, const Bytes &b, std::string_view name)
{
    return catalogue::window_value(*c.field(name), b);
}

// Windows are equal only when all four numbers match exactly, with no tolerance.
bool operator==(const DispWindow &a, const DispWindow &b)
{
    return a.dStartX == b.dStartX && a.dStartY == b.dStartY && a.dResW == b.dResW && a.dResH == b.dResH;
}

// Before anything is set: full-HD windows, and every range-checked query
// answers a value in its range.
TEST(Model, DefaultsArePlausible)
{
    Model model;
    const DispWindow full_hd{0, 0, 1920, 1080};
    for (const char *name : {"GetSrcWin", "GetDispWin", "GetDmixPlane"}) {
        const Command &c = command(name);
        // The key seed does not matter here: the model is empty, so whichever instance the keys
        // name has its defaults.
        Bytes b = record(c, 0x5);
        model.apply(c, b);
        EXPECT_TRUE(window(c, b, "win") == full_hd) << name;
    }
    // The limit itself is allowed. The words are read as unsigned, so a negative answer would be a
    // huge number and fail as well.
    const struct {
        const char *query;
        const char *field;
        uint32_t most;
    } ranged[] = {{"GetDispSpanMode", "mode", 3},
                  {"GetATGFormat", "format", 4},
                  {"GetDTGFormat", "format", 4},
                  {"GetDTGFormat", "rate_type", 2}};
    for (const auto &r : ranged) {
        const Command &c = command(r.query);
        Bytes b = record(c, 0x3);
        model.apply(c, b);
        EXPECT_LE(word(b, c.field(r.field)->offset), r.most) << r.query << " " << r.field;
    }
    const Command &codec = command("GetCodecSize");
    Bytes b = record(codec, 0);
    model.apply(codec, b);
    // The two words at offsets 8 and 12 are expected to hold the default width and height.
    EXPECT_EQ(word(b, 8), 1920u);
    EXPECT_EQ(word(b, 12), 1080u);
    const Command &saturation = command("GetSaturation");
    Bytes s = record(saturation, 0);
    model.apply(saturation, s);
    // An exact comparison is fine, since 1.0 has an exact binary form.
    EXPECT_EQ(catalogue::double_value(*saturation.field("saturation"), s), 1.0);
}

// SetSrcWin_and_SetDispWin sets the source window under the mask and the
// display window under the mask and the display.
TEST(Model, BothWindowsInOneCommand)
{
    Model model;
    const Command &both = command("SetSrcWin_and_SetDispWin");
    wire::SrcAndDispWinRecord r{};
    r.code = wire::Code::SetSrcWin_and_SetDispWin;
    // The negative start checks that window coordinates keep their sign on the way through the
    // record.
    r.src_win = {-16, 8, 720, 480};
    r.disp_id = 2;
    r.disp_win = {10, 20, 1280, 720};
    r.plane_mask = 3;
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    ASSERT_EQ(model.apply(both, b), Model::Outcome::Kept);

    // The source window is kept under the mask alone. Adding the display here would not match the
    // state's keys.
    const KeyValue src_keys[] = {{"mask", 3}};
    const auto src = model.read("src_win", src_keys);
    ASSERT_TRUE(src.has_value());
    EXPECT_TRUE(src->at(0).set);
    EXPECT_TRUE(src->at(0).value.as_window() == r.src_win);
    const KeyValue disp_keys[] = {{"disp", 2}, {"mask", 3}}; // any order
    const auto disp = model.read("disp_win", disp_keys);
    ASSERT_TRUE(disp.has_value());
    EXPECT_TRUE(disp->at(0).value.as_window() == r.disp_win);
    // Display 1 was not set. The read still succeeds, because the keys are the right ones, and
    // reports the field as not set.
    const KeyValue other_display[] = {{"mask", 3}, {"disp", 1}};
    EXPECT_FALSE(model.read("disp_win", other_display)->at(0).set);
    // One command leaves two settings, one in each state.
    EXPECT_EQ(model.size(), 2u);
}

// Two kinds of "nothing" are kept apart. An unknown state, missing keys or a wrong key name gives
// no result at all; the right keys for an instance nobody set give a result whose fields are
// marked as not set.
TEST(Model, ReadNeedsTheStatesOwnKeys)
{
    Model model;
    const KeyValue none[] = {{"x", 0}};
    EXPECT_FALSE(model.read("no_such_state", {}).has_value());
    EXPECT_FALSE(model.read("src_win", {}).has_value());
    EXPECT_FALSE(model.read("src_win", none).has_value());
    const KeyValue mask[] = {{"mask", 1}};
    ASSERT_TRUE(model.read("src_win", mask).has_value());
    EXPECT_FALSE(model.read("src_win", mask)->at(0).set);
}

// The commands without a value keep a flag; a setter replaces every value
// of its instance (the ratio of the routing with ratio does not outlive a
// plain routing).
TEST(Model, FlagsAndReplacedValues)
{
    Model model;
    const Command &enable = command("EnableOsdScaling");
    wire::OsdScalingRecord on{};
    on.code = wire::Code::EnableOsdScaling;
    on.window = 3;
    on.res_w = 640;
    Bytes b(sizeof on);
    std::memcpy(b.data(), &on, sizeof on);
    model.apply(enable, b);
    const KeyValue window3[] = {{"window", 3}};
    // Returns 99 when the state, its keys or the field cannot be found, so a failed lookup is not
    // taken for a flag of 0 or 1.
    auto read_flag = [&](const char *state, std::span<const KeyValue> keys, const char *name) {
        const std::vector<FieldValue> fields = model.read(state, keys).value_or(std::vector<FieldValue>{});
        for (const FieldValue &f : fields)
            if (f.name == name)
                return f.value.as_unsigned();
        return uint64_t{99};
    };
    EXPECT_EQ(read_flag("osd_scaling", window3, "enabled"), 1u);
    EXPECT_EQ(read_flag("osd_scaling", window3, "w"), 640u);
    Bytes off = record(command("DisableOsdScaling"), 0);
    // Puts window 3 into the key at offset 4. With another number the command would switch off a
    // different instance and window 3 would stay enabled.
    std::memcpy(off.data() + 4, &on.window, 4);
    model.apply(command("DisableOsdScaling"), off);
    EXPECT_EQ(read_flag("osd_scaling", window3, "enabled"), 0u);

    // ON and OFF are two commands on one state without keys, so the second must overwrite the flag
    // of the first.
    Bytes layer_on = record(command("SetSupFrontPanelLayerON"), 0);
    model.apply(command("SetSupFrontPanelLayerON"), layer_on);
    EXPECT_EQ(read_flag("sup_front_panel_layer", {}, "on"), 1u);
    Bytes layer_off = record(command("SetSupFrontPanelLayerOFF"), 0);
    model.apply(command("SetSupFrontPanelLayerOFF"), layer_off);
    EXPECT_EQ(read_flag("sup_front_panel_layer", {}, "on"), 0u);
    // Read before the command is sent, this shows that the flag starts at 0 and that the 1 below
    // comes from the command.
    EXPECT_EQ(read_flag("pq_disable", {}, "disabled"), 0u);
    Bytes pq_off = record(command("PQ_Disable"), 0);
    model.apply(command("PQ_Disable"), pq_off);
    EXPECT_EQ(read_flag("pq_disable", {}, "disabled"), 1u);

    const Command &with_ratio = command("SetVideoSrcToDispWithRatio");
    Bytes routed = record(with_ratio, 0x1, 0x30);
    model.apply(with_ratio, routed);
    // The display number that record made is taken from the record itself, so the lookup follows
    // the seed formula without repeating it.
    const KeyValue disp[] = {{"disp", word(routed, 8)}};
    const std::vector<FieldValue> routed_fields = model.read("video_src_to_disp", disp).value();
    for (const FieldValue &f : routed_fields)
        EXPECT_TRUE(f.set) << f.name;
    const Command &plain = command("SetVideoSrcToDisp");
    // The key seed is the same as before, and both records must name the same display. Otherwise a
    // second instance would appear and the first would keep its ratio fields, failing the check
    // below.
    Bytes again = record(plain, 0x1, 0x50);
    model.apply(plain, again);
    const std::vector<FieldValue> routed_again = model.read("video_src_to_disp", disp).value();
    // Only src may still be marked as set. The fields that the first routing filled and this one
    // does not send have to be back to not set.
    for (const FieldValue &f : routed_again)
        EXPECT_EQ(f.set, f.name == "src") << f.name;
}

TEST(Model, ResetAndTheChangeCounter)
{
    Model model;
    const Command &set = command("SetSrcWin");
    const Command &get = command("GetSrcWin");
    Bytes b = record(set, 0x1, 0x10);
    model.apply(set, b);
    EXPECT_EQ(model.changes(), 1u);
    model.apply(set, b); // the same values again: no change
    EXPECT_EQ(model.changes(), 1u);
    // A query writes into its own record only, so the counter must stand still.
    Bytes q = record(get, 0x1);
    model.apply(get, q);
    EXPECT_EQ(model.changes(), 1u);
    // The same key with value bytes one higher: the instance is replaced, which is a change but
    // not a new setting.
    Bytes c = record(set, 0x1, 0x11);
    model.apply(set, c);
    EXPECT_EQ(model.changes(), 2u);
    Bytes hue = record(command("SetHue"), 0x2, 0x3);
    model.apply(command("SetHue"), hue);
    // Three changes were made, but the two source windows share one key, so only two settings
    // exist.
    EXPECT_EQ(model.size(), 2u);
    EXPECT_EQ(model.settings().size(), 2u);

    model.reset();
    EXPECT_EQ(model.size(), 0u);
    EXPECT_TRUE(model.settings().empty());
    // Clearing both settings counts as one change, so the counter goes from 3 to 4 and does not
    // start over.
    EXPECT_EQ(model.changes(), 4u);
    Bytes after = record(get, 0x1);
    model.apply(get, after);
    EXPECT_TRUE(window(get, after, "win") == (DispWindow{0, 0, 1920, 1080}));
    model.reset(); // nothing to clear: no change
    EXPECT_EQ(model.changes(), 4u);
}

// Beyond kMaxSettings a new instance is refused and nothing changes; the
// ones there still take new values.
TEST(Model, SettingsAreBounded)
{
    Model model;
    const Command &set = command("SetDispWin");
    wire::DispWinRecord r{};
    r.code = wire::Code::SetDispWin;
    Bytes b(sizeof r);
    // The index is split into two keys to give a distinct pair for each step: the low 8 bits are
    // the mask and the rest is the display. Index 300 becomes mask 44 on display 1.
    for (uint32_t i = 0; i < Model::kMaxSettings; ++i) {
        r.plane_mask = static_cast<uint8_t>(i);
        r.disp_id = i >> 8;
        std::memcpy(b.data(), &r, sizeof r);
        ASSERT_EQ(model.apply(set, b), Model::Outcome::Kept) << i;
    }
    const uint64_t changes = model.changes();
    // The refused setting belongs to another state, which shows that the bound covers the model as
    // a whole and not each state by itself.
    Bytes hue = record(command("SetHue"), 0x1, 0x2);
    EXPECT_EQ(model.apply(command("SetHue"), hue), Model::Outcome::Full);
    EXPECT_EQ(model.size(), Model::kMaxSettings);
    EXPECT_EQ(model.changes(), changes);
    // The record still has the keys of the last loop step, so this changes an instance that is
    // already there and needs no room.
    r.win.dResW = 77;
    std::memcpy(b.data(), &r, sizeof r);
    EXPECT_EQ(model.apply(set, b), Model::Outcome::Kept);
}

TEST(Model, DumpsAsTextAndJson)
{
    Model model;
    wire::SrcWinRecord r{};
    r.code = wire::Code::SetSrcWin;
    r.win = {-16, 8, 720, 480};
    r.plane_mask = 3;
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    model.apply(command("SetSrcWin"), b);
    // The text form prints the mask in hexadecimal and the window in brackets; the JSON below has
    // plain numbers and an array for the same setting.
    EXPECT_EQ(model.to_text(), "src_win mask=0x3: win=(-16,8,720,480)\n");

    const nlohmann::json j = model.to_json();
    EXPECT_EQ(j["settings"], 1);
    EXPECT_EQ(j["states"]["src_win"]["keys"], nlohmann::json::array({"mask"}));
    // The defaults are listed beside the set values, so a reader of the dump can see what an
    // instance that was not set would answer.
    EXPECT_EQ(j["states"]["src_win"]["defaults"]["win"], nlohmann::json::array({0, 0, 1920, 1080}));
    EXPECT_EQ(j["states"]["src_win"]["set"][0]["keys"]["mask"], 3);
    EXPECT_EQ(j["states"]["src_win"]["set"][0]["values"]["win"], nlohmann::json::array({-16, 8, 720, 480}));
    // Every state of the catalogue's display commands is listed.
    for (std::string_view s : Model::states())
        EXPECT_TRUE(j["states"].contains(std::string(s))) << s;
}

// A saved model reads back as it was: every setter of the catalogue, each
// field type (windows, doubles, bytes, signed), keys of every width.
TEST(Model, LoadsWhatItsJsonSaved)
{
    Model model;
    uint8_t seed = 1;
    for (const Command &c : catalogue::commands()) {
        if (!is_setter(c))
            continue;
        Bytes b = record(c, seed, static_cast<uint8_t>(seed + 40));
        ASSERT_EQ(model.apply(c, b), Model::Outcome::Kept) << c.name;
        // The step gives the next setter other keys and values, so instances that share a state
        // are less alike. The seed wraps at 256.
        seed = static_cast<uint8_t>(seed + 3);
    }
    // Guards against a loop that stored too little, in which case the round trip would prove
    // almost nothing.
    ASSERT_GT(model.size(), 40u);
    const nlohmann::json saved = model.to_json();

    Model back;
    std::string error;
    // Only the "states" part is handed over, not the whole dump.
    ASSERT_TRUE(back.load_json(saved["states"], &error)) << error;
    EXPECT_EQ(back.size(), model.size());
    EXPECT_EQ(back.to_text(), model.to_text());
    EXPECT_EQ(back.to_json()["states"], saved["states"]);
    EXPECT_GT(back.changes(), 0u) << "a load is a change";
    // What a query answers, not only the dump: the setters' values.
    const std::vector<Setting> want = model.settings();
    const std::vector<Setting> got = back.settings();
    ASSERT_EQ(got.size(), want.size());
    // Settings are compared by position, so both models have to list them in the same order. The
    // sizes were checked first to keep the index in range.
    for (std::size_t i = 0; i < want.size(); ++i)
        for (std::size_t f = 0; f < want[i].fields.size(); ++f) {
            // Whether a field was set is compared apart from its bytes, because a set value can
            // equal the default.
            EXPECT_EQ(got[i].fields[f].set, want[i].fields[f].set) << want[i].state << "." << want[i].fields[f].name;
            EXPECT_EQ(value_bytes(got[i].fields[f].value), value_bytes(want[i].fields[f].value))
                << want[i].state << "." << want[i].fields[f].name;
        }
}

// A bad saved model is refused whole, with the reason, and the model keeps
// what it had.
TEST(Model, RefusesABadLoadWhole)
{
    struct Case {
        const char *name;
        const char *states;
        const char *error;
    };
    const Case cases[] = {
        {"not an object", "[]", "\"states\" is not an object"},
        {"unknown state", R"({"nope": {"set": []}})", "unknown state 'nope'"},
        {"no set list", R"({"src_win": {"keys": ["mask"]}})", "src_win: no \"set\" list"},
        {"missing key", R"({"src_win": {"set": [{"keys": {"plane": 1}, "values": {}}]}})", "src_win [0]: no key mask"},
        {"a key too many", R"({"src_win": {"set": [{"keys": {"mask": 1, "disp": 0}, "values": {}}]}})",
         "src_win [0]: expected 1 keys"},
        {"unknown field", R"({"src_win": {"set": [{"keys": {"mask": 1}, "values": {"w": 1}}]}})",
         "src_win [0]: no field w"},
        {"a window of three", R"({"src_win": {"set": [{"keys": {"mask": 1}, "values": {"win": [1, 2, 3]}}]}})",
         "src_win [0]: win: expected a window [x,y,w,h], not [1,2,3]"},
        {"a value too wide", R"({"hue": {"set": [{"keys": {"disp": 0}, "values": {"hue": 4294967296}}]}})",
         "hue [0]: hue: 4294967296 is out of range 0 to 4294967295"},
        {"the same keys twice",
         R"({"src_win": {"set": [{"keys": {"mask": 1}, "values": {}}, {"keys": {"mask": 1}, "values": {}}]}})",
         "src_win [1]: the same keys twice"},
    };
    Model model;
    wire::SrcWinRecord r{};
    r.code = wire::Code::SetSrcWin;
    r.win = {1, 2, 3, 4};
    r.plane_mask = 5;
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    model.apply(command("SetSrcWin"), b);
    const std::string before = model.to_text();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(model.load_json(nlohmann::json::parse(c.states), &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(model.to_text(), before);
    }
}

} // namespace
} // namespace dispmw::sim
