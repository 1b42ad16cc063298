// SPDX-License-Identifier: MIT
// A composed picture: 8-bit RGBA, rows top to bottom, no padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dispmw::sim::screen {

// One pixel as it lies in a frame's bytes: red, green, blue, alpha.
struct Rgba {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 255;

    friend bool operator==(const Rgba &, const Rgba &) = default;
};
static_assert(sizeof(Rgba) == 4);

struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba; // width * height * 4 bytes

    // The pixel at (x, y), which must lie in the frame.
    [[nodiscard]] Rgba pixel(uint32_t x, uint32_t y) const noexcept
    {
        const std::size_t at = (std::size_t{y} * width + x) * 4;
        return Rgba{rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
    }
};

} // namespace dispmw::sim::screen
