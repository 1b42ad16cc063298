// SPDX-License-Identifier: MIT
// The panel's picture as the daemon sees it: a Scene from the driver
// model's settings, the frame clock that moves the patterns, and the frame
// as PNG bytes, which `dispsim snapshot` and the live view hand out.
//
// The model's lock is held only while its settings are copied (one
// Model::settings() call); the Scene is read from the copy, so a snapshot
// shows one consistent state and composing never holds up a driver call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/daemon/model.h"
#include "sim/screen/png.h"
#include "sim/screen/scene.h"
#include "sim/screen/scene_from_state.h"

namespace dispmw::sim {

// A reader for scene_from_state() over settings copied from the model:
// the bytes of a field that a command set, nothing for one never set.
// `settings` must outlive the reader.
[[nodiscard]] screen::StateReader settings_reader(std::span<const Setting> settings);

// The Scene of the model's present settings; *changes (if given) is the
// model's change counter from before the copy, so that a reader that sees
// the counter move knows the picture may be older.
[[nodiscard]] screen::Scene current_scene(const Model &model, uint64_t *changes = nullptr);

// The panel runs at 30 frames a second from the daemon's start: the frame
// number moves the patterns' moving element.
inline constexpr uint32_t kFramesPerSecond = 30;
[[nodiscard]] uint64_t frame_now() noexcept;

struct Picture {
    std::vector<uint8_t> png;
    uint64_t changes = 0; // the model's change counter it shows
    uint64_t frame = 0;
};

// The present frame as PNG, its windows outlined and labelled with
// `overlay`; false with the reason in *error.
[[nodiscard]] bool snapshot_png(const Model &model, bool overlay, screen::PngCompression compression, Picture *picture,
                                std::string *error);

} // namespace dispmw::sim
