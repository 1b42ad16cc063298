// SPDX-License-Identifier: MIT
#include "sim/screen/scene_from_state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"

namespace dispmw::sim::screen {
namespace {

using Keys = std::vector<std::pair<std::string_view, uint64_t>>;

// The panel's display, display instance, OSD plane.
constexpr uint64_t kPanelDisplay = 0;
constexpr uint64_t kPanelInstance = 0;
constexpr uint64_t kPanelOsd = 0;

// Every plane mask, its single bits first, then by the number of bits, lower
// masks first among equals.
constexpr auto kMaskOrder = [] {
    // Element i starts as i + 1, which gives the masks 1 to 255 and leaves out 0, a mask with no
    // plane's bit in it.
    std::array<uint8_t, 255> masks{};
    for (std::size_t i = 0; i < masks.size(); ++i)
        masks[i] = static_cast<uint8_t>(i + 1);
    // Sorts by bit count and then by value: 1, 2, 4 up to 128, then 3, 5, 6, 9 and so on, ending
    // with 255. The two keys make a strict order, so the result does not depend on the sort being
    // stable.
    std::sort(masks.begin(), masks.end(), [](uint8_t a, uint8_t b) {
        return std::popcount(a) != std::popcount(b) ? std::popcount(a) < std::popcount(b) : a < b;
    });
    return masks;
}();

// Turns a setter's name and a field's name into a decoded value: the catalogue supplies the state
// name, width and layout, and the state reader supplies the bytes. An empty optional means "not
// set" throughout, and the callers below then leave the scene's value alone.
class Reader {
public:
    explicit Reader(const StateReader &read) : read_(read) {}

    // A field of the setter `command`, as the catalogue lays it out.
    [[nodiscard]] std::optional<std::pair<catalogue::Field, std::vector<uint8_t>>>
    bytes(std::string_view command, std::string_view field, const Keys &keys) const
    {
        const catalogue::Command *c = catalogue::find(command);
        const catalogue::Field *f = c != nullptr ? c->field(field) : nullptr;
        // An unknown command, an unknown field and an empty reader function all count as a value
        // that was never set.
        if (f == nullptr || !read_)
            return std::nullopt;
        std::optional<std::vector<uint8_t>> value = read_(c->state, keys, field);
        // The decoders trust the field's width, so a value of another size must not get past this
        // point.
        if (!value || value->size() != f->width)
            return std::nullopt;
        // The reader returns the field's bytes alone, whereas the catalogue's offset counts from
        // the start of the message. Without an offset of 0, the decoders would look past the end
        // of the value for a field such as win, which follows the mask.
        catalogue::Field at_start = *f;
        at_start.offset = 0;
        return std::pair{at_start, std::move(*value)};
    }

    [[nodiscard]] std::optional<uint64_t> unsigned_value(std::string_view command, std::string_view field,
                                                         const Keys &keys = {}) const
    {
        const auto v = bytes(command, field, keys);
        return v ? std::optional(catalogue::unsigned_value(v->first, v->second)) : std::nullopt;
    }

    [[nodiscard]] std::optional<int64_t> signed_value(std::string_view command, std::string_view field,
                                                      const Keys &keys) const
    {
        const auto v = bytes(command, field, keys);
        return v ? std::optional(catalogue::signed_value(v->first, v->second)) : std::nullopt;
    }

    [[nodiscard]] std::optional<double> double_value(std::string_view command, std::string_view field,
                                                     const Keys &keys) const
    {
        const auto v = bytes(command, field, keys);
        return v ? std::optional(catalogue::double_value(v->first, v->second)) : std::nullopt;
    }

    [[nodiscard]] std::optional<Window> window(std::string_view command, std::string_view field, const Keys &keys) const
    {
        const auto v = bytes(command, field, keys);
        if (!v)
            return std::nullopt;
        const DispWindow w = catalogue::window_value(v->first, v->second);
        return Window{w.dStartX, w.dStartY, w.dResW, w.dResH};
    }

    // A flag that the model keeps beside a command's fields (no catalogue
    // field): set when any of its bytes is.
    [[nodiscard]] std::optional<bool> flag(std::string_view command, std::string_view field, const Keys &keys) const
    {
        const catalogue::Command *c = catalogue::find(command);
        if (c == nullptr || !read_)
            return std::nullopt;
        const std::optional<std::vector<uint8_t>> value = read_(c->state, keys, field);
        if (!value || value->empty())
            return std::nullopt;
        // Testing for any non-zero byte makes the flag independent of its width and byte order: 00
        // 01 is set, 00 00 is not.
        return std::any_of(value->begin(), value->end(), [](uint8_t b) { return b != 0; });
    }

