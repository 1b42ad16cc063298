// SPDX-License-Identifier: MIT
// The simulator's colour model: how the three background components become
// a colour, and how the picture adjustments change a plane's pixels.
//
// Background: Y, Cb, Cr in BT.709 limited range, to full-range RGB.
// Adjustments: a plane's RGB to full-range BT.709 Y'CbCr; luma gains and
// offsets (the plane's luma first, then the display path's contrast and
// brightness); chroma rotated by the hue and scaled by the saturation; back
// to RGB, rounded and clamped to 0..255 once, at the end.  Alpha is kept.
#pragma once

#include "sim/screen/frame.h"
#include "sim/screen/scene.h"

namespace dispmw::sim::screen {

[[nodiscard]] Rgba ycbcr709_to_rgb(uint8_t y, uint8_t cb, uint8_t cr) noexcept;
[[nodiscard]] Rgba background_colour(const Scene &scene) noexcept;

// An adjustment as one affine map of RGB: out = matrix * in + offset.
struct Adjustment {
    double matrix[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double offset[3] = {0, 0, 0};

    [[nodiscard]] Rgba apply(Rgba in) const noexcept;
};

// What a video plane's pixels go through: its luma, then the display path.
[[nodiscard]] Adjustment video_adjustment(const Picture &picture, const Luma &luma) noexcept;
// What the OSD's pixels go through: its luma only.
[[nodiscard]] Adjustment osd_adjustment(const Picture &picture, const Luma &luma) noexcept;

} // namespace dispmw::sim::screen
