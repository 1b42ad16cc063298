// SPDX-License-Identifier: MIT
// The compositor on small panels, pixel by pixel: the background outside
// every window, the source window's corner where the display window starts,
// clipped and empty windows, the plane states and layers, the OSD, and the
// colour model's neutral values and directions.
//
// On a 64x36 panel a full-frame window scales the 1920x1080 source by 30:
// panel column X shows source column 30X + 15, row Y source row 30Y + 15.
// So bar k (source columns 240k..240k+239) is panel columns 8k..8k+7, the
// bars are rows 0..23, the grey ramp rows 24..29 (level 4X + 2) and the hue
// sweep rows 30..35.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "sim/screen/colour.h"
#include "sim/screen/compose.h"
#include "sim/screen/scene.h"

namespace dispmw::sim::screen {

void PrintTo(const Rgba &c, std::ostream *os)
{
    *os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

constexpr Rgba rgb(uint8_t r, uint8_t g, uint8_t b)
{
    return Rgba{r, g, b, 255};
}

constexpr Rgba kBlack = rgb(0, 0, 0);
constexpr Rgba kWhite75 = rgb(191, 191, 191);
constexpr Rgba kYellow75 = rgb(191, 191, 0);
constexpr Rgba kCyan75 = rgb(0, 191, 191);
constexpr Rgba kMagenta75 = rgb(191, 0, 191);
constexpr Rgba kOsdOrange = rgb(255, 128, 0);

constexpr Rgba grey(uint8_t level)
{
    return rgb(level, level, level);
}

// Y 63, Cb 102, Cr 240: red in BT.709 limited range.
constexpr std::array<uint8_t, 3> kRedYcc{63, 102, 240};
constexpr Rgba kRed = rgb(255, 1, 0);

// A 64x36 panel, a red background, the main plane showing the whole bars
// frame on the whole panel.
Scene small_scene()
{
    Scene s;
    s.width = 64;
    s.height = 36;
    s.background = kRedYcc;
    s.video[kMainPlane].display = Window{0, 0, 64, 36};
    return s;
}

// The same panel with no plane: the background alone.
Frame background_only(const Scene &s)
{
    Scene empty = s;
    for (VideoPlane &v : empty.video)
        v.state = PlaneState::Unused;
    empty.osd.shown = false;
    return compose(empty, 0);
}

TEST(ScreenBackground, ThreeComponentsAreBt709LimitedRangeYCbCr)
{
    struct Case {
        std::array<uint8_t, 3> ycc;
        Rgba expected;
    };
    const Case cases[] = {
        {{16, 128, 128}, kBlack},
        {{235, 128, 128}, rgb(255, 255, 255)},
        {{126, 128, 128}, grey(128)},
        {{63, 102, 240}, kRed},
        {{173, 42, 26}, rgb(0, 255, 1)},
        {{32, 240, 118}, rgb(1, 0, 255)},
        {{0, 0, 0}, rgb(0, 77, 0)},            // below the range: clamped per channel
        {{255, 255, 255}, rgb(255, 184, 255)}, // above it
    };
    for (const Case &c : cases) {
        Scene s;
        s.width = 8;
        s.height = 4;
        s.background = c.ycc;
        s.video[kMainPlane].state = PlaneState::Unused;
        const Frame f = compose(s, 0);
        ASSERT_EQ(f.width, 8u);
        ASSERT_EQ(f.height, 4u);
        ASSERT_EQ(f.rgba.size(), 8u * 4 * 4);
        for (uint32_t y = 0; y < f.height; ++y)
            for (uint32_t x = 0; x < f.width; ++x)
                ASSERT_EQ(f.pixel(x, y), c.expected) << int(c.ycc[0]) << "," << int(c.ycc[1]) << "," << int(c.ycc[2]);
    }
}

TEST(ScreenBackground, DefaultSceneIsFullHdMainPlaneOverBlack)
{
    const Scene s;
    const Frame f = compose(s, 0);
    ASSERT_EQ(f.width, 1920u);
    ASSERT_EQ(f.height, 1080u);
    EXPECT_EQ(f.pixel(0, 0), kWhite75);       // bar 0, one to one
    EXPECT_EQ(f.pixel(480, 300), kCyan75);    // bar 2
    EXPECT_EQ(f.pixel(1919, 300), kBlack);    // bar 7
    EXPECT_EQ(f.pixel(1000, 850), grey(133)); // the ramp: 1000 * 256 / 1920
}

TEST(ScreenGeometry, FullWindowScalesTheWholeSourceFrame)
{
    const Frame f = compose(small_scene(), 0);
    const Rgba bars[] = {kWhite75,   kYellow75,      kCyan75,        rgb(0, 191, 0),
                         kMagenta75, rgb(191, 0, 0), rgb(0, 0, 191), kBlack};
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(f.pixel(8 * k, 5), bars[k]) << "bar " << k;
        EXPECT_EQ(f.pixel(8 * k + 7, 12), bars[k]) << "bar " << k;
    }
    for (uint32_t x : {0u, 10u, 32u, 63u})
        EXPECT_EQ(f.pixel(x, 28), grey(uint8_t(4 * x + 2))) << x;
}

TEST(ScreenGeometry, SourceWindowCornerStartsTheDisplayWindowAndTheRestIsBackground)
{
    Scene s = small_scene();
    // Source columns 480..1439 (cyan to red bars), rows 360..899 (bars, then ramp).
    s.video[kMainPlane].source = Window{480, 360, 960, 540};
    s.video[kMainPlane].display = Window{8, 4, 32, 18};
    const Frame f = compose(s, 0);

    EXPECT_EQ(f.pixel(8, 4), kCyan75);     // source (495, 375)
    EXPECT_EQ(f.pixel(39, 21), grey(190)); // source (1425, 885): the ramp
    for (const auto &[x, y] : std::vector<std::pair<uint32_t, uint32_t>>{
             {7, 4}, {8, 3}, {40, 21}, {39, 22}, {0, 0}, {63, 35}, {7, 21}, {40, 4}})
        EXPECT_EQ(f.pixel(x, y), kRed) << x << "," << y;

    // Outside the window nothing differs from the background alone.
    const Frame bg = background_only(s);
    for (uint32_t y = 0; y < f.height; ++y) {
        for (uint32_t x = 0; x < f.width; ++x) {
            if (x < 8 || x >= 40 || y < 4 || y >= 22) {
                ASSERT_EQ(f.pixel(x, y), bg.pixel(x, y)) << x << "," << y;
            }
        }
    }
}

TEST(ScreenGeometry, WindowsReachingPastThePanelAreClipped)
{
    Scene s = small_scene();
    s.video[kMainPlane].display = Window{-32, -18, 64, 36}; // its bottom right quarter shows
    Frame f = compose(s, 0);
    EXPECT_EQ(f.pixel(0, 0), kMagenta75); // source (975, 555)
    EXPECT_EQ(f.pixel(31, 5), kBlack);    // source (1905, 705): bar 7
    EXPECT_EQ(f.pixel(32, 0), kRed);
    EXPECT_EQ(f.pixel(0, 18), kRed);

    s.video[kMainPlane].display = Window{48, 27, 64, 36}; // its top left quarter shows
    f = compose(s, 0);
    EXPECT_EQ(f.pixel(48, 27), kWhite75);
    EXPECT_EQ(f.pixel(63, 35), kYellow75); // source (465, 255)
    EXPECT_EQ(f.pixel(47, 35), kRed);
    EXPECT_EQ(f.pixel(63, 26), kRed);
}

TEST(ScreenGeometry, EmptyAndFarAwayWindowsDrawNothing)
{
    const Window full{0, 0, 64, 36};
    struct Case {
        Window source;
        Window display;
    };
    const Case cases[] = {
        {Window{}, Window{8, 4, 0, 18}},
        {Window{}, Window{8, 4, 32, 0}},
        {Window{}, Window{8, 4, -32, 18}},
        {Window{}, Window{8, 4, kMin, kMin}},
        {Window{0, 0, 0, 1080}, full},
        {Window{0, 0, 1920, -1}, full},
        {Window{}, Window{64, 0, 64, 36}},
        {Window{}, Window{0, 36, 64, 36}},
        {Window{}, Window{-64, 0, 64, 36}},
        {Window{}, Window{kMax, kMax, kMax, kMax}},
        {Window{}, Window{kMin, kMin, kMax, kMax}},
        {Window{kMax, kMax, kMax, kMax}, Window{kMin, kMin, kMax, kMax}},
    };
    for (const Case &c : cases) {
        Scene s = small_scene();
        s.video[kMainPlane].source = c.source;
        s.video[kMainPlane].display = c.display;
        const Frame f = compose(s, 0);
        EXPECT_EQ(f.rgba, background_only(s).rgba)
            << "display (" << c.display.x << "," << c.display.y << "," << c.display.w << "," << c.display.h << ")";
    }
}

TEST(ScreenGeometry, ExtremeValuesAreSafe)
{
    Scene s = small_scene();
    // The whole panel shows source columns and rows 0..63: the white bar.
    s.video[kMainPlane].source = Window{0, 0, kMax, kMax};
    s.video[kMainPlane].display = Window{0, 0, kMax, kMax};
    Frame f = compose(s, std::numeric_limits<uint64_t>::max());
    for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x)
            ASSERT_EQ(f.pixel(x, y), kWhite75) << x << "," << y;

