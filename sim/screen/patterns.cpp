// SPDX-License-Identifier: MIT
#include "sim/screen/patterns.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sim/screen/font.h"

namespace dispmw::sim::screen {
namespace {

// Paints the planes' pictures as 16-bit palette indices and builds the palette that gives those
// indices their colours. Small drawing helpers write indices into an image, the make_ functions
// layer them into whole pictures, and later drawing overwrites earlier drawing because indices are
// never blended. The public accessors keep each result in a function-local static, so it is built
// on first use, even with several threads, and then shared by const reference. The OSD runs are
// derived from the finished OSD canvas, while the moving element is built afresh on each call and
// depends on nothing but its arguments.
IndexedImage blank(int32_t width, int32_t height, uint16_t index)
{
    IndexedImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), index);
    return image;
}

// Tests each pixel against the image, so the rectangle may hang over an edge or lie outside it. A
// width or height of zero or less paints nothing. The ends x + w and y + h are computed in 32 bits
// and must not overflow.
void fill(IndexedImage &image, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t index)
{
    for (int32_t row = y; row < y + h; ++row)
        for (int32_t col = x; col < x + w; ++col)
            if (row >= 0 && row < image.height && col >= 0 && col < image.width)
                image.pixels[static_cast<std::size_t>(row) * static_cast<std::size_t>(image.width) +
                             static_cast<std::size_t>(col)] = index;
}

// The edges lie inside the rectangle, so its outer size stays w x h. The corners are painted
// twice, which is harmless because fill() overwrites.
void frame_rect(IndexedImage &image, int32_t x, int32_t y, int32_t w, int32_t h, int32_t thickness, uint16_t index)
{
    fill(image, x, y, w, thickness, index);
    fill(image, x, y + h - thickness, w, thickness, index);
    fill(image, x, y, thickness, h, index);
    fill(image, x + w - thickness, y, thickness, h, index);
}

// Writes the lit pixels alone, so whatever lies behind the glyphs stays. The bounds test is needed
// because for_each_text_pixel() does not clip.
void text(IndexedImage &image, std::string_view s, int32_t x, int32_t y, int scale, uint16_t index)
{
    for_each_text_pixel(s, x, y, scale, [&](int64_t px, int64_t py) {
        if (px >= 0 && px < image.width && py >= 0 && py < image.height)
            image.pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(image.width) +
                         static_cast<std::size_t>(px)] = index;
    });
}

// A hue at 75 %, full saturation: the HSV hexcone.
Rgba hue_colour(int degrees)
{
    const double h = degrees / 60.0;
    // The component that rises or falls within a 60-degree sector. For 90 degrees h is 1.5 and x
    // is 0.5, so sector 1 gives r = 0.5, g = 1, b = 0, which level() rounds to (96, 191, 0).
    const double x = 1.0 - std::fabs(std::fmod(h, 2.0) - 1.0);
    double r = 0, g = 0, b = 0;
    switch (degrees / 60) {
    case 0:
        r = 1, g = x;
        break;
    case 1:
        r = x, g = 1;
        break;
    case 2:
        g = 1, b = x;
        break;
    case 3:
        g = x, b = 1;
        break;
    case 4:
        r = x, b = 1;
        break;
    default:
        r = 1, b = x;
        break;
    }
    const auto level = [](double v) { return static_cast<uint8_t>(std::lround(v * kBarLevel)); };
    return Rgba{level(r), level(g), level(b), 255};
}

