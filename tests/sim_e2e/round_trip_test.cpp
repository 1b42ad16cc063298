// SPDX-License-Identifier: MIT
// What the library sets, the simulated driver gives back: for every query of
// the catalogue with a setter of the same state, the setter's export and
// then the query's, through the library, libdrvipc and dispsimd.
//
// The pairs come from the catalogue; the table below only says how to call
// each pair's exports.  A pair without a row, or a row for a pair the
// catalogue does not have, fails, so the table follows the catalogue.
// Where the query has keys, two keys are set before either is read, so a
// model that ignores a key answers one of them wrongly.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "dispmw.h"
#include "sim_daemon.h"

namespace dispmw::test {
namespace {

// What a query gave, next to what the setter sent, both as text.
struct Readback {
    // Starts at -1 so that a Readback left unfilled fails the check for result 0.
    int result = -1;
    std::string got;
    std::string want;
};

// Windows are compared as one string, so a failure message shows the four numbers side by side.
// For a DispWindow argument this overload wins over the template below, whose std::to_string could
// not take a struct.
std::string text(const DispWindow &w)
{
    return "(" + std::to_string(w.dStartX) + "," + std::to_string(w.dStartY) + "," + std::to_string(w.dResW) + "," +
           std::to_string(w.dResH) + ")";
}

// Small unsigned types promote to int inside std::to_string, so a uint8_t holding 0x21 and the int
// 0x21 both give "33". Above INT_MAX the argument's signedness matters: the expected value must
// then be unsigned, as the read value is.
template <typename... T>
std::string text(T... values)
{
    // The comma fold appends from left to right and puts a space before a value unless the string
    // is still empty: text(33, 66) gives "33 66".
    std::string out;
    ((out += (out.empty() ? "" : " ") + std::to_string(values)), ...);
    return out;
}

// The four numbers move with k: window(0) is (-16,8,1280,720), window(1) is (-8,12,1216,688). A
// swapped or stale field therefore shows, and the negative x of these two shows a lost sign. The
// rows below use k from 0 to 5.
DispWindow window(int k)
{
    return {-16 + 8 * k, 8 + 4 * k, 1280 - 64 * k, 720 - 32 * k};
}

// One set/get pair: calls for variant k (0 or 1), whose keys and values
// differ from the other variant's and from the driver's defaults.
struct Pair {
    std::string_view setter; // command names, as the catalogue has them
    std::string_view getter;
    // Returns the export's own result, which expect_round_trip wants to be 0.
    std::function<int(int k)> set;
    // Works out the wanted text from k alone and remembers nothing from set, so the caller decides
    // the order of sets and gets.
    std::function<Readback(int k)> get;
};

// Built once, on the first call, and not changed after that, so the pointers that row() hands out
// stay valid.
const std::vector<Pair> &pairs()
{
    static const std::vector<Pair> table = {
        {"SetDispAspect", "GetDispAspect",
         [](int k) { return MID_DISP_SetDispAspect(uint8_t(0x21 + k), uint8_t(0x42 + k), 0x12345678u + k); },
         [](int k) {
             // The outputs start at values the setter does not send, so an export that returns 0
             // without writing them fails the comparison.
             uint8_t exp = 0, ratio = 0;
             uint32_t ext = 0;
             const int r = MID_DISP_GetDispAspect(&exp, &ratio, &ext);
             return Readback{r, text(exp, ratio, ext), text(0x21 + k, 0x42 + k, 0x12345678u + k)};
         }},
        {"SetSrcWin", "GetSrcWin", [](int k) { return MID_DISP_SetSrcWin(uint8_t(1 << k), window(k)); },
         [](int k) {
             // The mask is 0x1 for variant 0 and 0x2 for variant 1, so the two windows are held
             // under different masks.
             DispWindow w{};
             const int r = MID_DISP_GetSrcWin(uint8_t(1 << k), &w);
             return Readback{r, text(w), text(window(k))};
         }},
        {"SetExtScanInfo", "GetExtScanInfo",
         [](int k) {
             // The casts are needed because a non-constant int may not narrow inside braces. The
             // last byte, 0xf4 or 0xf5, has its top bit set, so a signed reading would give -12
             // instead of 244.
             const uint8_t crop[4] = {uint8_t(0x11 + k), uint8_t(0x22 + k), uint8_t(0x33 + k), uint8_t(0xf4 + k)};
             // The query has no output for the second argument, 0x80000001, so that value is sent
             // but not compared.
             return MID_DISP_SetExtScanInfo(uint8_t(1 << k), 0x80000001u, crop);
         },
         [](int k) {
             uint8_t crop[4] = {};
             const int r = MID_DISP_GetExtScanInfo(uint8_t(1 << k), crop);
             return Readback{r, text(crop[0], crop[1], crop[2], crop[3]), text(0x11 + k, 0x22 + k, 0x33 + k, 0xf4 + k)};
         }},
        {"SetDispWin", "GetDispWin", [](int k) { return MID_DISP_SetDispWin(0x3, uint32_t(k), window(k + 2)); },
         [](int k) {
             // The mask is 0x3 in both variants; the second argument tells them apart. Windows 2
             // and 3 differ from the ones SetSrcWin sends, so a source window returned here by
             // mistake is noticed.
             DispWindow w{};
             const int r = MID_DISP_GetDispWin(0x3, uint32_t(k), &w);
             return Readback{r, text(w), text(window(k + 2))};
         }},
        {"SetDmixPlane", "GetDmixPlane", [](int k) { return MID_DISP_SetDmixPlane(0x700u + k, window(k + 4)); },
         [](int k) {
             // The query takes no selector, so a second set replaces the first. Format and window
             // are joined in one text: variant 0 wants "1792 (16,24,1024,592)".
             uint32_t fmt = 0;
             DispWindow w{};
             const int r = MID_DISP_GetDmixPlane(&fmt, &w);
             return Readback{r, text(fmt) + " " + text(w), text(0x700u + k) + " " + text(window(k + 4))};
         }},
        {"SetDispFrmRate", "GetDispFrmRate", [](int k) { return MID_DISP_SetDispFrmRate(50u + 10u * k, uint32_t(k)); },
         [](int k) {
             uint32_t rate = 0;
             const int r = MID_DISP_GetDispFrmRate(&rate, uint32_t(k));
             return Readback{r, text(rate), text(50u + 10u * k)};
         }},
        {"SetSrcPlaneEnableEx", "GetSrcPlaneEnableEx",
         [](int k) { return MID_DISP_SetSrcPlaneEnableEx(uint8_t(2 + k), uint8_t(0x81 + k)); },
         [](int k) {
             // Planes 2 and 3 hold 0x81 and 0x82. Values other than 0 and 1 show whether the whole
             // byte is kept and not just on or off.
             uint8_t enable = 0;
             const int r = MID_DISP_GetSrcPlaneEnableEx(uint8_t(2 + k), &enable);
             return Readback{r, text(enable), text(0x81 + k)};
         }},
        {"SetDispEnableEx", "GetDispEnableEx",
         [](int k) { return MID_DISP_SetDispEnableEx(0x10u + k, uint8_t(0x5a + k)); },
         [](int k) {
             uint8_t enable = 0;
             const int r = MID_DISP_GetDispEnableEx(0x10u + k, &enable);
             return Readback{r, text(enable), text(0x5a + k)};
         }},
        // The background layer queries reduce the word to 1 or 0: 0x100
        // (low byte zero) must come back as 1.
        {"SetVpp2BackgroundLayer", "GetVpp2BackgroundLayer",
         [](int k) { return MID_DISP_SetVpp2BackgroundLayer(k == 0 ? 0x100u : 0u); },
         [](int k) {
             // 0xee is neither of the two answers. With a start value of 0, variant 1 would pass
             // even if the query wrote nothing.
             uint8_t enable = 0xee;
             const int r = MID_DISP_GetVpp2BackgroundLayer(&enable);
             return Readback{r, text(enable), text(k == 0 ? 1 : 0)};
         }},
        {"SetG2dBackgroundLayer", "GetG2dBackgroundLayer",
         [](int k) { return MID_DISP_SetG2dBackgroundLayer(k == 0 ? 0x100u : 0u); },
         [](int k) {
             uint8_t enable = 0xee;
             const int r = MID_DISP_GetG2dBackgroundLayer(&enable);
             return Readback{r, text(enable), text(k == 0 ? 1 : 0)};
         }},
        {"SetSysMode", "GetSysMode", [](int k) { return MID_DISP_SetSysMode(0xdeadbe00u + k); },
         [](int k) {
             uint32_t mode = 0;
             const int r = MID_DISP_GetSysMode(&mode);
             return Readback{r, text(mode), text(0xdeadbe00u + k)};
         }},
        {"SetVideoSrcToDisp", "GetVideoSrcToDisp",
         [](int k) { return MID_DISP_SetVideoSrcToDisp(0x30u + k, uint32_t(k)); },
         [](int k) {
             uint32_t src = 0;
             const int r = MID_DISP_GetVideoSrcToDisp(&src, uint32_t(k));
             return Readback{r, text(src), text(0x30u + k)};
         }},
        {"SetVideoSrcToDispWithRatio", "GetVideoSrcToDisp",
         [](int k) { return MID_DISP_SetVideoSrcToDispWithRatio(0x40u + k, uint32_t(k), 0x99u); },
         [](int k) {
             // This query also serves the row above. The values 0x40 and 0x41 differ from that
             // row's 0x30 and 0x31, so a source left over from it cannot pass. The ratio argument,
             // 0x99, has no output here and is not compared.
             uint32_t src = 0;
             const int r = MID_DISP_GetVideoSrcToDisp(&src, uint32_t(k));
             return Readback{r, text(src), text(0x40u + k)};
         }},
        // Within the known range (0 to 3): the query passes it on.
        {"SetDispSpanMode", "GetDispSpanMode", [](int k) { return MID_DISP_SetDispSpanMode(uint32_t(k), 2u + k); },
         [](int k) {
             uint32_t mode = 0xee;
             const int r = MID_DISP_GetDispSpanMode(uint32_t(k), &mode);
             return Readback{r, text(mode), text(2u + k)};
         }},
        {"Set_Video_Luma", "Get_Video_Luma",
         [](int k) { return MID_DISP_Set_Video_Luma(uint32_t(k), uint32_t(-5 - k), 0x70u + k); },
         [](int k) {
             // Brightness is -5 or -6 sent as uint32_t, which reads back as 4294967291 or
             // 4294967290. The wanted text needs the same cast, since a plain int would print
             // "-5".
             uint32_t brightness = 0, contrast = 0;
             const int r = MID_DISP_Get_Video_Luma(uint32_t(k), &brightness, &contrast);
             return Readback{r, text(brightness, contrast), text(uint32_t(-5 - k), 0x70u + k)};
         }},
        {"Set_Video_FCA", "Get_Video_FCA",
         [](int k) {
             // The struct is filled by position, so these values must stay in the order of the
             // fields and of the wanted text below. The two reserved fields are sent and compared
             // like the others.
             const VideoFca fca{uint16_t(0x1234 + k), uint16_t(0x2345 + k), uint16_t(0x3456 + k),
                                uint8_t(0x45 + k),    uint8_t(0x56 + k),    uint16_t(0x6789 + k)};
             return MID_DISP_Set_Video_FCA(uint32_t(k), &fca);
         },
         [](int k) {
             VideoFca fca{};
             const int r = MID_DISP_Get_Video_FCA(uint32_t(k), &fca);
             return Readback{r, text(fca.hue, fca.satsin, fca.satcos, fca.bReserved, fca.saturation, fca.wReserved),
                             text(0x1234 + k, 0x2345 + k, 0x3456 + k, 0x45 + k, 0x56 + k, 0x6789 + k)};
         }},
        {"SetOverscanMode", "GetOverscanMode", [](int k) { return MID_DISP_SetOverscanMode(0x80000000u + k); },
         [](int k) {
             uint32_t mode = 0;
             const int r = MID_DISP_GetOverscanMode(&mode);
             return Readback{r, text(mode), text(0x80000000u + k)};
         }},
        {"SetHue", "GetHue", [](int k) { return MID_DISP_SetHue(0xfffffff0u + k, uint32_t(k)); },
         [](int k) {
             uint32_t hue = 0;
             const int r = MID_DISP_GetHue(&hue, uint32_t(k));
             return Readback{r, text(hue), text(0xfffffff0u + k)};
         }},
        {"SetSaturation", "GetSaturation", [](int k) { return MID_DISP_SetSaturation(-1.25 + k * 0.5, uint32_t(k)); },
         [](int k) {
             // std::to_string would round to six decimals, so this row formats by itself.
             // Seventeen significant digits tell any two different doubles apart.
             double saturation = 0;
             const int r = MID_DISP_GetSaturation(&saturation, uint32_t(k));
             // The longest "%.17g" number takes 24 characters: sign, 17 digits, point and an
             // exponent such as e-308. 32 bytes leave room for it and the terminator.
             char got[32], want[32];
             std::snprintf(got, sizeof got, "%.17g", saturation);
             std::snprintf(want, sizeof want, "%.17g", -1.25 + k * 0.5);
             return Readback{r, got, want};
         }},
        {"SetContrast", "GetContrast", [](int k) { return MID_DISP_SetContrast(uint8_t(0xc0 + k), uint32_t(k)); },
         [](int k) {
             uint8_t contrast = 0;
             const int r = MID_DISP_GetContrast(&contrast, uint32_t(k));
             return Readback{r, text(contrast), text(0xc0 + k)};
         }},
        {"SetBrightness", "GetBrightness", [](int k) { return MID_DISP_SetBrightness(uint8_t(0x0c + k), uint32_t(k)); },
         [](int k) {
             uint8_t brightness = 0;
             const int r = MID_DISP_GetBrightness(&brightness, uint32_t(k));
             return Readback{r, text(brightness), text(0x0c + k)};
         }},
        {"Set_DisplayModeBgc", "Get_DisplayModeBgc",
         [](int k) { return MID_DISP_Set_DisplayModeBgc(uint32_t(k), 0x10u + k, 0x20u + k, 0xfffff000u + k); },
         [](int k) {
             // The three values lie far apart (0x10, 0x20 and 0xfffff000 for variant 0), so
             // outputs returned in the wrong order are noticed.
             uint32_t b0 = 0, b1 = 0, b2 = 0;
             const int r = MID_DISP_Get_DisplayModeBgc(uint32_t(k), &b0, &b1, &b2);
             return Readback{r, text(b0, b1, b2), text(0x10u + k, 0x20u + k, 0xfffff000u + k)};
         }},
        {"Set_DisplayMode", "Get_DisplayMode", [](int k) { return MID_DISP_Set_DisplayMode(uint32_t(k), 7u + k); },
         [](int k) {
             uint32_t mode = 0;
             const int r = MID_DISP_Get_DisplayMode(uint32_t(k), &mode);
             return Readback{r, text(mode), text(7u + k)};
         }},
        // Two keys, id and param: the variants differ in param only.
        {"Set_DispOutputRatio", "Get_DispOutputRatio",
         [](int k) { return MID_DISP_Set_DispOutputRatio(1u, 0x60u + k, 0xa0u + k); },
         [](int k) {
             // The output pointer stands between the two keys in the getter, while the setter
             // takes id, mode, param. Under id 1, param 0xa0 must give 0x60 and param 0xa1 must
             // give 0x61.
             uint32_t mode = 0;
             const int r = MID_DISP_Get_DispOutputRatio(1u, &mode, 0xa0u + k);
             return Readback{r, text(mode), text(0x60u + k)};
         }},
        {"Set_ClosedCaptionEnable", "Get_ClosedCaptionEnable",
         [](int k) { return MID_DISP_Set_ClosedCaptionEnable(0x01000001u + k); },
         [](int k) {
             // The value has bits in its top and bottom bytes, so a model that keeps one byte, or
             // reduces the word to 1, answers 1 instead of 16777217.
             uint32_t enable = 0;
             const int r = MID_DISP_Get_ClosedCaptionEnable(&enable);
             return Readback{r, text(enable), text(0x01000001u + k)};
         }},
        {"Set_Osd_Luma", "Get_Osd_Luma",
         [](int k) { return MID_DISP_Set_Osd_Luma(uint32_t(k), 0x11u + k, uint32_t(-7 - k)); },
         [](int k) {
             // Here contrast is the value that wraps, -7 or -8 as uint32_t; in Get_Video_Luma it
             // is brightness.
             uint32_t brightness = 0, contrast = 0;
             const int r = MID_DISP_Get_Osd_Luma(uint32_t(k), &brightness, &contrast);
             return Readback{r, text(brightness, contrast), text(0x11u + k, uint32_t(-7 - k))};
         }},
    };
    return table;
}

// Asked of the getter, not the setter: it decides whether expect_round_trip may set both variants
// before reading.
bool has_keys(const catalogue::Command &c)
{
    for (const catalogue::Field &f : c.fields)
        if (f.kind == catalogue::Kind::Key)
            return true;
    return false;
}

// The catalogue's pairs: a query (a command with Reply fields) and each
// command of the same state that is not one.
std::vector<std::pair<const catalogue::Command *, const catalogue::Command *>> catalogue_pairs()
{
    // The pointers refer to the elements of catalogue::commands(), so this works as long as that
    // call gives the same lasting list each time.
    std::vector<std::pair<const catalogue::Command *, const catalogue::Command *>> out;
    // A query is paired with each of its setters, so it can appear more than once, as
    // GetVideoSrcToDisp does. Queries with an empty state are skipped; otherwise they would match
    // every setter whose state is empty too.
    for (const catalogue::Command &query : catalogue::commands()) {
        if (!query.query() || query.state.empty())
            continue;
        for (const catalogue::Command &setter : catalogue::commands())
            if (&setter != &query && !setter.query() && setter.state == query.state)
                out.emplace_back(&setter, &query);
    }
    return out;
}

// Both names are needed, because one getter can have several setters. Gives null when the table
// has no such row, which callers must check.
const Pair *row(std::string_view setter, std::string_view getter)
{
    for (const Pair &p : pairs())
        if (p.setter == setter && p.getter == getter)
            return &p;
    return nullptr;
}

class RoundTrip : public SimTest {
protected:
    // Every export with its arguments' bytes set to a tag: selectors of
    // anything, so a TV that takes every selector.
    std::vector<std::string> daemon_options() const override { return {"--hardware", "any"}; }

