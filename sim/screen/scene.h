// SPDX-License-Identifier: MIT
// What the panel shows, as plain values: the compositor draws a frame from
// a Scene and knows nothing of how the driver model keeps its settings
// (scene_from_state() fills one from them).  Every field takes any value;
// the defaults are a 1920x1080 panel with a black background, the main
// plane showing its whole source frame and every adjustment neutral.
// docs/screen.md says what each value does to the picture.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dispmw::sim::screen {

// The source frame of every video plane, and the OSD canvas.
inline constexpr int32_t kSourceWidth = 1920;
inline constexpr int32_t kSourceHeight = 1080;

// A larger panel is drawn at this size, so that no setting makes the
// compositor allocate without bound.
inline constexpr uint32_t kMaxPanelWidth = 7680;
inline constexpr uint32_t kMaxPanelHeight = 4320;

// A rectangle as the driver takes it (the fields of DispWindow).  A width or
// height of zero or less is an empty window: it draws nothing.
struct Window {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = kSourceWidth;
    int32_t h = kSourceHeight;

    friend bool operator==(const Window &, const Window &) = default;
};

// The source frame a video plane shows.
enum class Pattern : uint8_t {
    Bars, // colour bars, a grey ramp and a hue sweep
    Grid, // a grid of 120-pixel cells, each labelled with its coordinates
};

// The video planes that a source plane mask addresses: bit 0 the main plane
// (VPP1), bit 1 the sub plane (VPP2), drawn above the main plane.  The other
// mask bits address no plane of this panel.
inline constexpr std::size_t kVideoPlanes = 2;
inline constexpr std::size_t kMainPlane = 0;
inline constexpr std::size_t kSubPlane = 1;

enum class PlaneState : uint8_t {
    Unused, // no command has addressed it: draws nothing
    Open,   // draws its source frame
    Closed, // switched off: draws nothing, or black with black screen after close
};

// Brightness and contrast of one plane (the video and OSD luma), added to
// the display path's adjustments.  0 and 0 are neutral.
struct Luma {
    int32_t brightness = 0; // added to luma, in 8-bit code values
    int32_t contrast = 0;   // luma gain (128 + contrast) / 128

    friend bool operator==(const Luma &, const Luma &) = default;
};

struct VideoPlane {
    PlaneState state = PlaneState::Unused;
    Window source;  // the crop of the source frame it shows
    Window display; // where on the panel it shows it, scaled to fit
    Pattern pattern = Pattern::Bars;
    Luma luma;

    friend bool operator==(const VideoPlane &, const VideoPlane &) = default;
};

// The OSD plane: a 1920x1080 canvas above the video planes, mostly
// transparent.  Unscaled it lies on the panel at (0,0), one to one; with
// scaling on, the whole canvas is scaled into the scaling rectangle.
struct OsdPlane {
    bool shown = false;   // the home UI or the OSD scaling is on
    bool scaling = false; // OSD scaling enabled for `window`
    uint32_t window = 0;  // the OSD window that this plane is
    Window rect;          // the scaling rectangle (16-bit values on the wire)
    Luma luma;

    friend bool operator==(const OsdPlane &, const OsdPlane &) = default;
};

// The picture adjustments of the display path, applied to the video planes.
struct Picture {
    uint32_t hue = 0;          // chroma rotation in degrees, read as signed; 0 neutral
    double saturation = 1.0;   // chroma gain; 1.0 neutral
    uint8_t contrast = 0x80;   // luma gain contrast / 128; 0x80 neutral
    uint8_t brightness = 0x80; // luma offset brightness - 128; 0x80 neutral
    bool pq_disabled = false;  // picture quality off: no adjustment at all, luma included

    friend bool operator==(const Picture &, const Picture &) = default;
};

struct Scene {
    // The panel, the output format.
    uint32_t width = 1920;
    uint32_t height = 1080;
    // The background colour's three components: Y, Cb, Cr, BT.709 limited
    // range (16..235, 16..240).  16, 128, 128 is black.
    std::array<uint8_t, 3> background{16, 128, 128};
    bool display_enabled = true;           // display instance 0 off: the panel is black
    bool black_panel = false;              // the panel is black
    bool black_screen_after_close = false; // a closed video plane shows black
    bool vpp2_background_layer = false;    // the background colour beneath the sub plane
    bool g2d_background_layer = false;     // the background colour beneath the OSD plane
    std::array<VideoPlane, kVideoPlanes> video{
        VideoPlane{PlaneState::Open, {}, {}, Pattern::Bars, {}},
        VideoPlane{PlaneState::Unused, {}, {}, Pattern::Grid, {}},
    };
    OsdPlane osd;
    Picture picture;

    friend bool operator==(const Scene &, const Scene &) = default;
};

} // namespace dispmw::sim::screen
