// SPDX-License-Identifier: MIT
// The Scene built from the driver's settings: through a fake reader (every
// name it is asked for is the catalogue's, each value lands in its place,
// plane masks resolve by their documented order), and through the driver
// model itself, from the records the library sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "driver_state.h"
#include "sim/screen/scene_from_state.h"

namespace dispmw::sim::screen {
namespace {

using test::apply;
using test::Bytes;
using test::double_bytes;
using test::le;
using test::model_reader;
using test::window_bytes;
using Keys = std::vector<std::pair<std::string, uint64_t>>;

// Settings by state, keys (by name) and field; it also notes every request.
class FakeState {
public:
    // Sorts the keys before storing, because the map compares key vectors element by element:
    // {mask, disp} and {disp, mask} must meet in the same entry. Setting the same state, keys and
    // field again replaces the bytes.
    void set(const std::string &state, Keys keys, const std::string &field, Bytes bytes)
    {
        std::sort(keys.begin(), keys.end());
        values_[{state, keys, field}] = std::move(bytes);
    }

    // The reader captures this object, so the FakeState must outlive it. Values set after the
    // reader is made are still found, since the map is searched on each call.
    StateReader reader()
    {
        return [this](std::string_view state, std::span<const std::pair<std::string_view, uint64_t>> keys,
                      std::string_view field) -> std::optional<Bytes> {
            // Names are copied into strings because the request is kept in the log after the call,
            // when the caller's views may be gone.
            Keys k;
            for (const auto &[name, value] : keys)
                k.emplace_back(std::string(name), value);
            std::sort(k.begin(), k.end());
            // Logged before the lookup, so requests that find nothing are recorded too; the
            // catalogue test depends on that, as its state is empty.
            asked.emplace_back(std::string(state), k, std::string(field));
            const auto it = values_.find({std::string(state), k, std::string(field)});
            return it == values_.end() ? std::nullopt : std::optional(it->second);
        };
    }