std::vector<Rgba> make_palette()
{
    // Starting from opaque black gives the unnamed entries between kOsdHighlight and kGrey0 a
    // defined colour too.
    std::vector<Rgba> p(kPaletteSize, Rgba{0, 0, 0, 255});
    p[kTransparent] = Rgba{0, 0, 0, 0};
    constexpr uint8_t L = kBarLevel;
    // The order must match the one documented at kBar0, since make_bars() picks a bar by adding
    // its column number to kBar0.
    const Rgba bars[8] = {{L, L, L, 255}, {L, L, 0, 255}, {0, L, L, 255}, {0, L, 0, 255},
                          {L, 0, L, 255}, {L, 0, 0, 255}, {0, 0, L, 255}, {0, 0, 0, 255}};
    for (int i = 0; i < 8; ++i)
        p[kBar0 + i] = bars[i];
    p[kGridLineColour] = Rgba{224, 224, 224, 255};
    p[kGridCellEven] = Rgba{32, 40, 64, 255};
    p[kGridCellOdd] = Rgba{56, 64, 96, 255};
    p[kGridLabel] = Rgba{255, 224, 64, 255};
    p[kLabelText] = Rgba{255, 255, 255, 255};
    p[kElementFace] = Rgba{240, 240, 240, 255};
    p[kElementInk] = Rgba{16, 16, 16, 255};
    p[kOsdBorderColour] = Rgba{255, 128, 0, 255};
    // The one entry with partial alpha. Its index is not kTransparent, so osd_runs() includes
    // these pixels and whoever draws the runs has to blend them.
    p[kOsdPanel] = Rgba{16, 24, 48, 192};
    p[kOsdPanelEdge] = Rgba{255, 255, 255, 255};
    p[kOsdText] = Rgba{255, 255, 255, 255};
    p[kOsdHighlight] = Rgba{0, 96, 192, 255};
    for (int i = 0; i < 256; ++i)
        p[kGrey0 + i] = Rgba{uint8_t(i), uint8_t(i), uint8_t(i), 255};
    for (int i = 0; i < 360; ++i)
        p[kHue0 + i] = hue_colour(i);
    return p;
}

// Each band maps x to a palette range by multiplying before dividing, which spreads the range over
// the full width. The last column, 1919, gives bar 7, grey 1919 * 256 / 1920 = 255 and hue 1919 *
// 360 / 1920 = 359, so no index leaves its range.
IndexedImage make_bars()
{
    IndexedImage image = blank(kSourceWidth, kSourceHeight, kBar0);
    for (int32_t y = 0; y < kSourceHeight; ++y) {
        for (int32_t x = 0; x < kSourceWidth; ++x) {
            uint16_t index;
            if (y < kBarsHeight)
                index = static_cast<uint16_t>(kBar0 + x / kBarWidth);
            else if (y < kSweepTop)
                index = static_cast<uint16_t>(kGrey0 + x * 256 / kSourceWidth);
            else
                index = static_cast<uint16_t>(kHue0 + x * 360 / kSourceWidth);
            image.pixels[static_cast<std::size_t>(y) * kSourceWidth + static_cast<std::size_t>(x)] = index;
        }
    }
    // Drawn after the bands so that they don't overwrite it. It covers columns 24 to 355 of the
    // ramp, where the greys run from 3 to 47, so white text stands out.
    text(image, "BARS 1920x1080", 24, kRampTop + 24, 4, kLabelText);
    return image;
}

IndexedImage make_grid()
{
    IndexedImage image = blank(kSourceWidth, kSourceHeight, kGridCellEven);
    for (int32_t y = 0; y < kSourceHeight; ++y) {
        for (int32_t x = 0; x < kSourceWidth; ++x) {
            // The cells' own lines are at their top and left, so the picture's right and bottom
            // edges need the two extra tests to be closed.
            const bool line = x % kGridCell < kGridLine || y % kGridCell < kGridLine || x >= kSourceWidth - kGridLine ||
                              y >= kSourceHeight - kGridLine;
            const bool odd = (x / kGridCell + y / kGridCell) % 2 != 0;
            image.pixels[static_cast<std::size_t>(y) * kSourceWidth + static_cast<std::size_t>(x)] =
                line  ? kGridLineColour
                : odd ? kGridCellOdd
                      : kGridCellEven;
        }
    }
    // The longest label, "1800,960", is (8 * 6 - 1) * 2 = 94 pixels wide and starts 8 pixels in,
    // so it stays inside its 120-pixel cell.
    for (int32_t y = 0; y < kSourceHeight; y += kGridCell) {
        for (int32_t x = 0; x < kSourceWidth; x += kGridCell) {
            const std::string label = std::to_string(x) + "," + std::to_string(y);
            text(image, label, x + 8, y + 8, 2, kGridLabel);
        }
    }
    return image;
}

