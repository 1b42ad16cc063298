// SPDX-License-Identifier: MIT
// The pictures the planes show: each video pattern, the moving element
// drawn over it and the OSD canvas, as indices into one palette.  Indexed
// pictures let the compositor adjust a plane's colours by adjusting the
// palette's few hundred entries, not the plane's millions of pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/screen/frame.h"
#include "sim/screen/scene.h"

namespace dispmw::sim::screen {

// Geometry of the source frames, in source pixels (docs/screen.md).
inline constexpr int32_t kBarWidth = 240;     // eight bars across
inline constexpr int32_t kBarsHeight = 720;   // bars: rows 0..719
inline constexpr int32_t kRampTop = 720;      // grey ramp: rows 720..899
inline constexpr int32_t kSweepTop = 900;     // hue sweep: rows 900..1079
inline constexpr int32_t kGridCell = 120;     // grid: 16 x 9 cells
inline constexpr int32_t kGridLine = 2;       // line width at each cell's top and left
inline constexpr int32_t kElementWidth = 192; // the moving element
inline constexpr int32_t kElementHeight = 108;
inline constexpr int32_t kElementStep = 8; // pixels per frame
inline constexpr int32_t kOsdBorder = 24;  // the OSD canvas's opaque border
inline constexpr uint8_t kBarLevel = 191;  // 75 % bars

// Palette entries: 0 is transparent, the rest opaque unless noted.
enum PaletteIndex : uint16_t {
    kTransparent = 0,
    kBar0 = 1, // white, yellow, cyan, green, magenta, red, blue, black at 75 %
    kGridLineColour = kBar0 + 8,
    kGridCellEven,
    kGridCellOdd,
    kGridLabel,
    kLabelText,
    kElementFace,
    kElementInk,
    kOsdBorderColour,
    kOsdPanel, // translucent
    kOsdPanelEdge,
    kOsdText,
    kOsdHighlight,
    kGrey0 = 32,          // 256 greys, 0..255
    kHue0 = kGrey0 + 256, // 360 hues, one per degree, at 75 %
    kPaletteSize = kHue0 + 360,
};

struct IndexedImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint16_t> pixels; // row by row

    [[nodiscard]] uint16_t at(int32_t x, int32_t y) const noexcept
    {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

// Every index's colour before any adjustment.
[[nodiscard]] const std::vector<Rgba> &palette();

// The source frame of a pattern, kSourceWidth x kSourceHeight; built once.
[[nodiscard]] const IndexedImage &pattern_image(Pattern pattern);
// The OSD canvas, kSourceWidth x kSourceHeight; built once.
[[nodiscard]] const IndexedImage &osd_canvas();

// Columns first..last-1 of a row that are not transparent.
struct Run {
    int32_t first;
    int32_t last;
};
// The OSD canvas's runs, row by row, in ascending order: the compositor
// draws those and skips the rest.
[[nodiscard]] const std::vector<std::vector<Run>> &osd_runs();

// The moving element of a pattern at a frame: a box with the frame number,
// sliding to and fro across the source frame, kElementStep pixels a frame.
struct Element {
    Window rect; // in source pixels
    IndexedImage image;
};
[[nodiscard]] Element moving_element(Pattern pattern, uint64_t frame_counter);

} // namespace dispmw::sim::screen
