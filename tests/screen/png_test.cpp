// SPDX-License-Identifier: MIT
// Snapshots: a composed frame written as PNG and read back pixel for pixel,
// the overlay's outlines and labels, the failures said in words; and the
// snapshot of a background colour and one display window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "driver_state.h"
#include "sim/screen/compose.h"
#include "sim/screen/png.h"
#include "sim/screen/scene.h"
#include "sim/screen/scene_from_state.h"

namespace dispmw::sim::screen {
namespace {

// A folder of its own for each test, removed afterwards.
class Snapshots : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "screen-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string &f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string &name)
    {
        files_.push_back(dir_ + "/" + name);
        return files_.back();
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

Scene busy_scene()
{
    Scene s;
    s.background = {63, 102, 240};
    s.video[kMainPlane].display = Window{-100, 40, 1400, 800};
    s.video[kSubPlane].state = PlaneState::Open;
    s.video[kSubPlane].source = Window{240, 120, 960, 540};
    s.video[kSubPlane].display = Window{1280, 720, 600, 320};
    s.osd.shown = true;
    s.osd.scaling = true;
    s.osd.rect = Window{100, 600, 640, 360};
    s.picture.hue = 30;
    return s;
}

TEST_F(Snapshots, FrameReadsBackPixelForPixel)
{
    const Scene s = busy_scene();
    for (const bool overlay : {false, true}) {
        Frame frame = compose(s, 42);
        if (overlay)
            draw_overlay(frame, s);
        const std::string file = path(overlay ? "overlay.png" : "plain.png");
        std::string error;
        ASSERT_TRUE(write_snapshot(s, 42, file, overlay, &error)) << error;
        const std::optional<Frame> back = read_png(file, &error);
        ASSERT_TRUE(back.has_value()) << error;
        EXPECT_EQ(back->width, 1920u);
        EXPECT_EQ(back->height, 1080u);
        EXPECT_TRUE(back->rgba == frame.rgba) << (overlay ? "with" : "without") << " the overlay";

        std::vector<uint8_t> png;
        ASSERT_TRUE(encode_png(frame, &png, &error)) << error;
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        const std::optional<Frame> decoded = decode_png(png, &error);
        ASSERT_TRUE(decoded.has_value()) << error;
        EXPECT_TRUE(decoded->rgba == frame.rgba);
    }

    // A small panel too, not a multiple of anything.
    Scene small = s;
    small.width = 37;
    small.height = 5;
    const Frame frame = compose(small, 0);
    std::vector<uint8_t> png;
    std::string error;
    ASSERT_TRUE(encode_png(frame, &png, &error)) << error;
    const std::optional<Frame> decoded = decode_png(png, &error);
    ASSERT_TRUE(decoded.has_value()) << error;
    EXPECT_EQ(decoded->width, 37u);
    EXPECT_TRUE(decoded->rgba == frame.rgba);
}

TEST_F(Snapshots, OverlayOutlinesAndLabelsEveryWindow)
{
    Scene s = busy_scene();
    const Frame plain = compose(s, 0);
    Frame f = plain;
    draw_overlay(f, s);

    // The main window clipped to (0,40)..(1299,839), outlined 2 pixels wide.
    EXPECT_EQ(f.pixel(600, 40), kOverlayMain);
    EXPECT_EQ(f.pixel(600, 41), kOverlayMain);
    EXPECT_EQ(f.pixel(600, 42), plain.pixel(600, 42));
    EXPECT_EQ(f.pixel(0, 400), kOverlayMain);
    EXPECT_EQ(f.pixel(1299, 400), kOverlayMain);
    EXPECT_EQ(f.pixel(600, 839), kOverlayMain);
    EXPECT_EQ(f.pixel(600, 39), plain.pixel(600, 39));
    EXPECT_EQ(f.pixel(4, 44), (Rgba{0, 0, 0, 255})); // its label's box
    EXPECT_EQ(f.pixel(1280, 800), kOverlaySub);
    EXPECT_EQ(f.pixel(1879, 1039), kOverlaySub);
    EXPECT_EQ(f.pixel(100, 700), kOverlayOsd);
    EXPECT_EQ(f.pixel(739, 959), kOverlayOsd);
    EXPECT_EQ(f.pixel(800, 300), plain.pixel(800, 300));

    // A label's text is in its plane's colour.
    const auto coloured = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgba c) {
        int n = 0;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x)
                n += f.pixel(x, y) == c ? 1 : 0;
        return n;
    };
    EXPECT_GT(coloured(6, 46, 400, 60, kOverlayMain), 50);
    EXPECT_GT(coloured(1286, 726, 1700, 740, kOverlaySub), 50);