// Painted from back to front: border, panel, panel edge, then the texts. The highlight replaces
// the translucent panel index, so the first item's row is opaque and its text must follow the
// fill.
IndexedImage make_osd()
{
    IndexedImage image = blank(kSourceWidth, kSourceHeight, kTransparent);
    frame_rect(image, 0, 0, kSourceWidth, kSourceHeight, kOsdBorder, kOsdBorderColour);
    // A menu as a home UI would show it.
    constexpr int32_t x = 96, y = 96, w = 576, h = 420;
    fill(image, x, y, w, h, kOsdPanel);
    frame_rect(image, x, y, w, h, 3, kOsdPanelEdge);
    text(image, "OSD", x + 24, y + 24, 8, kOsdText);
    const std::string_view items[] = {"PICTURE", "SOUND", "CHANNELS", "SETUP"};
    for (int i = 0; i < 4; ++i) {
        const int32_t top = y + 120 + i * 72;
        if (i == 0)
            fill(image, x + 12, top - 12, w - 24, 60, kOsdHighlight);
        text(image, items[i], x + 36, top, 5, kOsdText);
    }
    return image;
}

} // namespace

const std::vector<Rgba> &palette()
{
    static const std::vector<Rgba> p = make_palette();
    return p;
}

// The first call builds both patterns, whichever one is asked for. Any value other than Grid gives
// the bars.
const IndexedImage &pattern_image(Pattern pattern)
{
    static const IndexedImage bars = make_bars();
    static const IndexedImage grid = make_grid();
    return pattern == Pattern::Grid ? grid : bars;
}

const IndexedImage &osd_canvas()
{
    static const IndexedImage osd = make_osd();
    return osd;
}

// Rows are indexed by y and each run is as long as possible. Row 50 crosses just the border and
// gives {0, 24} and {1896, 1920}; row 100 also crosses the menu and has {96, 672} between them.
const std::vector<std::vector<Run>> &osd_runs()
{
    static const std::vector<std::vector<Run>> runs = [] {
        const IndexedImage &canvas = osd_canvas();
        std::vector<std::vector<Run>> out(static_cast<std::size_t>(canvas.height));
        for (int32_t y = 0; y < canvas.height; ++y) {
            // The loop header has no step: both branches must advance x, or the scan would never
            // end.
            for (int32_t x = 0; x < canvas.width;) {
                if (canvas.at(x, y) == kTransparent) {
                    ++x;
                    continue;
                }
                const int32_t first = x;
                while (x < canvas.width && canvas.at(x, y) != kTransparent)
                    ++x;
                out[static_cast<std::size_t>(y)].push_back(Run{first, x});
            }
        }
        return out;
    }();
    return runs;
}

Element moving_element(Pattern pattern, uint64_t frame_counter)
{
    // To and fro: right for `travel` pixels, then back.
    constexpr int64_t travel = kSourceWidth - kElementWidth;
    constexpr uint64_t period = 2 * travel / kElementStep;
    // Taking the remainder first keeps the product small for any 64-bit counter. With travel 1728
    // and period 432, frame 216 reaches x = 1728, frame 217 gives 1736 and is folded back to 1720,
    // and frame 432 starts again at 0.
    int64_t x = static_cast<int64_t>(frame_counter % period) * kElementStep;
    if (x > travel)
        x = 2 * travel - x;
    // On the grid the box is centred vertically, at row 486. On the bars it covers rows 612 to
    // 719, ending exactly where the grey ramp begins.
    const int32_t y = pattern == Pattern::Grid ? (kSourceHeight - kElementHeight) / 2 : 612;

    Element e;
    e.rect = Window{static_cast<int32_t>(x), y, kElementWidth, kElementHeight};
    e.image = blank(kElementWidth, kElementHeight, kElementFace);
    frame_rect(e.image, 0, 0, kElementWidth, kElementHeight, 4, kElementInk);
    char number[24];
    // The remainder limits the number to eight digits, at most (8 * 6 - 1) * 4 = 188 pixels, so it
    // fits the 192-pixel box. The number shown wraps to 0 after 99999999.
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(frame_counter % 100000000u));
    const int scale = 4;
    const auto tw = static_cast<int32_t>(text_width(number, scale));
    const auto th = static_cast<int32_t>(text_height(scale));
    text(e.image, number, (kElementWidth - tw) / 2, (kElementHeight - th) / 2, scale, kElementInk);
    return e;
}

} // namespace dispmw::sim::screen
