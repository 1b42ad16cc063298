// SPDX-License-Identifier: MIT
// The simulator's compositor: the frame that the panel would show for a
// Scene.  Bottom to top: the background colour, the main video plane, the
// sub video plane, the OSD plane; black panel and a disabled display make
// it all black.  docs/screen.md describes the rules.
//
// Any Scene is safe: windows are clipped to the panel, an empty window draws
// nothing, and no value overflows the arithmetic.  Composing is fast enough
// for a live view (a 1920x1080 frame with two planes in a few
// milliseconds): the patterns are built once per process, and the
// functions may be called from several threads at once.
#pragma once

#include <cstdint>

#include "sim/screen/frame.h"
#include "sim/screen/scene.h"

namespace dispmw::sim::screen {

// The panel's frame, scene.width x scene.height (at most kMaxPanelWidth x
// kMaxPanelHeight), every pixel opaque.  `frame_counter` moves each video
// plane's moving element, so that successive frames of a live view differ.
[[nodiscard]] Frame compose(const Scene &scene, uint64_t frame_counter);

// Outlines every window of the scene on the frame and labels it with its
// plane and coordinates ("MAIN DISP (480,270,960,540) SRC (0,0,1920,1080)");
// windows with nothing on the panel are listed at its bottom left.
void draw_overlay(Frame &frame, const Scene &scene);

// The colours that draw_overlay() outlines each plane's window in.
inline constexpr Rgba kOverlayMain{0, 255, 255, 255};
inline constexpr Rgba kOverlaySub{255, 255, 0, 255};
inline constexpr Rgba kOverlayOsd{255, 0, 255, 255};

} // namespace dispmw::sim::screen