    // A source window beyond the source frame has no picture: black.
    for (const Window source : {Window{kMax, kMax, kMax, kMax}, Window{kMin, kMin, kMax, kMax},
                                Window{kMin, 0, 1, 1080}, Window{1920, 0, 1920, 1080}}) {
        s.video[kMainPlane].source = source;
        s.video[kMainPlane].display = Window{0, 0, 64, 36};
        f = compose(s, 0);
        EXPECT_EQ(f.pixel(0, 0), kBlack);
        EXPECT_EQ(f.pixel(63, 35), kBlack);
    }

    // A panel of any size: at most the largest, and nothing for zero.
    s.width = std::numeric_limits<uint32_t>::max();
    s.height = 0;
    f = compose(s, 0);
    EXPECT_EQ(f.width, kMaxPanelWidth);
    EXPECT_EQ(f.height, 0u);
    EXPECT_TRUE(f.rgba.empty());
}

TEST(ScreenGeometry, SourceWindowPastTheFrameEdgeShowsBlackThere)
{
    Scene s = small_scene();
    s.video[kMainPlane].source = Window{-960, 0, 1920, 1080}; // the left half lies before the frame
    const Frame f = compose(s, 0);
    EXPECT_EQ(f.pixel(0, 5), kBlack);
    EXPECT_EQ(f.pixel(31, 5), kBlack);
    EXPECT_EQ(f.pixel(32, 5), kWhite75);  // source column 15
    EXPECT_EQ(f.pixel(40, 5), kYellow75); // source column 255
}