    // Requests in the order made, repeats included, each with its keys sorted by name.
    std::vector<std::tuple<std::string, Keys, std::string>> asked;

private:
    std::map<std::tuple<std::string, Keys, std::string>, Bytes> values_;
};

// Absent settings must not overwrite the caller's base. The second base differs from a default
// Scene in several members, so a result rebuilt from defaults would show up as unequal.
TEST(SceneFromState, NothingSetLeavesTheBase)
{
    FakeState state;
    EXPECT_EQ(scene_from_state(state.reader()), Scene{});

    Scene base;
    base.width = 64;
    base.background = {1, 2, 3};
    base.video[kSubPlane].state = PlaneState::Closed;
    base.osd.shown = true;
    EXPECT_EQ(scene_from_state(state.reader(), base), base);
    // A StateReader holding no function is accepted as well, and gives back the base instead of
    // throwing on a call.
    EXPECT_EQ(scene_from_state(StateReader{}, base), base);
}

// Runs the conversion over an empty state purely to collect its requests, then looks each one up
// in the catalogue. A misspelt name would otherwise just read as never set and go unnoticed.
// Requests made only after some value is found are outside this check.
TEST(SceneFromState, EveryRequestNamesTheCataloguesStateKeysAndFields)
{
    FakeState state;
    (void)scene_from_state(state.reader());
    ASSERT_FALSE(state.asked.empty());

    // Flags the driver model keeps beside a command's fields.
    const std::set<std::pair<std::string, std::string>> model_flags = {{"osd_scaling", "enabled"},
                                                                       {"pq_disable", "disabled"}};
    // Gathers the distinct states asked for, to be compared with the full list at the end: a state
    // no longer read fails there, and so does a new one not listed.
    std::set<std::string> states;
    for (const auto &[name, keys, field] : state.asked) {
        states.insert(name);
        bool found = false;
        // Several commands may write the same state, so the search goes on past one that does not
        // match; a single command has to supply both the keys and the field.
        for (const catalogue::Command &c : catalogue::commands()) {
            if (c.state != name)
                continue;
            std::vector<std::string> key_names;
            bool has_field = false;
            for (const catalogue::Field &f : c.fields) {
                if (f.kind == catalogue::Kind::Key)
                    key_names.emplace_back(f.name);
                if (f.kind == catalogue::Kind::Value && f.name == field)
                    has_field = true;
            }
            std::vector<std::string> asked_names;
            for (const auto &k : keys)
                asked_names.push_back(k.first);
            std::sort(key_names.begin(), key_names.end());
            // The whole key list must agree, not just a part: a request with a missing or extra
            // key fails. Both sides are sorted, the requested keys by the fake reader, so plain
            // vector equality is enough.
            if (key_names == asked_names && (has_field || model_flags.count({name, field}) != 0))
                found = true;
        }
        EXPECT_TRUE(found) << name << "." << field << " with " << keys.size() << " keys";
    }
    const std::set<std::string> expected = {"bg_color",
                                            "black_panel",
                                            "vpp_black_screen_after_close",
                                            "vpp2_background_layer",
                                            "g2d_background_layer",
                                            "disp_enable",
                                            "src_plane_enable",
                                            "src_win",
                                            "disp_win",
                                            "video_luma",
                                            "osd_luma",
                                            "osd_scaling",
                                            "home_ui_enable",
                                            "hue",
                                            "saturation",
                                            "contrast",
                                            "brightness",
                                            "pq_disable"};
    EXPECT_EQ(states, expected);
}

// Each setting gets a value its default would not give by accident, or one that exposes a wrong
// width or sign. Entries for display 1 contradict or differ from those for display 0, so reading
// the wrong key changes the result.
TEST(SceneFromState, EachValueLandsInItsPlace)
{
    FakeState state;
    state.set("bg_color", {}, "comp0", le(0x51, 1));
    state.set("bg_color", {}, "comp1", le(0x5a, 1));
    state.set("bg_color", {}, "comp2", le(0xf0, 1));
    // The lowest byte of 0x100 is 0, so testing just the first byte would read this as off.
    state.set("black_panel", {}, "value", le(0x100, 4)); // any bit
    state.set("vpp_black_screen_after_close", {}, "enable", le(1, 4));
    // 2 must count as on, so the enable is tested for nonzero and not for equality with 1.
    state.set("vpp2_background_layer", {}, "enable", le(2, 4));
    state.set("g2d_background_layer", {}, "enable", le(0, 4));
    state.set("disp_enable", {{"inst", 0}}, "enable", le(0, 1));
    state.set("disp_enable", {{"inst", 1}}, "enable", le(1, 1)); // another display
    // -5 travels as 0xfffffffb, bytes fb ff ff ff, and must come back signed; read as unsigned it
    // would be 4294967291.
    state.set("video_luma", {{"plane", 0}}, "brightness", le(uint32_t(-5), 4));
    state.set("video_luma", {{"plane", 0}}, "contrast", le(40, 4));
    // Sets one half of the pair; the contrast stays at 0, giving Luma{7, 0} below.
    state.set("video_luma", {{"plane", 1}}, "brightness", le(7, 4));
    // The lowest 32-bit value shows that the number is carried over without clamping or negation,
    // which would overflow here.
    state.set("osd_luma", {{"plane", 0}}, "contrast", le(uint32_t(std::numeric_limits<int32_t>::min()), 4));
    // Unlike the luma values, the hue is unsigned: all bits set must stay 4294967295 and not turn
    // into -1.
    state.set("hue", {{"disp", 0}}, "hue", le(0xffffffff, 4));
    // 0.75 is exact in binary, so the check below can compare with plain equality.
    state.set("saturation", {{"disp", 0}}, "saturation", double_bytes(0.75));
    state.set("contrast", {{"disp", 0}}, "contrast", le(0x90, 1));
    state.set("brightness", {{"disp", 0}}, "brightness", le(0x70, 1));
    state.set("brightness", {{"disp", 1}}, "brightness", le(0x10, 1)); // another display
    state.set("pq_disable", {}, "disabled", le(1, 1));

    const Scene s = scene_from_state(state.reader());
    EXPECT_EQ(s.background, (std::array<uint8_t, 3>{0x51, 0x5a, 0xf0}));
    EXPECT_TRUE(s.black_panel);
    EXPECT_TRUE(s.black_screen_after_close);
    EXPECT_TRUE(s.vpp2_background_layer);
    EXPECT_FALSE(s.g2d_background_layer);
    EXPECT_FALSE(s.display_enabled);
    EXPECT_EQ(s.video[kMainPlane].luma, (Luma{-5, 40}));
    EXPECT_EQ(s.video[kSubPlane].luma, (Luma{7, 0}));
    EXPECT_EQ(s.osd.luma, (Luma{0, std::numeric_limits<int32_t>::min()}));
    EXPECT_EQ(s.picture.hue, 0xffffffffu);
    EXPECT_EQ(s.picture.saturation, 0.75);
    EXPECT_EQ(s.picture.contrast, 0x90);
    EXPECT_EQ(s.picture.brightness, 0x70);
    EXPECT_TRUE(s.picture.pq_disabled);
    // Nothing addressed the planes' windows or enables.
    EXPECT_EQ(s.video[kMainPlane].state, PlaneState::Open);
    EXPECT_EQ(s.video[kSubPlane].state, PlaneState::Unused);
}

// Each value here has the wrong size for its field: 4 bytes where a colour component takes 1, 8
// where a window takes 16, 4 where a double takes 8, and none at all. They must be ignored whole,
// neither truncated nor padded, leaving the default Scene.
TEST(SceneFromState, ValuesOfAnotherWidthAreTakenAsNeverSet)
{
    FakeState state;
    state.set("bg_color", {}, "comp0", le(0x51, 4));
    state.set("src_win", {{"mask", 1}}, "win", le(5, 8));
    state.set("saturation", {{"disp", 0}}, "saturation", le(0, 4));
    state.set("black_panel", {}, "value", {});
    EXPECT_EQ(scene_from_state(state.reader()), Scene{});
}

// For each plane, its own single-bit mask comes first, then the other masks that contain its bit,
// smaller ones ahead. The main plane's source has 0x3 and 0xff to choose from and takes 0x3,
// giving a; the sub plane has 0x2 as well and takes b.
TEST(SceneFromState, PlaneMasksResolveOwnBitFirst)
{
    const Window a{1, 2, 3, 4};
    const Window b{5, 6, 7, 8};
    const Window c{9, 10, 11, 12};
    FakeState state;
    state.set("src_win", {{"mask", 0x3}}, "win", window_bytes(a));               // both planes
    state.set("src_win", {{"mask", 0x2}}, "win", window_bytes(b));               // the sub plane's own: it wins there
    state.set("src_win", {{"mask", 0xff}}, "win", window_bytes(c));              // more bits: loses to 0x3
    state.set("disp_win", {{"mask", 0x5}, {"disp", 0}}, "win", window_bytes(b)); // bit 0 and a plane we lack
    // 0x5 lacks bit 1 and the 0x2 entry belongs to display 1, so this is the one match for the sub
    // plane, giving c. The main plane finds 0x5 first and gets b.
    state.set("disp_win", {{"mask", 0x7}, {"disp", 0}}, "win", window_bytes(c));
    state.set("disp_win", {{"mask", 0x2}, {"disp", 1}}, "win", window_bytes(a)); // not the panel's display
    state.set("disp_win", {{"mask", 0x4}, {"disp", 0}}, "win", window_bytes(a)); // no plane of ours
    const Scene s = scene_from_state(state.reader());
    EXPECT_EQ(s.video[kMainPlane].source, a);
    EXPECT_EQ(s.video[kSubPlane].source, b);
    EXPECT_EQ(s.video[kMainPlane].display, b);
    EXPECT_EQ(s.video[kSubPlane].display, c);
}

// With nothing set, the main plane is open and the sub plane unused. A display window alone is
// enough to open the sub plane, but an explicit enable of 0 closes either plane even when it has a
// window.
TEST(SceneFromState, PlaneStateFollowsItsEnableAndWindows)
{
    // One row sets up both planes alike and gives the state expected of each.
    struct Case {
        const char *what;
        std::optional<uint8_t> enable; // under the plane's own selector
        bool window;                   // a display window set for it
        PlaneState main;
        PlaneState sub;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, false, PlaneState::Open, PlaneState::Unused},
        {"a window", std::nullopt, true, PlaneState::Open, PlaneState::Open},
        {"enabled", 1, false, PlaneState::Open, PlaneState::Open},
        {"enabled with 0x80", 0x80, false, PlaneState::Open, PlaneState::Open},
        {"disabled", 0, false, PlaneState::Closed, PlaneState::Closed},
        {"disabled, a window", 0, true, PlaneState::Closed, PlaneState::Closed},
    };
    for (const Case &c : cases) {
        FakeState state;
        // Selectors 1 and 2 are the planes' own bits, not their indexes.
        for (const uint64_t selector : {1u, 2u}) {
            // An empty optional leaves the enable out altogether; storing 0 instead would close
            // the planes.
            if (c.enable)
                state.set("src_plane_enable", {{"plane", selector}}, "enable", le(*c.enable, 1));
            if (c.window)
                state.set("disp_win", {{"mask", selector}, {"disp", 0}}, "win", window_bytes(Window{0, 0, 8, 8}));
        }
        const Scene s = scene_from_state(state.reader());
        EXPECT_EQ(s.video[kMainPlane].state, c.main) << c.what;
        EXPECT_EQ(s.video[kSubPlane].state, c.sub) << c.what;
    }