    // A window with nothing on the panel is listed at the bottom left.
    s.video[kSubPlane].display = Window{5000, 0, 100, 100};
    f = compose(s, 0);
    draw_overlay(f, s);
    EXPECT_GT(coloured(0, 1040, 800, 1080, kOverlaySub), 50);

    // A frame that is not one is left alone.
    Frame odd{4, 4, std::vector<uint8_t>(8)};
    draw_overlay(odd, s);
    EXPECT_EQ(odd.rgba, std::vector<uint8_t>(8));
}

TEST_F(Snapshots, FailuresAreSaid)
{
    std::string error;
    EXPECT_FALSE(write_png(compose(Scene{}, 0), path("missing") + "/s.png", &error));
    EXPECT_NE(error.find("missing/s.png"), std::string::npos) << error;

    std::vector<uint8_t> png;
    error.clear();
    EXPECT_FALSE(encode_png(Frame{}, &png, &error));
    EXPECT_NE(error.find("not a frame"), std::string::npos) << error;
    EXPECT_FALSE(encode_png(Frame{2, 2, std::vector<uint8_t>(15)}, &png, nullptr));

    error.clear();
    EXPECT_FALSE(decode_png(std::vector<uint8_t>{0x89, 'P', 'N', 'G', 1, 2, 3}, &error).has_value());
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(decode_png({}, nullptr).has_value());

    error.clear();
    EXPECT_FALSE(read_png(path("absent.png"), &error).has_value());
    EXPECT_NE(error.find("absent.png"), std::string::npos) << error;
}

// The background colour set, the main plane's display window at (480,270)
// 960x540: outside it every pixel is the background colour as Y 41, Cb 240,
// Cr 110 in BT.709 limited range maps to RGB, inside it the pattern.
TEST_F(Snapshots, BackgroundColourAroundAHalfSizeWindow)
{
    Model model;
    test::apply(model, "SetBgColor",
                {{"comp0", test::le(41, 1)}, {"comp1", test::le(240, 1)}, {"comp2", test::le(110, 1)}});
    test::apply(
        model, "SetDispWin",
        {{"mask", test::le(1, 1)}, {"disp", test::le(0, 4)}, {"win", test::window_bytes(Window{480, 270, 960, 540})}});
    const Scene s = scene_from_state(test::model_reader(model));

    const std::string file = path("s.png");
    std::string error;
    ASSERT_TRUE(write_snapshot(s, 0, file, false, &error)) << error;
    const std::optional<Frame> f = read_png(file, &error);
    ASSERT_TRUE(f.has_value()) << error;
    ASSERT_EQ(f->width, 1920u);
    ASSERT_EQ(f->height, 1080u);

    const Rgba background{0, 15, 255, 255};
    std::size_t inside_background = 0;
    for (uint32_t y = 0; y < 1080; ++y) {
        for (uint32_t x = 0; x < 1920; ++x) {
            const bool inside = x >= 480 && x < 1440 && y >= 270 && y < 810;
            if (!inside)
                ASSERT_EQ(f->pixel(x, y), background) << x << "," << y;
            else if (f->pixel(x, y) == background)
                ++inside_background;
        }
    }
    EXPECT_EQ(inside_background, 0u);
    EXPECT_EQ(f->pixel(480, 270), (Rgba{191, 191, 191, 255})); // source (1,1): the white bar
    EXPECT_EQ(f->pixel(960, 370), (Rgba{191, 0, 191, 255}));   // source (961,201): magenta
    EXPECT_EQ(f->pixel(1439, 809).a, 255);
}

} // namespace
} // namespace dispmw::sim::screen
