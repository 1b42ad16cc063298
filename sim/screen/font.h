// SPDX-License-Identifier: MIT
// A tiny built-in 5x7 bitmap font for the test patterns' labels and the
// snapshot overlay: digits, capitals (small letters are drawn as capitals,
// except x), and the punctuation that coordinates need.
#pragma once

#include <cstdint>
#include <string_view>

namespace dispmw::sim::screen {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphAdvance = 6; // one column of space between glyphs

// The rows of a character's glyph, top first, bit 4 the leftmost column; a
// character without a glyph is drawn as '?'.
[[nodiscard]] const uint8_t *glyph(char c) noexcept;

[[nodiscard]] constexpr int64_t text_width(std::string_view text, int scale) noexcept
{
    return text.empty() ? 0 : (int64_t(text.size()) * kGlyphAdvance - 1) * scale;
}

[[nodiscard]] constexpr int64_t text_height(int scale) noexcept
{
    return int64_t{kGlyphHeight} * scale;
}

// Calls plot(x, y) for every lit pixel of `text` with its top-left corner at
// (x, y), each glyph pixel a scale x scale block.  The caller clips.
template <class Plot>
void for_each_text_pixel(std::string_view text, int64_t x, int64_t y, int scale, Plot &&plot)
{
    for (char c : text) {
        const uint8_t *rows = glyph(c);
        for (int row = 0; row < kGlyphHeight; ++row)
            for (int col = 0; col < kGlyphWidth; ++col)
                if (rows[row] >> (kGlyphWidth - 1 - col) & 1u)
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                            plot(x + int64_t{col} * scale + dx, y + int64_t{row} * scale + dy);
        x += int64_t{kGlyphAdvance} * scale;
    }
}

} // namespace dispmw::sim::screen