    // A failed ASSERT leaves this function but not the test that called it, so one broken pair is
    // reported and the loop goes on to the next.
    void expect_round_trip(const catalogue::Command &setter, const catalogue::Command &getter, const Pair &p)
    {
        SCOPED_TRACE(std::string(setter.name) + " then " + std::string(getter.name));
        // A query with keys reads both variants after both are set; one
        // without keys keeps the last value.
        const std::vector<int> order = has_keys(getter) ? std::vector<int>{0, 1} : std::vector<int>{1};
        if (has_keys(getter)) {
            // With SetDispFrmRate this stores 50 under key 0 and 60 under key 1. A driver that
            // ignores the key would then answer 60 to the first read, where 50 is wanted.
            ASSERT_EQ(p.set(0), 0);
            ASSERT_EQ(p.set(1), 0);
        } else {
            // Without keys variant 0 has to be read before variant 1 overwrites it. The loop below
            // then reads variant 1, which shows that a second set replaces the first.
            ASSERT_EQ(p.set(0), 0);
            const Readback first = p.get(0);
            EXPECT_EQ(first.result, 0);
            EXPECT_EQ(first.got, first.want) << "variant 0";
            ASSERT_EQ(p.set(1), 0);
        }
        for (int k : order) {
            const Readback b = p.get(k);
            EXPECT_EQ(b.result, 0) << "variant " << k;
            EXPECT_EQ(b.got, b.want) << "variant " << k;
        }
    }
};

TEST_F(RoundTrip, TheTableHoldsEveryPairOfTheCatalogueAndNoOther)
{
    std::set<std::pair<std::string_view, std::string_view>> in_catalogue;
    for (const auto &[setter, getter] : catalogue_pairs()) {
        in_catalogue.emplace(setter->name, getter->name);
        EXPECT_NE(row(setter->name, getter->name), nullptr)
            << "no export calls for the pair " << setter->name << " / " << getter->name;
    }
    // A floor on the count, since an empty catalogue and an empty table would otherwise agree with
    // each other.
    EXPECT_GE(in_catalogue.size(), 20u);
    for (const Pair &p : pairs())
        EXPECT_TRUE(in_catalogue.count({p.setter, p.getter}))
            << p.setter << " / " << p.getter << " is no pair of the catalogue";
}

TEST_F(RoundTrip, EveryQueryAnswersWhatItsSetterSet)
{
    // The pairs run one after another on the same daemon with no reset between them, so a row must
    // not rely on the driver's defaults.
    for (const auto &[setter, getter] : catalogue_pairs()) {
        const Pair *p = row(setter->name, getter->name);
        if (p == nullptr)
            continue; // reported by the test above
        expect_round_trip(*setter, *getter, *p);
    }
    // Checked once after the loop: calls that succeed must also leave no problem in the library's
    // log.
    EXPECT_EQ(LogCapture::problems(), std::vector<LogLine>{});
}

// Every pair starts from the defaults: a reset forgets what was set.
TEST_F(RoundTrip, ResetForgetsEverySetting)
{
    ASSERT_EQ(MID_DISP_SetSysMode(0x1234u), 0);
    ASSERT_EQ(MID_DISP_SetSrcWin(0x1, window(1)), 0);
    control_ok("reset");
    uint32_t mode = 0xeeeeeeee;
    ASSERT_EQ(MID_DISP_GetSysMode(&mode), 0);
    // Asks just that the old value is gone, so the test does not depend on which mode is the
    // default.
    EXPECT_NE(mode, 0x1234u);
    DispWindow w{};
    ASSERT_EQ(MID_DISP_GetSrcWin(0x1, &w), 0);
    EXPECT_NE(text(w), text(window(1)));
}

// The exceptions to one state per command.
TEST_F(RoundTrip, SrcWinAndDispWinSetsBothWindows)
{
    // One call carries both windows under mask 0x2, with 3 as the display window's second key. The
    // windows differ, so storing them the wrong way round fails.
    ASSERT_EQ(MID_DISP_SetSrcWin_and_SetDispWin(0x2, window(1), 3u, window(2)), 0);
    DispWindow src{}, disp{};
    ASSERT_EQ(MID_DISP_GetSrcWin(0x2, &src), 0);
    ASSERT_EQ(MID_DISP_GetDispWin(0x2, 3u, &disp), 0);
    EXPECT_EQ(text(src), text(window(1)));
    EXPECT_EQ(text(disp), text(window(2)));
}

// Checks the link in both directions: a set without Ex is read through Ex with plane 1, then the
// reverse. The second value, 0x9, differs from 0x7, so the first setting cannot pass for it.
TEST_F(RoundTrip, PlaneEnableWithoutExIsPlaneOne)
{
    ASSERT_EQ(MID_DISP_SetSrcPlaneEnable(0x7), 0);
    uint8_t one = 0, two = 0;
    ASSERT_EQ(MID_DISP_GetSrcPlaneEnableEx(1, &one), 0);
    EXPECT_EQ(one, 0x7);
    ASSERT_EQ(MID_DISP_SetSrcPlaneEnableEx(1, 0x9), 0);
    ASSERT_EQ(MID_DISP_GetSrcPlaneEnable(&two), 0);
    EXPECT_EQ(two, 0x9);
}

// Queries that no setter feeds answer plausible defaults: values within
// the range-checked queries' known sets, so the library warns of nothing.
TEST_F(RoundTrip, UnsetQueriesAnswerDefaultsInRange)
{
    // 0xee is above the limits checked below, so an output that is not written fails its check.
    uint32_t span = 0xee, atg = 0xee, dtg = 0xee, rate_type = 0xee;
    EXPECT_EQ(MID_DISP_GetDispSpanMode(0, &span), 0);
    EXPECT_EQ(MID_DISP_GetATGFormat(&atg), 0);
    EXPECT_EQ(MID_DISP_GetDTGFormat(&dtg, &rate_type), 0);
    EXPECT_LE(span, 3u);
    EXPECT_LE(atg, 4u);
    EXPECT_LE(dtg, 4u);
    EXPECT_LE(rate_type, 2u);
    DispWindow w{};
    ASSERT_EQ(MID_DISP_GetSrcWin(0x1, &w), 0);
    EXPECT_EQ(text(w), text(DispWindow{0, 0, 1920, 1080}));
    EXPECT_EQ(LogCapture::problems(), std::vector<LogLine>{});
}

// The daemon names what it was told, with the caller's pid and, for a
// query, the reply fields.
TEST_F(RoundTrip, TheTraceNamesEachCall)
{
    ASSERT_EQ(MID_DISP_SetSrcWin(0x3, DispWindow{0, 0, 1280, 720}), 0);
    DispWindow w{};
    ASSERT_EQ(MID_DISP_GetSrcWin(0x3, &w), 0);
    // The library runs inside this test process, so the caller's pid in the trace is our own.
    const std::string pid = "[" + std::to_string(getpid()) + "] ";
    const std::string trace = daemon_.trace();
    // Masks are traced in hex and windows in decimal. A setter's values come before the arrow and
    // its result after it; a query's reply follows the result, as the next check shows.
    EXPECT_NE(trace.find(pid + "DISP SetSrcWin mask=0x3 win=(0,0,1280,720) -> 0"), std::string::npos) << trace;
    EXPECT_NE(trace.find(pid + "DISP GetSrcWin mask=0x3 -> 0 win=(0,0,1280,720)"), std::string::npos) << trace;
}

} // namespace
} // namespace dispmw::test