TEST(ScreenPlanes, SubPlaneIsDrawnAboveTheMainPlane)
{
    Scene s = small_scene();
    s.video[kSubPlane].state = PlaneState::Open;
    s.video[kSubPlane].display = Window{32, 18, 32, 18}; // the grid, at 60:1
    const Frame f = compose(s, 0);
    const Frame main_only = compose(small_scene(), 0);
    EXPECT_EQ(f.pixel(10, 5), kYellow75);
    // Grid cells are dark blue-grey, lines light grey: never a 75 % bar colour.
    EXPECT_NE(f.pixel(40, 24), main_only.pixel(40, 24));
    EXPECT_EQ(f.pixel(40, 24).b > f.pixel(40, 24).r, true);
    for (uint32_t y = 0; y < 18; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            ASSERT_EQ(f.pixel(x, y), main_only.pixel(x, y)) << x << "," << y;
}

TEST(ScreenPlanes, ClosedUnusedAndBlackScreenAfterClose)
{
    struct Case {
        const char *what;
        PlaneState state;
        bool black_screen;
        bool layer;
        Rgba inside; // at (10, 6), where the main plane shows yellow
    };
    const Case cases[] = {
        {"unused", PlaneState::Unused, false, false, kYellow75},
        {"unused, black screen", PlaneState::Unused, true, false, kYellow75},
        {"unused, layer", PlaneState::Unused, false, true, kYellow75},
        {"closed", PlaneState::Closed, false, false, kYellow75},
        {"closed, black screen", PlaneState::Closed, true, false, kBlack},
        {"closed, layer", PlaneState::Closed, false, true, kRed},
        {"closed, both", PlaneState::Closed, true, true, kBlack},
    };
    for (const Case &c : cases) {
        Scene s = small_scene();
        s.video[kSubPlane].state = c.state;
        s.video[kSubPlane].display = Window{8, 4, 16, 9};
        s.black_screen_after_close = c.black_screen;
        s.vpp2_background_layer = c.layer;
        const Frame f = compose(s, 0);
        EXPECT_EQ(f.pixel(10, 6), c.inside) << c.what;
        EXPECT_EQ(f.pixel(20, 15), kCyan75) << c.what; // outside the sub window
    }

    // A closed main plane with black screen: black where it was, the
    // background elsewhere.
    Scene s = small_scene();
    s.video[kMainPlane].state = PlaneState::Closed;
    s.video[kMainPlane].display = Window{8, 4, 16, 9};
    s.black_screen_after_close = true;
    const Frame f = compose(s, 0);
    EXPECT_EQ(f.pixel(10, 6), kBlack);
    EXPECT_EQ(f.pixel(30, 6), kRed);
}

TEST(ScreenPlanes, Vpp2BackgroundLayerFillsWhereTheSubPlaneHasNoPicture)
{
    Scene s = small_scene();
    s.video[kSubPlane].state = PlaneState::Open;
    s.video[kSubPlane].pattern = Pattern::Bars;
    s.video[kSubPlane].source = Window{-960, 0, 1920, 1080};
    s.video[kSubPlane].display = Window{0, 0, 64, 36};
    Frame f = compose(s, 0);
    EXPECT_EQ(f.pixel(5, 5), kBlack);
    EXPECT_EQ(f.pixel(40, 5), kYellow75);
    s.vpp2_background_layer = true;
    f = compose(s, 0);
    EXPECT_EQ(f.pixel(5, 5), kRed);
    EXPECT_EQ(f.pixel(40, 5), kYellow75);
    // An empty source window: the layer alone.
    s.video[kSubPlane].source = Window{0, 0, 0, 0};
    f = compose(s, 0);
    EXPECT_EQ(f.pixel(40, 5), kRed);
}

TEST(ScreenPlanes, BlackPanelAndDisabledDisplayHideEverything)
{
    for (const bool black_panel : {true, false}) {
        Scene s = small_scene();
        s.video[kSubPlane].state = PlaneState::Open;
        s.video[kSubPlane].display = Window{8, 4, 16, 9};
        s.osd.shown = true;
        s.black_panel = black_panel;
        s.display_enabled = black_panel; // one or the other
        const Frame f = compose(s, 0);
        for (uint32_t y = 0; y < f.height; ++y)
            for (uint32_t x = 0; x < f.width; ++x)
                ASSERT_EQ(f.pixel(x, y), kBlack) << x << "," << y << (black_panel ? " black panel" : " display off");
    }
}

TEST(ScreenPlanes, MovingElementAdvancesWithTheFrameCounter)
{
    Scene s; // one to one: the element's 4-pixel ink border lies at source columns x..x+3
    const Rgba ink = rgb(16, 16, 16);
    const Frame f0 = compose(s, 0);
    EXPECT_EQ(f0.pixel(1, 650), ink);
    EXPECT_EQ(f0.pixel(81, 650), rgb(240, 240, 240)); // its face
    const Frame f10 = compose(s, 10);                 // 8 pixels a frame
    EXPECT_EQ(f10.pixel(1, 650), kWhite75);
    EXPECT_EQ(f10.pixel(81, 650), ink);
    EXPECT_NE(f0.rgba, f10.rgba);
    const Frame f216 = compose(s, 216); // at the right end, then back
    EXPECT_EQ(f216.pixel(1729, 650), ink);
    EXPECT_EQ(compose(s, 217).pixel(1721, 650), ink);
    EXPECT_EQ(compose(s, 432).pixel(1, 650), ink);
    // Only the element's rows change.
    for (uint32_t y = 0; y < 600; y += 7)
        for (uint32_t x = 0; x < 1920; x += 5)
            ASSERT_EQ(f0.pixel(x, y), f10.pixel(x, y)) << x << "," << y;
}

TEST(ScreenOsd, CanvasLiesOneToOneOrScaledIntoItsRectangle)
{
    Scene s;
    s.background = kRedYcc;
    const Frame video = compose(s, 0);
    s.osd.shown = true;
    Frame f = compose(s, 0);
    EXPECT_EQ(f.pixel(0, 0), kOsdOrange); // the canvas's 24-pixel border
    EXPECT_EQ(f.pixel(23, 500), kOsdOrange);
    EXPECT_EQ(f.pixel(1919, 1079), kOsdOrange);
    EXPECT_EQ(f.pixel(24, 500), video.pixel(24, 500)); // transparent
    EXPECT_EQ(f.pixel(1000, 300), video.pixel(1000, 300));
    // The menu panel: (16, 24, 48) at alpha 192 over the video.
    const Rgba under = video.pixel(600, 480);
    const auto over = [](int c, int u) { return uint8_t((c * 192 + u * 63 + 127) / 255); };
    EXPECT_EQ(f.pixel(600, 480), rgb(over(16, under.r), over(24, under.g), over(48, under.b)));

    s.osd.scaling = true;
    s.osd.rect = Window{480, 270, 960, 540}; // half size: the border is 12 pixels
    f = compose(s, 0);
    EXPECT_EQ(f.pixel(480, 400), kOsdOrange);
    EXPECT_EQ(f.pixel(491, 400), kOsdOrange);
    EXPECT_EQ(f.pixel(1439, 809), kOsdOrange);
    EXPECT_EQ(f.pixel(492, 400), video.pixel(492, 400));
    EXPECT_EQ(f.pixel(479, 400), video.pixel(479, 400));
    EXPECT_EQ(f.pixel(10, 10), video.pixel(10, 10));
    EXPECT_EQ(f.pixel(1440, 809), video.pixel(1440, 809));

    // The G2D background layer fills beneath it: its transparent pixels show the background.
    s.g2d_background_layer = true;
    f = compose(s, 0);
    EXPECT_EQ(f.pixel(492, 400), kRed);
    EXPECT_EQ(f.pixel(480, 400), kOsdOrange);
    EXPECT_EQ(f.pixel(479, 400), video.pixel(479, 400));

    // An empty or far-away rectangle shows nothing of it.
    for (const Window rect : {Window{480, 270, 0, 540}, Window{1920, 0, 960, 540}, Window{kMin, kMin, kMax, kMax}}) {
        s.osd.rect = rect;
        EXPECT_EQ(compose(s, 0).rgba, video.rgba);
    }
}

// ---- The colour model -------------------------------------------------------

// What a setting does to three probes of the small scene's main plane: a
// yellow bar, a cyan bar and the grey ramp at level 130.
struct Probes {
    Rgba yellow;
    Rgba cyan;
    Rgba grey;
};

Probes probe(const Scene &s)
{
    const Frame f = compose(s, 0);
    return Probes{f.pixel(10, 5), f.pixel(18, 5), f.pixel(32, 28)};
}

TEST(ScreenColour, NeutralValuesLeaveThePatternUnchanged)
{
    const Probes neutral = probe(small_scene());
    EXPECT_EQ(neutral.yellow, kYellow75);
    EXPECT_EQ(neutral.cyan, kCyan75);
    EXPECT_EQ(neutral.grey, grey(130));

    // Hue counts in degrees modulo 360, a NaN saturation is neutral.
    const Frame reference = compose(small_scene(), 0);
    for (const uint32_t hue : {360u, 720u, uint32_t(-360)}) {
        Scene s = small_scene();
        s.picture.hue = hue;
        EXPECT_EQ(compose(s, 0).rgba, reference.rgba) << "hue " << hue;
    }
    Scene s = small_scene();
    s.picture.saturation = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(compose(s, 0).rgba, reference.rgba);
}

TEST(ScreenColour, EachSettingMovesThePictureItsWay)
{
    struct Case {
        const char *what;
        void (*set)(Scene &);
        Probes expected;
    };
    const Case cases[] = {
        {"brightness +16",
         [](Scene &s) { s.picture.brightness = 0x90; },
         {rgb(207, 207, 16), rgb(16, 207, 207), grey(146)}},
        {"brightness -16",
         [](Scene &s) { s.picture.brightness = 0x70; },
         {rgb(175, 175, 0), rgb(0, 175, 175), grey(114)}},
        {"brightness 0xff",
         [](Scene &s) { s.picture.brightness = 0xff; },
         {rgb(255, 255, 127), rgb(127, 255, 255), grey(255)}},
        {"contrast x1.5",
         [](Scene &s) { s.picture.contrast = 0xc0; },
         {rgb(255, 255, 89), rgb(75, 255, 255), grey(195)}},
        {"contrast x0.5", [](Scene &s) { s.picture.contrast = 0x40; }, {rgb(102, 102, 0), rgb(0, 116, 116), grey(65)}},
        {"saturation 0", [](Scene &s) { s.picture.saturation = 0.0; }, {grey(177), grey(150), grey(130)}},
        {"saturation 2", [](Scene &s) { s.picture.saturation = 2.0; }, {rgb(205, 205, 0), rgb(0, 232, 232), grey(130)}},
        {"saturation 0.5",
         [](Scene &s) { s.picture.saturation = 0.5; },
         {rgb(184, 184, 89), rgb(75, 171, 171), grey(130)}},
        {"hue 180", [](Scene &s) { s.picture.hue = 180; }, {rgb(163, 163, 255), rgb(255, 110, 110), grey(130)}},
        {"hue 90", [](Scene &s) { s.picture.hue = 90; }, {rgb(27, 224, 161), rgb(185, 122, 255), grey(130)}},
        {"video luma brightness +10",
         [](Scene &s) { s.video[kMainPlane].luma.brightness = 10; },
         {rgb(201, 201, 10), rgb(10, 201, 201), grey(140)}},
        {"video luma contrast +64",
         [](Scene &s) { s.video[kMainPlane].luma.contrast = 64; },
         {rgb(255, 255, 89), rgb(75, 255, 255), grey(195)}},
        {"video luma contrast -128",
         [](Scene &s) { s.video[kMainPlane].luma.contrast = -128; },
         {rgb(14, 14, 0), rgb(0, 41, 41), grey(0)}},
        {"luma and display brightness add",
         [](Scene &s) {
             s.video[kMainPlane].luma.brightness = 10;
             s.picture.brightness = 0x90;
         },
         {rgb(217, 217, 26), rgb(26, 217, 217), grey(156)}},
        {"luma before display contrast",
         [](Scene &s) {
             s.video[kMainPlane].luma.brightness = 10;
             s.picture.contrast = 0xa0;
         },
         {rgb(248, 248, 57), rgb(50, 241, 241), grey(175)}},
        {"PQ disabled",
         [](Scene &s) {
             s.picture.brightness = 0x90;
             s.picture.saturation = 0.0;
             s.video[kMainPlane].luma.contrast = 64;
             s.picture.pq_disabled = true;
         },
         {kYellow75, kCyan75, grey(130)}},
        {"extremes",
         [](Scene &s) {
             s.video[kMainPlane].luma = Luma{kMin, kMax};
             s.picture.saturation = std::numeric_limits<double>::infinity();
             s.picture.hue = uint32_t(kMin);
         },
         {grey(255), grey(255), grey(255)}},
        {"sub plane's luma",
         [](Scene &s) { s.video[kSubPlane].luma.brightness = 50; },
         {kYellow75, kCyan75, grey(130)}},
        {"OSD luma",
         [](Scene &s) {
             s.osd.luma = Luma{50, 50};
         },
         {kYellow75, kCyan75, grey(130)}},
    };
    for (const Case &c : cases) {
        Scene s = small_scene();
        c.set(s);
        const Probes p = probe(s);
        EXPECT_EQ(p.yellow, c.expected.yellow) << c.what;
        EXPECT_EQ(p.cyan, c.expected.cyan) << c.what;
        EXPECT_EQ(p.grey, c.expected.grey) << c.what;
    }
}

TEST(ScreenColour, AdjustmentsTouchOnlyTheirPlanes)
{
    Scene s;
    s.background = kRedYcc;
    s.osd.shown = true;
    s.video[kSubPlane].state = PlaneState::Open;
    s.video[kSubPlane].display = Window{960, 540, 960, 540};
    const Frame before = compose(s, 0);

    // The display path: both video planes, neither the OSD nor the background.
    Scene adjusted = s;
    adjusted.picture.brightness = 0x90;
    adjusted.video[kMainPlane].display = Window{480, 270, 480, 270};
    Frame f = compose(adjusted, 0);
    EXPECT_EQ(f.pixel(0, 0), kOsdOrange);
    EXPECT_EQ(f.pixel(30, 600), kRed);
    const Rgba sub_before = before.pixel(1500, 700);
    const Rgba sub_after = f.pixel(1500, 700);
    EXPECT_EQ(sub_after.r, std::min(255, sub_before.r + 16));
    EXPECT_EQ(sub_after.b, std::min(255, sub_before.b + 16));
    EXPECT_EQ(f.pixel(700, 300), rgb(16, 207, 16)); // main's green bar, +16

    // The OSD's luma: the OSD alone.
    adjusted = s;
    adjusted.osd.luma.brightness = -20;
    f = compose(adjusted, 0);
    EXPECT_EQ(f.pixel(0, 0), rgb(235, 108, 0));
    EXPECT_EQ(f.pixel(700, 300), before.pixel(700, 300));
    EXPECT_EQ(f.pixel(1500, 700), before.pixel(1500, 700));

    // A video plane's luma: that plane alone.
    adjusted = s;
    adjusted.video[kSubPlane].luma.brightness = -20;
    f = compose(adjusted, 0);
    EXPECT_EQ(f.pixel(700, 300), before.pixel(700, 300));
    EXPECT_NE(f.pixel(1500, 700), before.pixel(1500, 700));
    EXPECT_EQ(f.pixel(0, 0), kOsdOrange);
}

} // namespace
} // namespace dispmw::sim::screen