    // The selector is a mask too: 3 switches both.
    FakeState state;
    state.set("src_plane_enable", {{"plane", 3}}, "enable", le(0, 1));
    const Scene s = scene_from_state(state.reader());
    EXPECT_EQ(s.video[kMainPlane].state, PlaneState::Closed);
    EXPECT_EQ(s.video[kSubPlane].state, PlaneState::Closed);
}

// Either source can show the OSD, while the scaling flag and rectangle come from the scaling state
// of window 0 alone.
TEST(SceneFromState, OsdShowsWithTheHomeUiOrItsScaling)
{
    // Builds a fresh state per call so that cases cannot leak into each other. home_set and an
    // empty enabled tell a setting that is absent from one that is 0.
    const auto osd_of = [](bool home_set, uint32_t home, std::optional<uint8_t> enabled, uint32_t window) {
        FakeState state;
        if (home_set)
            state.set("home_ui_enable", {}, "enable", le(home, 4));
        if (enabled) {
            state.set("osd_scaling", {{"window", window}}, "enabled", le(*enabled, 1));
            state.set("osd_scaling", {{"window", window}}, "x", le(16, 2));
            state.set("osd_scaling", {{"window", window}}, "y", le(32, 2));
            state.set("osd_scaling", {{"window", window}}, "w", le(0xffff, 2));
            state.set("osd_scaling", {{"window", window}}, "h", le(480, 2));
        }
        return scene_from_state(state.reader()).osd;
    };
    EXPECT_FALSE(osd_of(false, 0, std::nullopt, 0).shown);
    EXPECT_FALSE(osd_of(true, 0, std::nullopt, 0).shown);
    EXPECT_TRUE(osd_of(true, 1, std::nullopt, 0).shown);
    EXPECT_FALSE(osd_of(true, 1, std::nullopt, 0).scaling);

    const OsdPlane scaled = osd_of(false, 0, 1, 0);
    EXPECT_TRUE(scaled.shown);
    EXPECT_TRUE(scaled.scaling);
    EXPECT_EQ(scaled.rect, (Window{16, 32, 65535, 480})); // 16 bits without sign

    // Both settings are present but 0, which must hide the OSD just as their absence does.
    const OsdPlane disabled = osd_of(true, 0, 0, 0);
    EXPECT_FALSE(disabled.shown);
    EXPECT_FALSE(disabled.scaling);

    // The rectangle stays at its default as well, so window 3's values are ignored entirely and
    // not merely its flag.
    const OsdPlane other = osd_of(false, 0, 1, 3); // another OSD window
    EXPECT_FALSE(other.shown);
    EXPECT_EQ(other.rect, Window{});
}

// ---- Through the driver model -----------------------------------------------

TEST(SceneFromState, DriverModelSettingsBecomeTheScene)
{
    // A model that has been sent no command must read as the default Scene, so what follows comes
    // from the commands alone.
    Model model;
    EXPECT_EQ(scene_from_state(model_reader(model)), Scene{});

    apply(model, "SetBgColor", {{"comp0", le(41, 1)}, {"comp1", le(240, 1)}, {"comp2", le(110, 1)}});
    // One command fills both the source and the display window of the sub plane (mask 2), under
    // field names of its own; they are still found through the src_win and disp_win states.
    apply(model, "SetSrcWin_and_SetDispWin",
          {{"mask", le(2, 1)},
           {"src_win", window_bytes(Window{0, 0, 960, 540})},
           {"disp", le(0, 4)},
           {"disp_win", window_bytes(Window{1200, 60, 640, 360})}});
    // Sets the main plane's display window and no source, so its source is expected to stay
    // Window{}.
    apply(model, "SetDispWin",
          {{"mask", le(1, 1)}, {"disp", le(0, 4)}, {"win", window_bytes(Window{480, 270, 960, 540})}});
    apply(model, "EnableOsdScaling",
          {{"window", le(0, 4)}, {"x", le(16, 2)}, {"y", le(32, 2)}, {"w", le(640, 2)}, {"h", le(480, 2)}});
    // Here plane is an index, so 1 means the sub plane; in the window commands the same plane is
    // mask 2.
    apply(model, "Set_Video_Luma", {{"plane", le(1, 4)}, {"brightness", le(uint32_t(-5), 4)}, {"contrast", le(40, 4)}});
    apply(model, "SetSaturation", {{"disp", le(0, 4)}, {"saturation", double_bytes(0.5)}});
    apply(model, "Set_VppBlackScreenAfterClose", {{"enable", le(1, 4)}});

    // A Scene is a copy of the settings at this moment, so it has to be built again after further
    // commands.
    Scene s = scene_from_state(model_reader(model));
    EXPECT_EQ(s.background, (std::array<uint8_t, 3>{41, 240, 110}));
    EXPECT_EQ(s.video[kMainPlane].state, PlaneState::Open);
    EXPECT_EQ(s.video[kMainPlane].display, (Window{480, 270, 960, 540}));
    EXPECT_EQ(s.video[kMainPlane].source, Window{});
    EXPECT_EQ(s.video[kSubPlane].state, PlaneState::Open);
    EXPECT_EQ(s.video[kSubPlane].source, (Window{0, 0, 960, 540}));
    EXPECT_EQ(s.video[kSubPlane].display, (Window{1200, 60, 640, 360}));
    EXPECT_EQ(s.video[kSubPlane].luma, (Luma{-5, 40}));
    EXPECT_TRUE(s.osd.shown);
    EXPECT_TRUE(s.osd.scaling);
    EXPECT_EQ(s.osd.rect, (Window{16, 32, 640, 480}));
    EXPECT_EQ(s.picture.saturation, 0.5);
    EXPECT_TRUE(s.black_screen_after_close);

    // The home UI was not enabled in this test, so switching the scaling off removes the sole
    // reason to show the OSD.
    apply(model, "DisableOsdScaling", {{"window", le(0, 4)}});
    // This selector is a mask again, 2 for the sub plane. Its display window from above is still
    // set, so Closed shows that the enable outranks the window.
    apply(model, "SetSrcPlaneEnableEx", {{"plane", le(2, 1)}, {"enable", le(0, 1)}});
    apply(model, "Black_Panel", {{"value", le(1, 4)}});
    s = scene_from_state(model_reader(model));
    EXPECT_FALSE(s.osd.shown);
    EXPECT_FALSE(s.osd.scaling);
    EXPECT_EQ(s.video[kSubPlane].state, PlaneState::Closed);
    EXPECT_TRUE(s.black_panel);

    // The command is sent with no named fields; the disabled flag read back is one the model keeps
    // itself.
    apply(model, "PQ_Disable", {});
    EXPECT_TRUE(scene_from_state(model_reader(model)).picture.pq_disabled);
}

} // namespace
} // namespace dispmw::sim::screen
