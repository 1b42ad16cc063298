// SPDX-License-Identifier: MIT
// A Scene from the driver's settings, read through a reader that knows
// nothing of scenes: the settings are named as the command catalogue names
// them (a command's `state`, its Key fields, its Value fields), and each
// value is decoded with the catalogue's field of the setter that sets it.
//
// What is read (docs/screen.md has the same table):
//   bg_color                         comp0, comp1, comp2        the background, Y Cb Cr
//   black_panel                      value                      non-zero: black panel
//   vpp_black_screen_after_close     enable                     non-zero: black screen after close
//   vpp2_background_layer            enable                     non-zero: layer beneath the sub plane
//   g2d_background_layer             enable                     non-zero: layer beneath the OSD
//   disp_enable       inst=0         enable                     zero: the panel's display is off
//   src_plane_enable  plane=M        enable                     plane selector M, read as a plane mask
//   src_win           mask=M         win                        a video plane's source window
//   disp_win          mask=M, disp=0 win                        a video plane's display window
//   video_luma        plane=0, 1     brightness, contrast       the main and sub plane's luma
//   osd_luma          plane=0        brightness, contrast       the OSD's luma
//   osd_scaling       window=0       enabled, x, y, w, h        OSD scaling ("enabled": the model's flag)
//   home_ui_enable                   enable                     non-zero: the OSD is shown
//   hue, saturation, contrast, brightness   disp=0              the display path's adjustments
//   pq_disable                       disabled                   the model's flag: no adjustments
//
// Display 0, instance 0, OSD window 0 and OSD plane 0 are the panel's.  A
// plane's value under a mask comes from the masks that have its bit: its
// own single-bit mask first, then masks of two bits, and so on, lower masks
// first among equals (the settings carry no order of their own).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/screen/scene.h"

namespace dispmw::sim::screen {

// The wire bytes of `field` of the setting `state` under `keys` (each of the
// state's Key fields by name, with its value), little-endian, as wide as the
// catalogue's field; nullopt when the field was never set (or there is no
// such setting).  A value of another width is taken as never set.
using StateReader = std::function<std::optional<std::vector<uint8_t>>(
    std::string_view state, std::span<const std::pair<std::string_view, uint64_t>> keys, std::string_view field)>;

// `base` with every value that `read` has replaced.  Planes addressed by no
// command keep base's state; a plane whose enable, source or display window
// was set is open unless its enable is zero, when it is closed.
[[nodiscard]] Scene scene_from_state(const StateReader &read, const Scene &base = Scene{});

} // namespace dispmw::sim::screen
