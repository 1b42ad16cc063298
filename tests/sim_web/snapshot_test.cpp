// SPDX-License-Identifier: MIT
// dispsim snapshot: the daemon composes and encodes, dispsim writes the
// file.  What the library set is in the picture, --overlay outlines the
// windows, and no client can make the daemon write a file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dispmw.h"
#include "live_view.h"
#include "sim/screen/colour.h"
#include "sim/screen/compose.h"
#include "sim/screen/png.h"

namespace dispmw::test {
namespace {

class SnapshotTest : public SimTest {
protected:
    // dispsim with these arguments; its exit status, what it said in *said.
    int dispsim(const std::vector<std::string> &args, std::string *said)
    {
        std::vector<std::string> argv = {DISPSIM_CTL, "--socket", daemon_.socket()};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string log = daemon_.folder() + "/dispsim.log";
        const int status = run_program(argv, log, 60);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        *said = text.str();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string file(const std::string &name) const { return daemon_.folder() + "/" + name; }
};

TEST_F(SnapshotTest, WritesTheFrameTheLibrarySet)
{
    ASSERT_EQ(MID_DISP_SetBgColor(173, 42, 26), 0); // green
    ASSERT_EQ(MID_DISP_SetDispWin(0x1, 0, DispWindow{480, 270, 960, 540}), 0);

    std::string said;
    ASSERT_EQ(dispsim({"snapshot", file("s.png")}, &said), 0) << said;
    std::string error;
    const std::optional<screen::Frame> frame = screen::read_png(file("s.png"), &error);
    ASSERT_TRUE(frame) << error;
    EXPECT_EQ(said,
              file("s.png") + ": 1920x1080, " + std::to_string(std::filesystem::file_size(file("s.png"))) + " bytes\n");
    ASSERT_EQ(frame->width, 1920u);
    ASSERT_EQ(frame->height, 1080u);

    const screen::Rgba green = screen::ycbcr709_to_rgb(173, 42, 26);
    for (const auto &[x, y] :
         {std::pair{0u, 0u}, {479u, 540u}, {1440u, 540u}, {960u, 269u}, {960u, 810u}, {1919u, 1079u}})
        EXPECT_EQ(frame->pixel(x, y), green) << x << "," << y;
    // Inside: the bars at half size, the source's top left at the window's.
    EXPECT_EQ(frame->pixel(480, 270), (screen::Rgba{191, 191, 191, 255}));
    EXPECT_EQ(frame->pixel(480 + 7 * 120 + 5, 300), (screen::Rgba{0, 0, 0, 255})) << "the black bar";
    EXPECT_EQ(frame->pixel(480 + 6 * 120 + 5, 300), (screen::Rgba{0, 0, 191, 255})) << "the blue bar";

    // The overlay outlines the window in the main plane's colour.
    ASSERT_EQ(dispsim({"snapshot", file("o.png"), "--overlay"}, &said), 0) << said;
    const std::optional<screen::Frame> outlined = screen::read_png(file("o.png"), &error);
    ASSERT_TRUE(outlined) << error;
    EXPECT_EQ(outlined->pixel(960, 270), screen::kOverlayMain);
    EXPECT_EQ(outlined->pixel(1439, 540), screen::kOverlayMain);
    EXPECT_EQ(frame->pixel(960, 270), (screen::Rgba{191, 0, 191, 255})) << "no outline without --overlay: magenta";
}

TEST_F(SnapshotTest, TheDaemonWritesNoFile)
{
    // The only form of the command takes no path: the bytes go back to the
    // client, which writes them as itself.
    const std::string target = file("x.png");
    for (const std::string &line :
         {"snapshot " + target, "snapshot overlay " + target, "snapshot " + target + " overlay"}) {
        std::string reply;
        EXPECT_EQ(daemon_.control(line, &reply), sim::Status::Refused) << line;
        EXPECT_NE(reply.find("unknown command"), std::string::npos) << line << ": " << reply;
    }
    EXPECT_FALSE(std::filesystem::exists(target));

    std::string png;
    ASSERT_EQ(daemon_.control("snapshot", &png), sim::Status::Ok);
    const std::optional<screen::Frame> frame = decode(png);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 1920u);
}

TEST_F(SnapshotTest, SaysWhyItCannotWrite)
{
    std::string said;
    EXPECT_EQ(dispsim({"snapshot", file("no/such/folder/s.png")}, &said), 1);
    EXPECT_NE(said.find("dispsim: snapshot: " + file("no/such/folder/s.png") +
                        ": cannot create a file beside it: No such file or directory"),
              std::string::npos)
        << said;
    EXPECT_EQ(dispsim({"snapshot"}, &said), 2) << said;
    EXPECT_NE(said.find("FILE"), std::string::npos) << said;
}

} // namespace
} // namespace dispmw::test
