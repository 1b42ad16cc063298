// SPDX-License-Identifier: MIT
#include "sim/screen/compose.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/screen/colour.h"
#include "sim/screen/font.h"
#include "sim/screen/patterns.h"

namespace dispmw::sim::screen {
namespace {

constexpr Rgba kBlack{0, 0, 0, 255};

// A part of the panel: columns x0..x1-1, rows y0..y1-1.
struct Rect {
    int64_t x0 = 0;
    int64_t y0 = 0;
    int64_t x1 = 0;
    int64_t y1 = 0;

    // Also true for a rectangle turned inside out, which is what clip returns for a window beside
    // the panel: x 2000, width 100 on a 1920 panel gives columns 2000 to 1920.
    [[nodiscard]] bool empty() const noexcept { return x0 >= x1 || y0 >= y1; }
};

// The part of a window that lies on the panel; empty for an empty window.
Rect clip(const Window &w, uint32_t width, uint32_t height) noexcept
{
    // An empty window must not reach map_axis, which divides by its length.
    if (w.w <= 0 || w.h <= 0)
        return Rect{};
    // The start is widened before the sum, so x + w cannot overflow for a window far off the
    // panel.
    return Rect{std::max<int64_t>(w.x, 0), std::max<int64_t>(w.y, 0), std::min<int64_t>(int64_t{w.x} + w.w, width),
                std::min<int64_t>(int64_t{w.y} + w.h, height)};
}

uint32_t pack(Rgba c) noexcept
{
    // Keeps the bytes in the order r, g, b, a, whatever the machine's byte order, so copying the
    // four bytes stores a pixel as the frame holds it.
    return std::bit_cast<uint32_t>(c);
}

// Does no bounds check: callers pass coordinates already clipped to the panel.
uint8_t *at(Frame &f, int64_t x, int64_t y) noexcept
{
    return f.rgba.data() + (static_cast<std::size_t>(y) * f.width + static_cast<std::size_t>(x)) * 4;
}

void fill_row(uint8_t *out, int64_t count, uint32_t colour) noexcept
{
    // Copied with memcpy because the frame is an array of bytes, not of uint32_t.
    for (int64_t i = 0; i < count; ++i, out += 4)
        std::memcpy(out, &colour, 4);
}

void fill_rect(Frame &f, const Rect &r, Rgba c) noexcept
{
    const uint32_t colour = pack(c);
    for (int64_t y = r.y0; y < r.y1; ++y)
        fill_row(at(f, r.x0, y), r.x1 - r.x0, colour);
}

// For panel coordinates first..last-1 of a window at dst_start, dst_len
// long, the source coordinate that each shows (nearest neighbour, at pixel
// centres) of a source window at src_start, src_len long; -1 where that
// lies outside the source, 0..source_len-1.  Both lengths are positive and
// below 2^31, and first..last lies within the window, so the product stays
// below 2^63.
void map_axis(int64_t src_start, int64_t src_len, int64_t dst_start, int64_t dst_len, int64_t first, int64_t last,
              int64_t source_len, std::vector<int32_t> &out)
{
    out.resize(static_cast<std::size_t>(last - first));
    // The doubled length keeps the half-pixel centre in whole numbers: the centre of panel pixel k
    // is (2k + 1) / 2. Showing 4 source pixels on 2 gives 4/4 = 1 and 12/4 = 3; showing 2 on 4
    // gives 0, 0, 1, 1.
    const auto den = 2 * static_cast<uint64_t>(dst_len);
    for (int64_t p = first; p < last; ++p) {
        const auto offset = static_cast<uint64_t>(p - dst_start);
        // The source start is added after the division, so the quotient is never negative and a
        // window starting left of the source is rounded like any other.
        const int64_t u = src_start + static_cast<int64_t>((2 * offset + 1) * static_cast<uint64_t>(src_len) / den);
        out[static_cast<std::size_t>(p - first)] = u >= 0 && u < source_len ? static_cast<int32_t>(u) : -1;
    }
}

// The palette as a plane's adjustment leaves it, packed for storing.
std::vector<uint32_t> adjusted_palette(const Adjustment &adjustment)
{
    // Adjusting each palette entry once spares the matrix for every pixel. Alpha passes through
    // unchanged, and draw_osd needs it for blending.
    const std::vector<Rgba> &base = palette();
    std::vector<uint32_t> out(base.size());
    for (std::size_t i = 0; i < base.size(); ++i)
        out[i] = pack(adjustment.apply(base[i]));
    return out;
}

// The first and one past the last index whose value lies in from..from+len-1
// (the maps are ascending where they are not -1); equal when there is none.
std::pair<std::size_t, std::size_t> span_within(const std::vector<int32_t> &map, int32_t from, int32_t len)
{
    // The map's size stands for "not found yet". For a map of 0, 0, 1, 1, 2, 2, a from of 1 and a
    // len of 1 the result is 2 and 4.
    std::size_t first = map.size();
    std::size_t last = map.size();
    for (std::size_t i = 0; i < map.size(); ++i) {
        // Written as a difference so that from + len is never formed and cannot overflow.
        if (map[i] >= from && map[i] - from < len) {
            if (first == map.size())
                first = i;
            last = i + 1;
        }
    }
    return {first, first == map.size() ? first : last};
}

// One entry for each column and row of the clipped part, so index 0 belongs to r.x0 or r.y0 and
// not to the panel's edge.
struct Maps {
    std::vector<int32_t> x;
    std::vector<int32_t> y;
};

// A source window of `source` shown in the panel part `r` of window `place`.
void map_window(const Window &source, const Window &place, const Rect &r, int64_t source_width, int64_t source_height,
                Maps &maps)
{
    map_axis(source.x, source.w, place.x, place.w, r.x0, r.x1, source_width, maps.x);
    map_axis(source.y, source.h, place.y, place.h, r.y0, r.y1, source_height, maps.y);
}

// Paints over what is in the frame already, and returning early leaves that showing. The pattern
// is drawn first and its moving element on top, both through the same maps, so the element is
// scaled and cropped exactly like the picture.
void draw_video(Frame &f, const Scene &scene, std::size_t plane, uint64_t frame_counter, Rgba background)
{
    const VideoPlane &v = scene.video[plane];
    if (v.state == PlaneState::Unused)
        return;
    const Rect r = clip(v.display, f.width, f.height);
    if (r.empty())
        return;
    const bool layer = plane == kSubPlane && scene.vpp2_background_layer;
    // A closed plane shows no picture: its window turns black, or shows the background layer if
    // that is on for this plane, or else stays as the earlier drawing left it.
    if (v.state == PlaneState::Closed) {
        if (scene.black_screen_after_close)
            fill_rect(f, r, kBlack);
        else if (layer)
            fill_rect(f, r, background);
        return;
    }
    // map_axis needs positive lengths, so an empty source window must stop here.
    if (v.source.w <= 0 || v.source.h <= 0) {
        if (layer)
            fill_rect(f, r, background);
        return;
    }

    // Where the source window reaches past the source frame there is no
    // picture: black, or the background layer beneath.
    const uint32_t gap = pack(layer ? background : kBlack);
    const std::vector<uint32_t> colours = adjusted_palette(video_adjustment(scene.picture, v.luma));
    const IndexedImage &image = pattern_image(v.pattern);
    Maps maps;
    map_window(v.source, v.display, r, image.width, image.height, maps);

    const auto columns = static_cast<int64_t>(maps.x.size());
    for (int64_t y = r.y0; y < r.y1; ++y) {
        uint8_t *out = at(f, r.x0, y);
        const int32_t sy = maps.y[static_cast<std::size_t>(y - r.y0)];
        // The whole source row is missing, so the row is filled without looking at the columns.
        if (sy < 0) {
            fill_row(out, columns, gap);
            continue;
        }
        const uint16_t *row =
            image.pixels.data() + static_cast<std::size_t>(sy) * static_cast<std::size_t>(image.width);
        for (int64_t i = 0; i < columns; ++i, out += 4) {
            const int32_t sx = maps.x[static_cast<std::size_t>(i)];
            const uint32_t c = sx >= 0 ? colours[row[sx]] : gap;
            std::memcpy(out, &c, 4);
        }
    }

    // The moving element, only where it shows.
    const Element e = moving_element(v.pattern, frame_counter);
    // Works back from the element's source rectangle to the panel columns and rows that show it;
    // if either range is empty, nothing is drawn.
    const auto [x_first, x_last] = span_within(maps.x, e.rect.x, e.rect.w);
    const auto [y_first, y_last] = span_within(maps.y, e.rect.y, e.rect.h);
    for (std::size_t j = y_first; j < y_last; ++j) {
        uint8_t *out = at(f, r.x0 + static_cast<int64_t>(x_first), r.y0 + static_cast<int64_t>(j));
        const int32_t ey = maps.y[j] - e.rect.y;
        for (std::size_t i = x_first; i < x_last; ++i, out += 4) {
            // Each map is -1 only at its ends and ascends between them, so every entry in the span
            // lies within the element and the difference is a valid position in its image.
            const uint32_t c = colours[e.image.at(maps.x[i] - e.rect.x, ey)];
            std::memcpy(out, &c, 4);
        }
    }
}

uint8_t blend(uint8_t over, uint8_t under, uint8_t alpha) noexcept
{
    // Adding 127 rounds to nearest. 200 over 100 at alpha 128 is (25600 + 12700 + 127) / 255 =
    // 150; alpha 255 gives exactly over, and alpha 0 exactly under.
    return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
}

void draw_osd(Frame &f, const Scene &scene, Rgba background)
{
    const OsdPlane &osd = scene.osd;
    if (!osd.shown)
        return;
    const IndexedImage &canvas = osd_canvas();
    const Window whole{0, 0, canvas.width, canvas.height};
    // Without scaling the canvas lies pixel for pixel at the panel's origin, cut off by clip on a
    // smaller panel.
    const Window place = osd.scaling ? osd.rect : whole;
    const Rect r = clip(place, f.width, f.height);
    if (r.empty())
        return;
    // Covers the video already drawn in this part, so translucent OSD pixels blend with the
    // background colour instead.
    if (scene.g2d_background_layer)
        fill_rect(f, r, background);

    const std::vector<uint32_t> colours = adjusted_palette(osd_adjustment(scene.picture, osd.luma));
    Maps maps;
    // The source window is the whole canvas, so these maps hold no -1. The row index and the
    // binary searches below depend on that.
    map_window(whole, place, r, canvas.width, canvas.height, maps);
    const std::vector<std::vector<Run>> &runs = osd_runs();
    for (int64_t y = r.y0; y < r.y1; ++y) {
        const auto sy = static_cast<std::size_t>(maps.y[static_cast<std::size_t>(y - r.y0)]);
        const uint16_t *row = canvas.pixels.data() + sy * static_cast<std::size_t>(canvas.width);
        // Only the panel columns that show a run: the map ascends.
        for (const Run &run : runs[sy]) {
            // Finds the panel columns that show source columns run.first to run.last - 1. In a map
            // of 0, 0, 1, 1, 2, 2 a run from 1 to 2 covers indices 2 and 3; when the canvas is
            // shrunk, a run may match no column.
            const auto first = std::lower_bound(maps.x.begin(), maps.x.end(), run.first);
            const auto last = std::lower_bound(first, maps.x.end(), run.last);
            uint8_t *out = at(f, r.x0 + (first - maps.x.begin()), y);
            for (auto it = first; it != last; ++it, out += 4) {
                const uint16_t index = row[*it];
                Rgba c = std::bit_cast<Rgba>(colours[index]);
                // An opaque pixel simply replaces what is there. The others blend with the frame's
                // present bytes, which is why the OSD has to be drawn after the video, and the
                // result is stored as opaque.
                if (c.a != 255) {
                    c.r = blend(c.r, out[0], c.a);
                    c.g = blend(c.g, out[1], c.a);
                    c.b = blend(c.b, out[2], c.a);
                    c.a = 255;
                }
                std::memcpy(out, &c, 4);
            }
        }
    }
}

// ---- The overlay ----------------------------------------------------------

std::string window_text(const Window &w)
{
    // '(' as a char: GCC 12 warns falsely (-Wrestrict, bug 105329) on "(" + a temporary string.
    return '(' + std::to_string(w.x) + "," + std::to_string(w.y) + "," + std::to_string(w.w) + "," +
           std::to_string(w.h) + ")";
}

// Draws straight into the caller's frame. The scale sets the text size, the outline's thickness
// and the padding alike; the boxes of labels drawn so far are kept so that later ones can avoid
// them.
struct Labeller {
    Frame &frame;
    int scale;
    std::vector<Rect> placed;

