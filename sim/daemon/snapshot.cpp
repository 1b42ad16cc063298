// SPDX-License-Identifier: MIT
#include "sim/daemon/snapshot.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/screen/compose.h"

namespace dispmw::sim {
namespace {

// The settings of one state by their key values, in the state's key order.
struct StateIndex {
    // The value lists in by_keys follow this order, and a lookup must build its list the same way
    // to match.
    std::vector<KeyInfo> keys;
    // The pointers lead into the caller's settings, which are not copied.
    std::map<std::vector<uint64_t>, const Setting *> by_keys;
};

// The low `width` bytes: 1 gives 0xff, 2 gives 0xffff, and 4 or more gives 32 bits.
uint64_t key_mask(uint16_t width)
{
    return width >= 4 ? 0xffffffffu : (uint64_t{1} << (8 * width)) - 1;
}

const auto kClockStart = std::chrono::steady_clock::now();

} // namespace

screen::StateReader settings_reader(std::span<const Setting> settings)
{
    // Shared, so that copies of the reader use one index.
    auto index = std::make_shared<std::unordered_map<std::string_view, StateIndex>>();
    for (const Setting &s : settings) {
        auto [it, added] = index->try_emplace(s.state);
        if (added)
            it->second.keys = Model::keys(s.state);
        std::vector<uint64_t> values;
        for (const KeyValue &k : s.keys)
            values.push_back(k.value);
        // emplace() keeps the first setting should two of a state have equal key values.
        it->second.by_keys.emplace(std::move(values), &s);
    }
    return [index](std::string_view state, std::span<const std::pair<std::string_view, uint64_t>> keys,
                   std::string_view field) -> std::optional<std::vector<uint8_t>> {
        const auto it = index->find(state);
        if (it == index->end() || keys.size() != it->second.keys.size())
            return std::nullopt;
        std::vector<uint64_t> values;
        // The caller may name the keys in any order; each is looked up by name and must be there.
        for (const KeyInfo &info : it->second.keys) {
            const auto named =
                std::find_if(keys.begin(), keys.end(), [&](const auto &k) { return k.first == info.name; });
            if (named == keys.end())
                return std::nullopt;
            // A value wider than its key is cut to the key's width: 0x1ff for a one-byte key looks
            // up 0xff.
            values.push_back(named->second & key_mask(info.width));
        }
        const auto found = it->second.by_keys.find(values);
        if (found == it->second.by_keys.end())
            return std::nullopt;
        for (const FieldValue &f : found->second->fields)
            if (f.name == field && f.set)
                return std::vector<uint8_t>(f.value.bytes.begin(), f.value.bytes.begin() + f.value.width);
        return std::nullopt;
    };
}

screen::Scene current_scene(const Model &model, uint64_t *changes)
{
    if (changes != nullptr)
        *changes = model.changes();
    // Held in a local because the reader points into it while the scene is built.
    const std::vector<Setting> settings = model.settings();
    return screen::scene_from_state(settings_reader(settings));
}

uint64_t frame_now() noexcept
{
    const auto elapsed = std::chrono::steady_clock::now() - kClockStart;
    // Multiplied before dividing, to keep the fraction of a second: 50 ms gives 50 * 30 / 1000 =
    // frame 1, where 50 / 1000 first would give 0.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) *
           kFramesPerSecond / 1000;
}

bool snapshot_png(const Model &model, bool overlay, screen::PngCompression compression, Picture *picture,
                  std::string *error)
{
    // The picture and its overlay come from this one scene. picture->changes and picture->frame
    // are filled even if the encoding then fails.
    const screen::Scene scene = current_scene(model, &picture->changes);
    picture->frame = frame_now();
    screen::Frame frame = screen::compose(scene, picture->frame);
    if (overlay)
        screen::draw_overlay(frame, scene);
    return screen::encode_png(frame, &picture->png, error, compression);
}

} // namespace dispmw::sim