    // A plane's value under the first mask with its bit that has one.
    template <class Get>
    auto for_plane(std::size_t plane, std::string_view mask_key, const Keys &more, Get &&get) const
        -> decltype(get(Keys{}))
    {
        // The mask goes in front and the other keys follow it, so the loop can rewrite just the
        // first entry for each try and reuse the vector.
        Keys keys;
        keys.emplace_back(mask_key, 0);
        keys.insert(keys.end(), more.begin(), more.end());
        for (const uint8_t mask : kMaskOrder) {
            // Bit n stands for plane n. Plane 1 skips mask 1 and tries 2, 4 is skipped too, and
            // after the single bits come 3, 6, 10 and so on.
            if ((mask >> plane & 1u) == 0)
                continue;
            keys.front().second = mask;
            // The test is whether a value exists, not what it is, so an enable of 0 under an early
            // mask ends the search.
            if (auto v = get(keys))
                return v;
        }
        return std::nullopt;
    }

private:
    // Held by reference, so the function given to the constructor must outlive the Reader.
    const StateReader &read_;
};

void read_video(const Reader &r, std::size_t plane, VideoPlane &v)
{
    // The three searches are independent: the enable may come from mask 1 while a window comes
    // from mask 3. The enable's selector is keyed "plane" and the windows' is keyed "mask", as the
    // catalogue names them.
    const auto enable = r.for_plane(
        plane, "plane", {}, [&](const Keys &keys) { return r.unsigned_value("SetSrcPlaneEnableEx", "enable", keys); });
    const auto source =
        r.for_plane(plane, "mask", {}, [&](const Keys &keys) { return r.window("SetSrcWin", "win", keys); });
    const auto display = r.for_plane(plane, "mask", {{"disp", kPanelDisplay}},
                                     [&](const Keys &keys) { return r.window("SetDispWin", "win", keys); });
    if (source)
        v.source = *source;
    if (display)
        v.display = *display;
    // An explicit enable decides first, so an enable of 0 closes a plane that has windows. With no
    // enable, one window is enough to open it, and with none of the three the base state stays.
    if (enable)
        v.state = *enable != 0 ? PlaneState::Open : PlaneState::Closed;
    else if (source || display)
        v.state = PlaneState::Open;

    const Keys vpp{{"plane", plane}};
    if (const auto b = r.signed_value("Set_Video_Luma", "brightness", vpp))
        v.luma.brightness = static_cast<int32_t>(*b);
    if (const auto c = r.signed_value("Set_Video_Luma", "contrast", vpp))
        v.luma.contrast = static_cast<int32_t>(*c);
}

void read_osd(const Reader &r, OsdPlane &osd)
{
    const Keys window{{"window", osd.window}};
    // The on/off state is no field of the setter, so it is read as a flag and not through the
    // catalogue's layout.
    if (const auto enabled = r.flag("EnableOsdScaling", "enabled", window))
        osd.scaling = *enabled;
    const auto x = r.unsigned_value("EnableOsdScaling", "x", window);
    const auto y = r.unsigned_value("EnableOsdScaling", "y", window);
    const auto w = r.unsigned_value("EnableOsdScaling", "w", window);
    const auto h = r.unsigned_value("EnableOsdScaling", "h", window);
    // The rectangle is replaced as a whole or not at all, so it never mixes set coordinates with
    // those of the base.
    if (x && y && w && h)
        osd.rect = Window{static_cast<int32_t>(*x), static_cast<int32_t>(*y), static_cast<int32_t>(*w),
                          static_cast<int32_t>(*h)};
    if (const auto home = r.unsigned_value("Set_HomeUIEnable", "enable"))
        osd.shown = *home != 0;
    // This has to follow both reads above: a home UI value of 0 would otherwise hide an OSD that
    // is being scaled.
    osd.shown = osd.shown || osd.scaling;

    const Keys plane{{"plane", kPanelOsd}};
    if (const auto b = r.signed_value("Set_Osd_Luma", "brightness", plane))
        osd.luma.brightness = static_cast<int32_t>(*b);
    if (const auto c = r.signed_value("Set_Osd_Luma", "contrast", plane))
        osd.luma.contrast = static_cast<int32_t>(*c);
}

void read_picture(const Reader &r, Picture &p)
{
    const Keys disp{{"disp", kPanelDisplay}};
    if (const auto hue = r.unsigned_value("SetHue", "hue", disp))
        p.hue = static_cast<uint32_t>(*hue);
    if (const auto saturation = r.double_value("SetSaturation", "saturation", disp))
        p.saturation = *saturation;
    if (const auto contrast = r.unsigned_value("SetContrast", "contrast", disp))
        p.contrast = static_cast<uint8_t>(*contrast);
    if (const auto brightness = r.unsigned_value("SetBrightness", "brightness", disp))
        p.brightness = static_cast<uint8_t>(*brightness);
    // The command carries no fields at all, so this too comes from the model's flag, and it has no
    // keys.
    if (const auto disabled = r.flag("PQ_Disable", "disabled", {}))
        p.pq_disabled = *disabled;
}

} // namespace

Scene scene_from_state(const StateReader &read, const Scene &base)
{
    const Reader r(read);
    Scene scene = base;

    const std::string_view components[] = {"comp0", "comp1", "comp2"};
    // The loop runs over the scene's background, so components must hold a name for each of its
    // elements.
    for (std::size_t i = 0; i < scene.background.size(); ++i)
        if (const auto c = r.unsigned_value("SetBgColor", components[i]))
            scene.background[i] = static_cast<uint8_t>(*c);

    // Writes to out only when the setting has a value; otherwise the flag copied from base
    // survives.
    const auto on = [&](std::string_view command, std::string_view field, const Keys &keys, bool &out) {
        if (const auto v = r.unsigned_value(command, field, keys))
            out = *v != 0;
    };
    on("Black_Panel", "value", {}, scene.black_panel);
    on("Set_VppBlackScreenAfterClose", "enable", {}, scene.black_screen_after_close);
    on("SetVpp2BackgroundLayer", "enable", {}, scene.vpp2_background_layer);
    on("SetG2dBackgroundLayer", "enable", {}, scene.g2d_background_layer);
    on("SetDispEnableEx", "enable", {{"inst", kPanelInstance}}, scene.display_enabled);

    // The index serves both as a bit position in the plane masks and as the plane key of the luma
    // setting.
    for (std::size_t plane = 0; plane < kVideoPlanes; ++plane)
        read_video(r, plane, scene.video[plane]);
    read_osd(r, scene.osd);
    read_picture(r, scene.picture);
    return scene;
}

} // namespace dispmw::sim::screen
