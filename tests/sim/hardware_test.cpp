// SPDX-License-Identifier: MIT
// The simulated TV's description: the file read, and which selectors of
// which commands it admits.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "sim/daemon/hardware.h"

namespace dispmw::sim {
namespace {

// A record of `command` with its key fields set by name.
std::vector<uint8_t> record(const catalogue::Command &command,
                            std::initializer_list<std::pair<const char *, uint32_t>> keys)
{
    std::vector<uint8_t> bytes(command.length, 0);
    for (const auto &[name, value] : keys) {
        const catalogue::Field *f = command.field(name);
        EXPECT_NE(f, nullptr) << name;
        if (f != nullptr)
            std::memcpy(bytes.data() + f->offset, &value, f->width);
    }
    return bytes;
}

struct AdmitCase {
    const char *command;
    std::initializer_list<std::pair<const char *, uint32_t>> keys;
    const char *refusal; // nullptr: admitted
};

TEST(Hardware, TheDefaultTvAdmitsItsOwnSelectorsOnly)
{
    const Hardware tv;
    const AdmitCase cases[] = {
        {"SetHue", {{"disp", 0}}, nullptr},
        {"SetHue", {{"disp", 1}}, nullptr},
        {"SetHue", {{"disp", 0x33}}, "disp=0x33: no display 0x33 (displays: 0x0, 0x1)"},
        {"SetDispEnableEx", {{"inst", 2}}, "inst=0x2: no display 0x2 (displays: 0x0, 0x1)"},
        {"SetDispWin", {{"mask", 3}, {"disp", 1}}, nullptr},
        {"SetDispWin", {{"mask", 0}, {"disp", 1}}, "mask=0x0: addresses no plane (planes: 0x1, 0x2)"},
        {"SetDispWin", {{"mask", 1}, {"disp", 2}}, "disp=0x2: no display 0x2 (displays: 0x0, 0x1)"},
        {"SetSrcWin_and_SetDispWin", {{"mask", 0x5}, {"disp", 0}}, "mask=0x5: a bit of no plane (planes: 0x1, 0x2)"},
        {"EnableOsdScaling", {{"window", 1}}, nullptr},
        {"EnableOsdScaling", {{"window", 2}}, "window=0x2: no OSD 0x2 (osds: 0x0, 0x1)"},
        {"Set_Osd_Luma", {{"plane", 9}}, "plane=0x9: no OSD 0x9 (osds: 0x0, 0x1)"},
        // Unchecked: the VPP and video ids, the sources, the plane enable's plane.
        {"Set_Video_Luma", {{"plane", 9}}, nullptr},
        {"GetCodecSize", {{"src", 9}}, nullptr},
        {"SetSrcPlaneEnableEx", {{"plane", 0}}, nullptr},
        {"SetSysMode", {}, nullptr},
    };
    for (const AdmitCase &c : cases) {
        SCOPED_TRACE(c.command);
        const catalogue::Command *command = catalogue::find(c.command);
        ASSERT_NE(command, nullptr);
        const std::vector<uint8_t> bytes = record(*command, c.keys);
        char why[256] = {};
        const bool admitted = tv.admits(*command, bytes, why, sizeof why);
        EXPECT_EQ(admitted, c.refusal == nullptr) << why;
        if (c.refusal != nullptr) {
            EXPECT_STREQ(why, c.refusal);
        }
        EXPECT_TRUE(Hardware::any().admits(*command, bytes, why, sizeof why));
    }
}

TEST(Hardware, AFileNamesWhatTheTvHas)
{
    std::string error;
    const std::optional<Hardware> tv = Hardware::parse("# a TV with a third output\n"
                                                       "displays 0 1 0x2   # main, second, CVBS\n"
                                                       "\n"
                                                       "planes 0x1\n",
                                                       &error);
    ASSERT_TRUE(tv) << error;
    EXPECT_EQ(tv->to_json(), nlohmann::json::parse(R"({"any":false,"displays":[0,1,2],"planes":[1],"osds":[0,1]})"));
    EXPECT_EQ(tv->to_text(), "hardware: displays 0x0, 0x1, 0x2; planes 0x1; osds 0x0, 0x1\n");
    const catalogue::Command *win = catalogue::find("SetSrcWin");
    char why[256] = {};
    EXPECT_FALSE(tv->admits(*win, record(*win, {{"mask", 2}}), why, sizeof why));
    EXPECT_STREQ(why, "mask=0x2: a bit of no plane (planes: 0x1)");
    // No display at all: every display command is refused.
    const std::optional<Hardware> none = Hardware::parse("displays\n", &error);
    ASSERT_TRUE(none) << error;
    const catalogue::Command *hue = catalogue::find("SetHue");
    EXPECT_FALSE(none->admits(*hue, record(*hue, {{"disp", 0}}), why, sizeof why));
    EXPECT_STREQ(why, "disp=0x0: no display 0x0 (displays: none)");
    const std::optional<Hardware> any = Hardware::parse("any\n", &error);
    ASSERT_TRUE(any) << error;
    EXPECT_TRUE(any->open());
    EXPECT_EQ(any->to_text(), "hardware: any selector accepted\n");
}

TEST(Hardware, ABadFileSaysWhichLine)
{
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"screens 0\n", "line 1: 'screens' is none of displays, planes, osds, any"},
        {"displays 0\ndisplays 1\n", "line 2: displays given twice"},
        {"\n\ndisplays 0 x\n", "line 3: 'x' is not a number (decimal or 0x hex)"},
        {"displays 1 1\n", "line 1: 1 given twice"},
        {"planes 3\n", "line 1: a plane is one bit of a byte-wide mask (0x1 to 0x80), not 3"},
        {"planes 0x100\n", "line 1: a plane is one bit of a byte-wide mask (0x1 to 0x80), not 0x100"},
        {"osds 99999999999\n", "line 1: '99999999999' is not a number (decimal or 0x hex)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(Hardware::parse(c.text, &error));
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
} // namespace dispmw::sim