    void plot(int64_t x, int64_t y, Rgba c)
    {
        // Tested for each pixel because a long label can run past the panel's edge.
        if (x >= 0 && y >= 0 && x < frame.width && y < frame.height)
            std::memcpy(at(frame, x, y), &c, 4);
    }

    // A part of the panel, r within it.
    void fill(const Rect &r, Rgba c)
    {
        const Rect inside{std::max<int64_t>(r.x0, 0), std::max<int64_t>(r.y0, 0), std::min<int64_t>(r.x1, frame.width),
                          std::min<int64_t>(r.y1, frame.height)};
        if (!inside.empty())
            fill_rect(frame, inside, c);
    }

    void outline(const Rect &r, Rgba c)
    {
        // The four strips are laid inward from the edges, so the outline of a window as large as
        // the panel still shows.
        const int64_t t = scale;
        fill(Rect{r.x0, r.y0, r.x1, r.y0 + t}, c);
        fill(Rect{r.x0, r.y1 - t, r.x1, r.y1}, c);
        fill(Rect{r.x0, r.y0, r.x0 + t, r.y1}, c);
        fill(Rect{r.x1 - t, r.y0, r.x1, r.y1}, c);
    }

    // The text on a black box; a window's label moves down past the labels
    // already there.
    void label(int64_t x, int64_t y, const std::string &text, Rgba c, bool stack)
    {
        const int64_t pad = scale;
        Rect box{x, y, x + text_width(text, scale) + 2 * pad, y + text_height(scale) + 2 * pad};
        // Starts over after any move, since stepping below one label may land on another that was
        // already passed. Each move goes down past a box, and there are finitely many, so it ends.
        for (bool moved = stack; moved;) {
            moved = false;
            for (const Rect &p : placed) {
                if (box.x0 < p.x1 && p.x0 < box.x1 && box.y0 < p.y1 && p.y0 < box.y1) {
                    // Leaves one free row: a box at 10 that meets a label ending at 30 moves by
                    // 21, to 31.
                    const int64_t down = p.y1 - box.y0 + 1;
                    box.y0 += down;
                    box.y1 += down;
                    moved = true;
                }
            }
        }
        // Labels placed without stacking are remembered too, though they are not moved themselves.
        placed.push_back(box);
        fill(box, kBlack);
        for_each_text_pixel(text, box.x0 + pad, box.y0 + pad, scale, [&](int64_t px, int64_t py) { plot(px, py, c); });
    }
};

} // namespace

// The order of drawing is the stacking: background, video planes by rising index, then the OSD,
// each over the last.
Frame compose(const Scene &scene, uint64_t frame_counter)
{
    Frame f;
    // The scene's size is capped before the buffer is allocated, so the frame may be smaller than
    // the scene asks for.
    f.width = std::min(scene.width, kMaxPanelWidth);
    f.height = std::min(scene.height, kMaxPanelHeight);
    f.rgba.resize(std::size_t{f.width} * f.height * 4);
    const Rect panel{0, 0, f.width, f.height};
    if (scene.black_panel || !scene.display_enabled) {
        fill_rect(f, panel, kBlack);
        return f;
    }
    const Rgba background = background_colour(scene);
    fill_rect(f, panel, background);
    for (std::size_t plane = 0; plane < kVideoPlanes; ++plane)
        draw_video(f, scene, plane, frame_counter, background);
    draw_osd(f, scene, background);
    return f;
}

void draw_overlay(Frame &frame, const Scene &scene)
{
    // The drawing code trusts width and height to match the buffer, so a frame where they disagree
    // is left untouched.
    if (frame.rgba.size() != std::size_t{frame.width} * frame.height * 4)
        return;
    Labeller labeller{frame, frame.width >= 960 ? 2 : 1, {}};
    std::vector<std::pair<std::string, Rgba>> off_panel;
    const auto show = [&](const Window &w, const std::string &text, Rgba c) {
        // The outline follows the visible part of the window, while the text gives its full
        // coordinates.
        const Rect r = clip(w, frame.width, frame.height);
        if (r.empty()) {
            // Such a window has no place for its label, so the text is kept until the others are
            // drawn.
            off_panel.emplace_back(text + " OFF PANEL", c);
            return;
        }
        labeller.outline(r, c);
        labeller.label(r.x0 + 2 * labeller.scale, r.y0 + 2 * labeller.scale, text, c, true);
    };

    // Indexed by plane number, as scene.video is.
    const char *names[kVideoPlanes] = {"MAIN", "SUB"};
    const Rgba colours[kVideoPlanes] = {kOverlayMain, kOverlaySub};
    for (std::size_t plane = 0; plane < kVideoPlanes; ++plane) {
        const VideoPlane &v = scene.video[plane];
        if (v.state == PlaneState::Unused)
            continue;
        std::string text = std::string(names[plane]) + (v.state == PlaneState::Closed ? " CLOSED" : "") + " DISP " +
                           window_text(v.display) + " SRC " + window_text(v.source);
        show(v.display, text, colours[plane]);
    }
    if (scene.osd.shown) {
        const Window place = scene.osd.scaling ? scene.osd.rect : Window{0, 0, kSourceWidth, kSourceHeight};
        show(place, "OSD " + window_text(place) + (scene.osd.scaling ? " SCALED" : ""), kOverlayOsd);
    }

    // Bottom up from the bottom left corner.
    int64_t y = int64_t{frame.height} - text_height(labeller.scale) - 4 * labeller.scale;
    // Walked backwards while y climbs, so the labels read from top to bottom in the order they
    // were collected.
    for (auto it = off_panel.rbegin(); it != off_panel.rend(); ++it) {
        labeller.label(2 * labeller.scale, y, it->first, it->second, false);
        // A label's box is the text height plus 2 * scale, so this step leaves a gap of 2 * scale
        // between boxes.
        y -= text_height(labeller.scale) + 4 * labeller.scale;
    }
}

} // namespace dispmw::sim::screen
