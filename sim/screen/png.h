// SPDX-License-Identifier: MIT
// Frames as PNG files (libspng): 8-bit RGB, since a composed frame is
// opaque.  Decoding takes any PNG and gives RGBA; it is there for tests and
// tools that compare snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/screen/frame.h"
#include "sim/screen/scene.h"

namespace dispmw::sim::screen {

// How hard the encoder works (1920x1080, this machine): Small takes some
// 50 ms for a file of some 20 kB, Fast some 13 ms for 90 kB (a live view).
enum class PngCompression : uint8_t {
    Small,
    Fast,
};

// On failure these return false or nullopt and say why in *error (which
// may be null).
[[nodiscard]] bool encode_png(const Frame &frame, std::vector<uint8_t> *png, std::string *error,
                              PngCompression compression = PngCompression::Small);
[[nodiscard]] bool write_png(const Frame &frame, const std::string &path, std::string *error);

// Images beyond kMaxPanelWidth x kMaxPanelHeight are refused.
[[nodiscard]] std::optional<Frame> decode_png(const std::vector<uint8_t> &png, std::string *error);
[[nodiscard]] std::optional<Frame> read_png(const std::string &path, std::string *error);

// `dispsim snapshot FILE.png [--overlay]` in one call: the scene's frame,
// its windows outlined and labelled when `overlay`, written to `path`.
[[nodiscard]] bool write_snapshot(const Scene &scene, uint64_t frame_counter, const std::string &path, bool overlay,
                                  std::string *error);

} // namespace dispmw::sim::screen
