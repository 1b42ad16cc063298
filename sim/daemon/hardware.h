// SPDX-License-Identifier: MIT
// What the simulated TV has: its displays, its video planes and its OSD
// planes, and which selector of which command names one of them.  A display
// command whose selector names nothing the TV has is refused (-ENODEV), as a
// real driver may refuse it, instead of being kept under a key that no
// screen shows.
//
// The description is a small text file (dispsimd --hardware FILE), one
// kind a line, its members as numbers (decimal or 0x hex), '#' to the end of
// a line a comment:
//
//   displays 0 1     # the display selectors (dDispId, dInstId)
//   planes 1 2       # the video planes, each by its mask bit (1 main, 2 sub)
//   osds 0 1         # the OSD planes (EnableOsdScaling's window, dOsdId)
//
// A kind left out keeps its default; "any" as the whole file (or
// --hardware any) accepts every selector.  Which selectors are checked:
//   disp, inst            a display
//   mask (windows, scan)  a plane mask: not 0, and no bit of a plane not there
//   window (OSD scaling)  an OSD
//   plane (OSD luma)      an OSD
// Every other selector (sources, VPP and video ids, output ratios, the
// plane enable's plane) goes to the model unchecked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/catalogue.h"

namespace dispmw::sim {

class Hardware {
public:
    // The TV of docs/screen.md: the panel's display and a second one, the
    // main and the sub video plane, two OSD planes.
    Hardware();

    // A description file's text; nullopt with the line and reason in *error.
    static std::optional<Hardware> parse(std::string_view text, std::string *error);
    // Every selector accepted.
    static Hardware any();

    // True when every checked selector of `message` (a record of `command`)
    // names something this TV has; else false, with one line saying which
    // selector and what exists in *why.
    bool admits(const catalogue::Command &command, std::span<const uint8_t> message, char *why,
                std::size_t room) const noexcept;

    [[nodiscard]] bool open() const noexcept { return any_; }
    [[nodiscard]] const std::vector<uint32_t> &displays() const noexcept { return displays_; }
    [[nodiscard]] const std::vector<uint32_t> &planes() const noexcept { return planes_; }
    [[nodiscard]] const std::vector<uint32_t> &osds() const noexcept { return osds_; }

    // {"any":false,"displays":[0,1],"planes":[1,2],"osds":[0,1]}
    [[nodiscard]] nlohmann::json to_json() const;
    // "hardware: displays 0x0 0x1, planes 0x1 0x2, osds 0x0 0x1\n"
    [[nodiscard]] std::string to_text() const;

private:
    bool any_ = false;
    std::vector<uint32_t> displays_;
    std::vector<uint32_t> planes_;
    std::vector<uint32_t> osds_;
};

} // namespace dispmw::sim
