// SPDX-License-Identifier: MIT
// The live view in a real browser: headless Chromium (Debian's chromium,
// which ./run installs) loads the page; its screenshot shows the frame
// with the window where the library put it, and the state table; after
// another call through the library the page shows the change.
//
// The page lays the frame at the top left at half the panel's size, so in
// a 1280x800 screenshot panel pixel (X, Y) is at (X / 2, Y / 2).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispmw.h"
#include "live_view.h"
#include "sim/screen/colour.h"
#include "sim/screen/png.h"

namespace dispmw::test {
namespace {

constexpr unsigned kShotWidth = 1280;
constexpr unsigned kShotHeight = 800;

// $DISPSIM_CHROMIUM, else chromium on the PATH.
std::string chromium()
{
    if (const char *given = std::getenv("DISPSIM_CHROMIUM"); given != nullptr && *given != '\0')
        return given;
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        for (const char *name : {"chromium", "chromium-browser"})
            if (access((dir + "/" + name).c_str(), X_OK) == 0)
                return dir + "/" + name;
    return {};
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Within `tolerance` in each channel: the browser scales the frame down.
::testing::AssertionResult near(const screen::Frame &shot, unsigned x, unsigned y, screen::Rgba want, int tolerance = 6)
{
    const screen::Rgba got = shot.pixel(x, y);
    const auto off = [&](uint8_t a, uint8_t b) { return std::abs(int{a} - int{b}) > tolerance; };
    if (off(got.r, want.r) || off(got.g, want.g) || off(got.b, want.b))
        return ::testing::AssertionFailure()
               << "(" << x << "," << y << ") is " << int{got.r} << "," << int{got.g} << "," << int{got.b} << ", not "
               << int{want.r} << "," << int{want.g} << "," << int{want.b};
    return ::testing::AssertionSuccess();
}

// The table row of a state: from its data-state attribute to its </tr>.
std::string row_of(const std::string &dom, const std::string &state)
{
    const std::size_t at = dom.find("data-state=\"" + state + "\"");
    if (at == std::string::npos)
        return {};
    return dom.substr(at, dom.find("</tr>", at) - at);
}

class LiveViewBrowserTest : public LiveViewTest {
protected:
    void SetUp() override
    {
        program_ = chromium();
        // Not a skip: ./run installs chromium, so a missing one is a fault.
        ASSERT_FALSE(program_.empty()) << "chromium is not installed (Debian package chromium; ./run test installs it)";
        LiveViewTest::SetUp();
    }

    // One headless run on the page; `what` is --screenshot=FILE or --dump-dom.
    std::string browse(const std::string &what, int *status)
    {
        const std::string profile = daemon_.folder() + "/profile-" + std::to_string(++runs_);
        std::filesystem::create_directories(profile);
        std::vector<std::string> argv = {program_,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile,
                                         "--window-size=1280,800",
                                         "--force-device-scale-factor=1",
                                         "--hide-scrollbars",
                                         "--virtual-time-budget=3000"};
        if (geteuid() == 0)
            argv.push_back("--no-sandbox");
        argv.push_back(what);
        argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/");
        const std::string log = daemon_.folder() + "/chromium-" + std::to_string(runs_) + ".log";
        *status = run_program(argv, log, 120, {"HOME=" + profile});
        return read_text(log);
    }

    std::optional<screen::Frame> screenshot()
    {
        const std::string file = daemon_.folder() + "/shot-" + std::to_string(runs_ + 1) + ".png";
        int status = 0;
        const std::string said = browse("--screenshot=" + file, &status);
        EXPECT_EQ(status, 0) << said;
        std::string error;
        std::optional<screen::Frame> shot = screen::read_png(file, &error);
        EXPECT_TRUE(shot) << error << "\nchromium said:\n" << said;
        return shot;
    }

    std::string dom()
    {
        int status = 0;
        const std::string out = browse("--dump-dom", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    std::string program_;
    int runs_ = 0;
};

TEST_F(LiveViewBrowserTest, ShowsTheFrameAndTheStateAndFollowsTheLibrary)
{
    const screen::Rgba white_bar{191, 191, 191, 255};
    const screen::Rgba red = screen::ycbcr709_to_rgb(63, 102, 240);
    ASSERT_EQ(MID_DISP_SetBgColor(63, 102, 240), 0);
    ASSERT_EQ(MID_DISP_SetDispWin(0x1, 0, DispWindow{480, 270, 960, 540}), 0);

    std::optional<screen::Frame> shot = screenshot();
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, kShotWidth);
    ASSERT_EQ(shot->height, kShotHeight);
    // The window at (240,135) 480x270 in the screenshot, the background around it.
    EXPECT_TRUE(near(*shot, 100, 60, red));
    EXPECT_TRUE(near(*shot, 230, 200, red)) << "left of the window";
    EXPECT_TRUE(near(*shot, 300, 125, red)) << "above the window";
    EXPECT_TRUE(near(*shot, 730, 200, red)) << "right of the window";
    EXPECT_TRUE(near(*shot, 250, 150, white_bar)) << "the window's top left";
    EXPECT_TRUE(near(*shot, 250 + 60, 150, screen::Rgba{191, 191, 0, 255})) << "the yellow bar";
    EXPECT_TRUE(near(*shot, 710, 150, screen::Rgba{0, 0, 0, 255})) << "the black bar";
    // Beside the frame, the state table: text, not an empty panel.
    const screen::Rgba page = shot->pixel(1270, 790);
    std::size_t inked = 0;
    for (unsigned y = 150; y < kShotHeight; ++y)
        for (unsigned x = 965; x < kShotWidth; ++x)
            inked += shot->pixel(x, y) != page;
    EXPECT_GT(inked, 5000u) << "nothing drawn beside the frame";

    std::string page_dom = dom();
    EXPECT_NE(row_of(page_dom, "disp_win").find("win=(480,270,960,540)"), std::string::npos) << page_dom;
    EXPECT_NE(row_of(page_dom, "bg_color").find("comp0=0x3f comp1=0x66 comp2=0xf0"), std::string::npos) << page_dom;
    EXPECT_NE(page_dom.find("<body data-changes=\"2\">"), std::string::npos) << page_dom;
    EXPECT_NE(page_dom.find("DISP SetDispWin mask=0x1 disp=0x0 win=(480,270,960,540) -&gt; 0"), std::string::npos)
        << "the trace";

    // Moved to the bottom right quarter, on green.
    const screen::Rgba green = screen::ycbcr709_to_rgb(173, 42, 26);
    ASSERT_EQ(MID_DISP_SetDispWin(0x1, 0, DispWindow{960, 540, 960, 540}), 0);
    ASSERT_EQ(MID_DISP_SetBgColor(173, 42, 26), 0);
    control_ok("fault fail SetHue always");

    shot = screenshot();
    ASSERT_TRUE(shot);
    EXPECT_TRUE(near(*shot, 250, 150, green)) << "where the window was";
    EXPECT_TRUE(near(*shot, 470, 260, green)) << "left of and above the window";
    EXPECT_TRUE(near(*shot, 490, 280, white_bar)) << "the window's top left";

    page_dom = dom();
    EXPECT_NE(row_of(page_dom, "disp_win").find("win=(960,540,960,540)"), std::string::npos) << page_dom;
    EXPECT_EQ(page_dom.find("win=(480,270,960,540)</td>"), std::string::npos) << "the old window is gone";
    EXPECT_NE(page_dom.find("<body data-changes=\"4\">"), std::string::npos) << page_dom;
    EXPECT_NE(page_dom.find("<li>fail SetHue result -1 always</li>"), std::string::npos) << "the faults";
}

} // namespace
} // namespace dispmw::test
