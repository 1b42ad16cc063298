// SPDX-License-Identifier: MIT
// dispctl as a user runs it, against the driver simulator: each test starts
// a dispsimd of its own (SimTest), runs the program (under the emulator in a
// cross build) with DISPSIM_SOCKET pointing at it, and checks its exact
// standard output, standard error and exit status, and what the simulated
// driver saw in its trace.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chunk_preload.h"
#include "dispctl_sim_paths.h"
#include "program_command.h"
#include "sim_daemon.h"

extern char **environ;

namespace dispmw::test {
namespace {

// Sanitizers slow dispctl's own work many times over, the simulator's round
// trips far less: the timing bounds below are for plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using nlohmann::json;

struct Outcome {
    int status = -1; // the exit status, or -1 when dispctl did not exit normally
    std::string out;
    std::string err;
};

void PrintTo(const Outcome &r, std::ostream *os)
{
    *os << "exit " << r.status << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
}

struct Options {
    bool chunk_memory = false; // preload the chunk memory stand-in (tool transfers)
    std::string input;         // a file for standard input; /dev/null without
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// How often `text` occurs in `haystack`.
std::size_t occurrences(const std::string &haystack, std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
        ++n;
    return n;
}

class DispctlSim : public SimTest {
protected:
    // Runs dispctl with `args`; its output goes through files in the
    // daemon's private folder, so no pipe needs draining.
    Outcome dispctl(const std::vector<std::string> &args, const Options &options = {})
    {
        // Our environment, with the daemon's socket that the fixture set,
        // without a dry run of ours.
        std::vector<std::string> variables;
        if (options.chunk_memory)
            add_chunk_preload(variables, kChunkMemory);
        ProgramCommand command = program_command(kEmulator, kDispctl, args, variables,
                                                 [](std::string_view e) { return variable_of(e, "DRVIPC_DRY_RUN"); });

        const std::string out = daemon_.folder() + "/stdout", err = daemon_.folder() + "/stderr";
        const std::string input = options.input.empty() ? "/dev/null" : options.input;
        std::vector<char *> cargv = command.argv_pointers(), cenv = command.env_pointers();
        std::vector<char *> eargv = command.emulated_argv_pointers(), eenv = command.emulated_env_pointers();
        const pid_t child = spawn([&] {
            return exec_redirected(cargv.data(), cenv.data(), input.c_str(), out.c_str(), err.c_str(), eargv.data(),
                                   eenv.data());
        });
        const int status = wait_child(child, 120);
        Outcome r;
        r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    std::string path(std::string_view name) const { return daemon_.folder() + "/" + std::string(name); }
};

Outcome ran(int status, std::string out, std::string err = "")
{
    return {status, std::move(out), std::move(err)};
}

bool operator==(const Outcome &a, const Outcome &b)
{
    return a.status == b.status && a.out == b.out && a.err == b.err;
}

// --- A setting set, then read back ---------------------------------------

struct SetGetCase {
    std::string name;
    std::vector<std::string> set;
    std::vector<std::string> get;
    std::string printed;    // by the get, after the set
    std::string driver_saw; // the setter's trace line, after "[pid] "
};

void PrintTo(const SetGetCase &c, std::ostream *os)
{
    *os << c.name;
}

class SetThenGet : public DispctlSim, public ::testing::WithParamInterface<SetGetCase> {};

// The query answers what the setter left in the simulated driver, and the
// setter prints nothing; before the set the query answers something else
// (the driver's default), so the value travelled through the daemon.
TEST_P(SetThenGet, TheQueryPrintsWhatWasSet)
{
    const SetGetCase &c = GetParam();
    const Outcome before = dispctl(c.get);
    ASSERT_EQ(before.status, 0) << ::testing::PrintToString(before);
    EXPECT_NE(before.out, c.printed) << "the default already reads as the value set";

    EXPECT_EQ(dispctl(c.set), ran(0, ""));
    EXPECT_EQ(dispctl(c.get), ran(0, c.printed));
    EXPECT_EQ(occurrences(daemon_.trace(), "] " + c.driver_saw + "\n"), 1u) << daemon_.trace();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SetThenGet,
    ::testing::Values(
        SetGetCase{
            "sys_mode", {"set-sys-mode", "2"}, {"get-sys-mode"}, "value=0x2\n", "DISP SetSysMode value=0x2 -> 0"},
        // The display first by position, named as the trace names it, shown as the trace shows it.
        SetGetCase{
            "hue", {"set-hue", "1", "0x33"}, {"get-hue", "1"}, "hue=0x33\n", "DISP SetHue disp=0x1 hue=0x33 -> 0"},
        SetGetCase{"hue_in_the_c_order_by_name",
                   {"set-hue", "--hue", "51", "--disp", "1"},
                   {"get-hue", "--disp", "1"},
                   "hue=0x33\n",
                   "DISP SetHue disp=0x1 hue=0x33 -> 0"},
        SetGetCase{"window_by_name",
                   {"set-src-win", "--win=-16,8,720,480", "0x3"},
                   {"get-src-win", "--mask", "0x3"},
                   "win=-16,8,720,480\n",
                   "DISP SetSrcWin mask=0x3 win=(-16,8,720,480) -> 0"},
        SetGetCase{"c_names",
                   {"MID_DISP_SetDispWin", "0x1", "0", "0,0,1280,720"},
                   {"MID_DISP_GetDispWin", "0x1", "0"},
                   "win=0,0,1280,720\n",
                   "DISP SetDispWin mask=0x1 disp=0x0 win=(0,0,1280,720) -> 0"},
        SetGetCase{"saturation",
                   {"set-saturation", "1", "0.75"},
                   {"get-saturation", "1"},
                   "saturation=0.75\n",
                   "DISP SetSaturation disp=0x1 saturation=0.75 -> 0"},
        SetGetCase{
            "fca_members",
            {"set-video-fca", "1", "--hue", "300", "--satsin", "0x1234", "--satcos", "0xfedc", "--saturation", "200"},
            {"get-video-fca", "1"},
            "hue=300\nsatsin=0x1234\nsatcos=0xfedc\nreserved0=0x0\nsaturation=200\nreserved1=0x0\n",
            "DISP Set_Video_FCA video=1 hue=300 satsin=0x1234 satcos=0xfedc reserved0=0x0 saturation=200 "
            "reserved1=0x0 -> 0"},
        SetGetCase{"two_outputs",
                   {"set-dmix-plane", "0x100", "8,16,640,360"},
                   {"get-dmix-plane"},
                   "fmt=0x100\nwin=8,16,640,360\n",
                   "DISP SetDmixPlane fmt=0x100 win=(8,16,640,360) -> 0"}),
    CaseName());

// --- JSON ---------------------------------------------------------------

TEST_F(DispctlSim, JsonParsesBackWithTheResultAndTheOutputs)
{
    ASSERT_EQ(dispctl({"set-sys-mode", "2"}).status, 0);
    ASSERT_EQ(dispctl({"set-src-win", "0x3", "--win=-16,8,720,480"}).status, 0);

    const Outcome mode = dispctl({"get-sys-mode", "--json"});
    ASSERT_EQ(mode.status, 0) << ::testing::PrintToString(mode);
    EXPECT_EQ(mode.err, "");
    ASSERT_TRUE(json::accept(mode.out)) << mode.out;
    EXPECT_EQ(json::parse(mode.out), json::parse(R"({"command":"get-sys-mode","function":"MID_DISP_GetSysMode",
                                                     "result":0,"outputs":{"value":2}})"));
    EXPECT_TRUE(mode.out.ends_with("}\n") && std::count(mode.out.begin(), mode.out.end(), '\n') == 1)
        << "not one object on one line: " << mode.out;

    // --json before the command too, and a window as an array of signed values.
    const Outcome window = dispctl({"--json", "get-src-win", "0x3"});
    ASSERT_EQ(window.status, 0) << ::testing::PrintToString(window);
    ASSERT_TRUE(json::accept(window.out)) << window.out;
    EXPECT_EQ(json::parse(window.out)["outputs"], json::parse(R"({"win":[-16,8,720,480]})"));

    // A setter has no outputs.
    const Outcome set = dispctl({"--json", "set-sys-mode", "3"});
    ASSERT_EQ(set.status, 0) << ::testing::PrintToString(set);
    ASSERT_TRUE(json::accept(set.out)) << set.out;
    EXPECT_EQ(json::parse(set.out), json::parse(R"({"command":"set-sys-mode","function":"MID_DISP_SetSysMode",
                                                    "result":0,"outputs":{}})"));
}

// --- Usage errors ---------------------------------------------------------

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    std::string message; // the one line on standard error
};

void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << c.name;
}

class UsageError : public DispctlSim, public ::testing::WithParamInterface<UsageCase> {};

// Exit 2, one line on standard error, nothing on standard output, and the
// function was not called: the driver saw no display message.
TEST_P(UsageError, ExitsTwoWithItsMessageAndCallsNothing)
{
    const UsageCase &c = GetParam();
    EXPECT_EQ(dispctl(c.args), ran(2, "", c.message + "\n"));
    EXPECT_EQ(occurrences(daemon_.trace(), " DISP "), 0u) << daemon_.trace();
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageError,
    ::testing::Values(
        UsageCase{"too_wide_for_8_bits",
                  {"set-bg-color", "300", "0", "0"},
                  "dispctl: set-bg-color: --comp0: 300 does not fit in 8 bits (at most 255)"},
        UsageCase{"too_wide_for_32_bits",
                  {"set-sys-mode", "4294967296"},
                  "dispctl: set-sys-mode: --value: 4294967296 does not fit in 32 bits (at most 4294967295)"},
        UsageCase{"signed_number",
                  {"set-sys-mode", "-1"},
                  "dispctl: set-sys-mode: --value: '-1' is not a number (decimal without leading zeros, or 0x-hex)"},
        UsageCase{"bad_hex",
                  {"set-sys-mode", "0x1g"},
                  "dispctl: set-sys-mode: --value: '0x1g' is not a number (decimal without leading zeros, or 0x-hex)"},
        UsageCase{"three_part_window",
                  {"set-src-win", "1", "1,2,3"},
                  "dispctl: set-src-win: --win: '1,2,3' is not a window x,y,w,h"},
        UsageCase{"missing_argument",
                  {"set-src-win", "0x1"},
                  "dispctl: set-src-win: missing WIN (window, the source window): give it in its place or as --win"},
        UsageCase{"one_too_many",
                  {"set-src-win", "1", "0,0,1,1", "extra"},
                  "dispctl: set-src-win: too many arguments, from 'extra' on"},
        UsageCase{"unknown_command",
                  {"set-everything"},
                  "dispctl: no command 'set-everything' (dispctl list shows them all)"},
        UsageCase{"misspelt_command", {"set-hu", "0", "5"}, "dispctl: no command 'set-hu'; did you mean 'set-hue'?"},
        UsageCase{"misspelt_option",
                  {"get-hue", "--dips", "0"},
                  "dispctl: get-hue: no option '--dips'; did you mean '--disp'?"},
        UsageCase{"no_command", {}, "dispctl: no command given (dispctl --help shows the usage)"},
        UsageCase{"keep_going_alone", {"--keep-going", "set-sys-mode", "1"}, "dispctl: --keep-going goes with -f FILE"},
        UsageCase{"help_for_nothing",
                  {"help", "get-bogus"},
                  "dispctl: help: no command 'get-bogus' (dispctl list shows them all)"}),
    CaseName());

// --- A failed call ---------------------------------------------------------

// `dispsim fault fail SetSysMode` (the same control line over the same
// protocol): the next set fails, exit 1 with the library's error line and
// dispctl's, the driver keeps its value; the rule is used up after one call.
TEST_F(DispctlSim, AnInjectedFailureExitsOne)
{
    ASSERT_EQ(dispctl({"set-sys-mode", "2"}).status, 0);
    control_ok("fault fail SetSysMode");

    EXPECT_EQ(dispctl({"-v", "set-sys-mode", "3"}),
              ran(1, "", "E DispMiddleware: PQ IPC fails\ndispctl: MID_DISP_SetSysMode: the driver answered -1\n"));
    EXPECT_EQ(occurrences(daemon_.trace(), "] DISP SetSysMode value=0x3 -> -1 [fault]\n"), 1u) << daemon_.trace();
    EXPECT_EQ(dispctl({"get-sys-mode"}), ran(0, "value=0x2\n"));

    control_ok("fault fail SetSysMode");
    const Outcome failed = dispctl({"--json", "set-sys-mode", "3"});
    EXPECT_EQ(failed.status, 1) << ::testing::PrintToString(failed);
    ASSERT_TRUE(json::accept(failed.out)) << failed.out;
    EXPECT_EQ(json::parse(failed.out),
              json::parse(R"({"command":"set-sys-mode","function":"MID_DISP_SetSysMode","result":1,
                              "error":"the driver answered -1","driver":-1})"));

    EXPECT_EQ(dispctl({"set-sys-mode", "3"}), ran(0, ""));
    EXPECT_EQ(dispctl({"get-sys-mode"}), ran(0, "value=0x3\n"));
}

// The driver's own result reaches the message, through dispctl's own
// IPC_FunctionCall in front of the stand-in: the library answers only 1.
TEST_F(DispctlSim, AFailureNamesTheDriversResult)
{
    control_ok("fault fail SetHue result -5");
    EXPECT_EQ(dispctl({"set-hue", "0", "0x33"}),
              ran(1, "",
                  "E DispMiddleware: PQ IPC fails\ndispctl: MID_DISP_SetHue: the driver answered -5 (EIO: "
                  "input/output error)\n"));
    EXPECT_EQ(occurrences(daemon_.trace(), "] DISP SetHue disp=0x0 hue=0x33 -> -5 [fault]\n"), 1u) << daemon_.trace();
    // Through --socket instead of the environment: the same daemon.
    const Outcome r = dispctl({"--socket", daemon_.socket(), "get-hue", "0"});
    EXPECT_EQ(r, ran(0, "hue=0x0\n"));
}

// dump asks every query for every key and parses as one JSON document; a
// failing query is shown as failed.
TEST_F(DispctlSim, DumpShowsEveryQueryAndParses)
{
    ASSERT_EQ(dispctl({"set-hue", "1", "0x33"}).status, 0);
    control_ok("fault fail GetHue"); // once: display 0's
    const Outcome text = dispctl({"dump"});
    EXPECT_EQ(text.status, 1) << ::testing::PrintToString(text); // one query failed
    EXPECT_NE(text.out.find("\nget-hue disp=0x0 failed: the driver answered -1\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nget-hue disp=0x1 hue=0x33\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nget-disp-win mask=0x2 disp=0x1 win="), std::string::npos) << text.out;
    const Outcome r = dispctl({"dump", "--json"});
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(r);
    ASSERT_TRUE(json::accept(r.out)) << r.out;
    const json all = json::parse(r.out);
    ASSERT_TRUE(all.is_array());
    bool hue = false;
    for (const json &e : all) {
        EXPECT_EQ(e["result"], 0) << e.dump();
        if (e.at("command") == "get-hue" && e.at("keys").at("disp") == 1) {
            hue = true;
            EXPECT_EQ(e.at("outputs").at("hue"), 0x33);
        }
    }
    EXPECT_TRUE(hue);
    EXPECT_EQ(occurrences(daemon_.trace(), "] DISP Set"), 1u) << "dump set something:\n" << daemon_.trace();
}

// The simulated TV has displays 0 and 1, planes 0x1 and 0x2: a swapped
// selector (the C order of set-hue) is refused, named, and nothing is kept.
TEST_F(DispctlSim, ASelectorOfNothingTheTvHasIsRefusedAndNamed)
{
    EXPECT_EQ(dispctl({"set-hue", "0x33", "0"}),
              ran(1, "",
                  "E DispMiddleware: PQ IPC fails\ndispctl: MID_DISP_SetHue: the driver answered -19 (ENODEV: the "
                  "selector addresses nothing this TV has): disp=0x33; the simulator has displays 0x0, 0x1; planes "
                  "0x1, 0x2; osds 0x0, 0x1\n"));
    EXPECT_EQ(occurrences(daemon_.trace(), "] DISP SetHue disp=0x33 hue=0x0 -> -19 (ENODEV) [refused: disp=0x33: no "
                                           "display 0x33 (displays: 0x0, 0x1)]\n"),
              1u)
        << daemon_.trace();
    // A mask of no plane, or of a plane not there.
    EXPECT_EQ(dispctl({"set-disp-win", "0", "0x1", "0,0,1280,720"}).status, 1);
    EXPECT_EQ(dispctl({"set-src-win", "0x4", "0,0,1,1"}).status, 1);
    EXPECT_EQ(occurrences(daemon_.trace(), "-> -19 (ENODEV) [refused: mask=0x0: addresses no plane (planes: 0x1, "
                                           "0x2)]\n"),
              1u)
        << daemon_.trace();
    EXPECT_EQ(occurrences(daemon_.trace(), "-> -19 (ENODEV) [refused: mask=0x4: a bit of no plane (planes: 0x1, "
                                           "0x2)]\n"),
              1u);
    // Both planes at once, and the second display, are there.
    EXPECT_EQ(dispctl({"set-src-win", "0x3", "0,0,1,1"}).status, 0);
    EXPECT_EQ(dispctl({"set-hue", "1", "0x33"}).status, 0);
    EXPECT_EQ(occurrences(daemon_.trace(), "] DISP Set"), 5u);
    EXPECT_EQ(occurrences(daemon_.trace(), "-> 0\n"), 2u) << daemon_.trace();
}

// dump walks what the simulator has: the plane that the non-Ex enable
// addresses is plane 1, and it shows disabled.
TEST_F(DispctlSim, DumpWalksTheSimulatorsPlanes)
{
    ASSERT_EQ(dispctl({"set-src-plane-enable", "0"}).status, 0);
    const Outcome r = dispctl({"dump"});
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(r);
    EXPECT_EQ(r.out.find("get-src-plane-enable-ex plane=1 enable=0x0\nget-src-plane-enable-ex plane=2 enable=0x1\n"),
              0u)
        << r.out;
    EXPECT_EQ(occurrences(r.out, "get-src-plane-enable-ex plane=0"), 0u);
    EXPECT_EQ(occurrences(daemon_.trace(), "-> -19"), 0u) << daemon_.trace();
    // A display asked for that is not there fails its queries: exit 1.
    const Outcome more = dispctl({"dump", "--disp", "0,5"});
    EXPECT_EQ(more.status, 1) << ::testing::PrintToString(more);
    EXPECT_NE(more.out.find("\nget-hue disp=0x5 failed: the driver answered -19 (ENODEV"), std::string::npos)
        << more.out;
}

// No simulator at all: not one query answers, exit 2.
TEST_F(DispctlSim, DumpWithNoDriverExitsTwo)
{
    const Outcome r = dispctl({"--socket", path("nowhere"), "dump"});
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(r);
    EXPECT_NE(r.out.find("get-hue disp=0x0 failed: the driver answered -107 (ENOTCONN, from the IPC stand-in: no "
                         "simulator reachable)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(" queries failed, none answered\n"), std::string::npos) << r.err;
}

// A READ with word 3 left 0 used to reach the tool as an empty WRITE and
// wipe the block; dispctl now asks to read back.
TEST_F(DispctlSim, AToolReadWithoutTheReadBackWordLeavesTheBlockAsItWas)
{
    const Options chunk_memory{.chunk_memory = true, .input = {}};
    write_file(path("block.bin"), std::string(64, '\x5a'));
    ASSERT_EQ(dispctl({"panel-tool-write", "0x11,0,64,0", "256", "--in", path("block.bin")}, chunk_memory), ran(0, ""));
    EXPECT_EQ(dispctl({"panel-tool-read", "0x11,0,0,0", "256", "--out", path("f")}, chunk_memory),
              ran(0, "header=0x11,0x0,0x40,0x0\n"));
    EXPECT_EQ(read_file(path("f")), std::string(64, '\x5a'));
    EXPECT_EQ(dispctl({"panel-tool-read", "0x11,0,0,1", "256", "--out", path("g")}, chunk_memory),
              ran(0, "header=0x11,0x0,0x40,0x0\n"));
    EXPECT_EQ(read_file(path("g")), std::string(64, '\x5a')) << "the stored block changed";
}

// --- Batch files -----------------------------------------------------------

struct BatchCase {
    std::string name;
    std::vector<std::string> flags; // before -f
    bool from_stdin;
    Outcome expected;
    std::size_t queries; // the GetSysMode lines that reached the driver
};

void PrintTo(const BatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class Batch : public DispctlSim, public ::testing::WithParamInterface<BatchCase> {};

// Line 5 fails by an injected fault.  The run stops at the first failing
// line and says which it was, unless --keep-going; the driver's trace shows
// which lines reached it.
constexpr std::string_view kBatch = "# bring-up\n"
                                    "set-sys-mode 4\n"
                                    "get-sys-mode\n"
                                    "\n"
                                    "set-src-win 0x1 '0,0,1280,720'   # refused by the fault\n"
                                    "get-sys-mode\n"
                                    "set-bg-color 255 0 0\n"
                                    "get-sys-mode\n";

TEST_P(Batch, StopsAtItsFailingLine)
{
    const BatchCase &c = GetParam();
    write_file(path("bring-up.dispctl"), kBatch);
    control_ok("fault fail SetSrcWin always");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-f", c.from_stdin ? "-" : path("bring-up.dispctl")});
    Options options;
    if (c.from_stdin)
        options.input = path("bring-up.dispctl");

    const Outcome r = dispctl(args, options);
    // Each line's message names the batch.
    Outcome expected = c.expected;
    const std::string batch = c.from_stdin ? "-" : path("bring-up.dispctl");
    for (std::size_t at; (at = expected.err.find("@BATCH@")) != std::string::npos;)
        expected.err.replace(at, 7, batch);
    EXPECT_EQ(r, expected);
    const std::string trace = daemon_.trace();
    EXPECT_EQ(occurrences(trace, "] DISP SetSysMode value=0x4 -> 0\n"), 1u) << trace;
    EXPECT_EQ(occurrences(trace, "] DISP SetSrcWin mask=0x1 win=(0,0,1280,720) -> -1 [fault]\n"), 1u) << trace;
    EXPECT_EQ(occurrences(trace, "] DISP GetSysMode -> 0 value=0x4\n"), c.queries) << trace;
    EXPECT_EQ(occurrences(trace, " SetBgColor "), c.queries == 3 ? 1u : 0u) << trace;
    if (std::find(c.flags.begin(), c.flags.end(), "--json") != c.flags.end()) {
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(json::accept(line)) << line;
    }
}

const std::string kFaultLines = "D DispMiddleware: bSrcPlaneMask:=0x1\n"
                                "D DispMiddleware: Start (0, 0), Res (1280, 720)\n"
                                "E DispMiddleware: PQ IPC fails\n"
                                "dispctl: -f @BATCH@: line 5: MID_DISP_SetSrcWin: the driver answered -1\n";
const std::string kModeFour =
    R"({"command":"get-sys-mode","function":"MID_DISP_GetSysMode","result":0,"outputs":{"value":4}})"
    "\n";

INSTANTIATE_TEST_SUITE_P(
    Files, Batch,
    ::testing::Values(BatchCase{"stops_at_the_failed_call", {"-v"}, false, ran(1, "value=0x4\n", kFaultLines), 1},
                      BatchCase{"from_standard_input", {"-v"}, true, ran(1, "value=0x4\n", kFaultLines), 1},
                      BatchCase{"keep_going_to_the_end",
                                {"-v", "--keep-going"},
                                false,
                                ran(1, "value=0x4\nvalue=0x4\nvalue=0x4\n",
                                    kFaultLines + "D DispMiddleware: (0xff, 0x0, 0x0)\n"),
                                3},
                      BatchCase{"one_object_per_line",
                                {"-v", "--json"},
                                false,
                                ran(1,
                                    R"({"command":"set-sys-mode","function":"MID_DISP_SetSysMode","result":0,)"
                                    R"("outputs":{}})"
                                    "\n" +
                                        kModeFour +
                                        R"({"command":"set-src-win","function":"MID_DISP_SetSrcWin","result":1,)"
                                        R"("error":"the driver answered -1","driver":-1})"
                                        "\n",
                                    kFaultLines),
                                1}),
    CaseName());

// A typo anywhere in a batch runs none of it: the driver sees nothing.
TEST_F(DispctlSim, ABatchWithAUsageErrorRunsNothing)
{
    write_file(path("typo.dispctl"), "set-sys-mode 2\nset-src-win 0x3 '0,0,1920,1080'\nset-hue 0 0x10\n"
                                     "set-bg-color 300 0 0\nget-sys-mode\n");
    EXPECT_EQ(dispctl({"-f", path("typo.dispctl")}),
              ran(2, "",
                  "dispctl: -f " + path("typo.dispctl") +
                      ": line 4: set-bg-color: --comp0: 300 does not fit in 8 bits (at most 255)\n"
                      "dispctl: -f " +
                      path("typo.dispctl") + ": nothing was run: line 4 is wrong\n"));
    EXPECT_EQ(occurrences(daemon_.trace(), "] DISP "), 0u) << daemon_.trace();
}

// --- Hostile and large batches (the attack group) ----------------------------

class DispctlSimAttack : public DispctlSim {};

// A batch that is no bounded regular file is refused at once, before a line
// runs: one line, exit 2, nothing reaches the driver.  /dev/zero was read
// for ever, growing by gigabytes; a FIFO without a writer blocked in open().
TEST_F(DispctlSimAttack, BatchesWithoutAnEndAreRefusedAtOnce)
{
    const std::string fifo = path("batch.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string input, err;
    } cases[] = {
        {{"-f", "/dev/zero"}, "", "dispctl: -f /dev/zero: not a regular file\n"},
        {{"-f", fifo}, "", "dispctl: -f " + fifo + ": not a regular file\n"},
        {{"-f", "-"}, "/dev/zero", "dispctl: -f -: line 1 is longer than 64 KiB\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.input);
        const auto start = std::chrono::steady_clock::now();
        Options options;
        options.input = c.input;
        EXPECT_EQ(dispctl(c.args, options), ran(2, "", c.err));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
    EXPECT_EQ(occurrences(daemon_.trace(), "] DISP "), 0u);
}

// Each line of a batch costs the same however many came before (the parser
// was made anew for every line: some 2 ms a line natively, so that a 10 MB
// batch did not end in 120 s).  What a line costs alone is judged in
// tests/dispctl (DispctlAttack) and against a C program below.
TEST_F(DispctlSimAttack, ALargeBatchRunsInTimeLinearInItsSize)
{
    const auto run_lines = [&](std::size_t lines) {
        std::string text;
        for (std::size_t i = 0; i < lines; ++i)
            text += i % 2 == 0 ? "set-sys-mode 4\n" : "get-sys-mode\n";
        const std::string batch = path("batch" + std::to_string(lines) + ".dispctl");
        write_file(batch, text);
        const auto start = std::chrono::steady_clock::now();
        const Outcome r = dispctl({"-f", batch});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(occurrences(r.out, "value=0x4\n"), lines / 2);
        return took.count() / static_cast<double>(lines);
    };
    // The reference: a tenth of the batch, before and after it, on the same
    // machine under the same load; its line also carries the program's start.
    constexpr std::size_t kLines = 20000;
    const double before = run_lines(kLines / 10);
    const double per_line = run_lines(kLines);
    const double reference = std::max(before, run_lines(kLines / 10));
    std::printf("%zu lines against the simulator: %.0f us a line; %zu lines: %.0f us a line\n", kLines, per_line * 1e6,
                kLines / 10, reference * 1e6);
    // A line that cost as much as the lines before it would make the batch
    // ten times as long a line; the room is for a loaded machine's moments.
    EXPECT_LT(per_line, 4 * reference);
    EXPECT_EQ(occurrences(daemon_.trace(), "] DISP GetSysMode -> 0 value=0x4\n"), kLines / 2 + kLines / 10);
}

// A batch of 10,000 sets and gets through the simulator runs near the rate
// of the same calls made by a C program through the library
// (bench/batch_calls.c): dispctl's parsing, checking and printing cost less
// than the round trips themselves.
TEST_F(DispctlSimAttack, ABatchRunsNearTheRateOfACProgram)
{
    constexpr std::size_t kLines = 10000;
    std::string text;
    for (std::size_t i = 0; i < kLines; ++i)
        text += i % 2 == 0 ? "set-sys-mode 4\n" : "get-sys-mode\n";
    write_file(path("bench.dispctl"), text);

    // The C program, started as dispctl is (under the emulator where needed).
    ProgramCommand c_command = program_command(kEmulator, kBatchCalls, {std::to_string(kLines)}, {},
                                               [](std::string_view e) { return variable_of(e, "DRVIPC_DRY_RUN"); });
    const std::string out = path("c.out"), c_err = path("c.err");
    std::vector<char *> cargv = c_command.argv_pointers(), cenv = c_command.env_pointers();
    std::vector<char *> eargv = c_command.emulated_argv_pointers(), eenv = c_command.emulated_env_pointers();

    // The best of three runs each, taken in turn, so that a moment's load on
    // the machine does not decide it.
    double c_best = 1e9, best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto c_start = std::chrono::steady_clock::now();
        const pid_t child = spawn([&] {
            return exec_redirected(cargv.data(), cenv.data(), nullptr, out.c_str(), c_err.c_str(), eargv.data(),
                                   eenv.data());
        });
        const int status = wait_child(child, 120);
        const std::chrono::duration<double> c_took = std::chrono::steady_clock::now() - c_start;
        ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(out);
        c_best = std::min(c_best, c_took.count());

        const auto start = std::chrono::steady_clock::now();
        const Outcome r = dispctl({"-f", path("bench.dispctl")});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(occurrences(r.out, "value=0x4\n"), kLines / 2);
        best = std::min(best, took.count());
    }

    const double c_rate = kLines / c_best, rate = kLines / best;
    const std::string c_line = read_file(out);
    std::printf("BATCH_FIGURES: C program %.0f calls/s (%.3f s, %s), dispctl -f %.0f lines/s (%.3f s): %.0f%%\n",
                c_rate, c_best, c_line.substr(0, c_line.find('\n')).c_str(), rate, best, 100 * rate / c_rate);
    // Alone it is 52 to 75 % here (55 % under the emulator); beside every
    // other build, test and guest of ./run test it has been seen at 23 %,
    // so it fails only well below that: what it guards is a parser made
    // again per line, which ran at 4 %.
    // Under the emulator the two programs' shares of its translation and of
    // the loaded machine swing from run to run (12 % to 55 % seen): there
    // the figure is reported, not judged.
    // An unoptimised build (no NDEBUG) parses some ten times slower: the
    // rate is a property of the builds people run.
#ifndef NDEBUG
    GTEST_SKIP() << "an unoptimised build";
#endif
    if (kSanitized || kEmulator[0] != nullptr)
        GTEST_SKIP() << "a sanitizer's or the emulator's cost is not dispctl's";
    EXPECT_GE(rate, c_rate / 8) << "dispctl -f runs at less than an eighth of the C program's rate";
}

// --- Tool blocks -------------------------------------------------------------

std::string pattern(std::size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return bytes;
}

std::string hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

struct ToolCase {
    std::string name;
    std::string write;                   // the WRITE command
    std::string read;                    // the READ command
    std::vector<std::string> chunk_size; // the panel tool's argument after the header; none for the PQ tool
    unsigned length_word;
    std::size_t length;
};

void PrintTo(const ToolCase &c, std::ostream *os)
{
    *os << c.name;
}

class ToolBlock : public DispctlSim, public ::testing::WithParamInterface<ToolCase> {};

// A block written from a file reads back, byte for byte, into another file,
// to standard output (--out -) and as hex; the tool's header comes back with
// the length in its length word.
TEST_P(ToolBlock, WrittenFromAFileReadsBackIntoAnother)
{
    const ToolCase &c = GetParam();
    const std::string block = pattern(c.length, c.length_word);
    write_file(path("block.bin"), block);
    const uint32_t selector = 0xca1;
    std::vector<uint32_t> words = {selector, 0, 0, 0};
    words[c.length_word] = static_cast<uint32_t>(c.length);
    auto header = [](const std::vector<uint32_t> &w) {
        return std::to_string(w[0]) + "," + std::to_string(w[1]) + "," + std::to_string(w[2]) + "," +
               std::to_string(w[3]);
    };
    // The header as dispctl prints it: as the trace does, in hex.
    auto shown = [](const std::vector<uint32_t> &w) {
        std::string text;
        char word[16];
        for (uint32_t x : w) {
            std::snprintf(word, sizeof word, "%s0x%x", text.empty() ? "" : ",", x);
            text += word;
        }
        return text;
    };
    const Options chunk_memory{.chunk_memory = true, .input = {}};

    std::vector<std::string> write = {c.write, header(words)};
    write.insert(write.end(), c.chunk_size.begin(), c.chunk_size.end());
    write.insert(write.end(), {"--in", path("block.bin")});
    EXPECT_EQ(dispctl(write, chunk_memory), ran(0, ""));

    std::vector<std::string> read = {c.read, "--header", "0xca1,0,0,1"};
    read.insert(read.end(), c.chunk_size.begin(), c.chunk_size.end());
    std::vector<std::string> to_file = read;
    to_file.insert(to_file.end(), {"--out", path("back.bin")});
    EXPECT_EQ(dispctl(to_file, chunk_memory), ran(0, "header=" + shown(words) + "\n"));
    EXPECT_EQ(read_file(path("back.bin")), block) << "the block read back differs";

    std::vector<std::string> to_stdout = read;
    to_stdout.insert(to_stdout.end(), {"--out", "-"});
    const Outcome raw = dispctl(to_stdout, chunk_memory);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(raw.out == block) << "standard output holds " << raw.out.size() << " bytes, not the block's "
                                  << block.size();

    EXPECT_EQ(dispctl(read, chunk_memory), ran(0, "header=" + shown(words) + "\npayload=" + hex(block) + "\n"));
    const std::string trace = daemon_.trace();
    const std::string len = " len=" + std::to_string(c.length) + "]";
    EXPECT_EQ(occurrences(trace, " -> 0 [write sel=0xca1" + len), 1u) << trace;
    EXPECT_EQ(occurrences(trace, " -> 0 [read sel=0xca1" + len), 3u) << trace;
}

// Without the chunk memory stand-in the library cannot open /dev/chunkmem
// on a host: the transfer answers 1 and nothing reaches the tool.
TEST_F(DispctlSim, ATransferWithoutTheChunkMemoryExitsOne)
{
    if (access("/dev/chunkmem", F_OK) == 0)
        GTEST_SKIP() << "this machine has a chunk memory driver of its own (/dev/chunkmem)";
    write_file(path("block.bin"), pattern(64, 1));
    const Outcome r = dispctl({"panel-tool-write", "0xca1,0,64,0", "256", "--in", path("block.bin")});
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(r);
    EXPECT_NE(r.err.find("dispctl: MID_DISP_Panel_Tool_WRITE: failed before the driver: the library logged \""),
              std::string::npos)
        << r.err;
    // And what to do about it.
    EXPECT_NE(r.err.find("\" (no chunk memory device: on a development host preload its stand-in, "
                         "LD_PRELOAD=.../dispmw/libdispsim-chunkmem.so, or run dispctl under 'dispsim run --')\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(occurrences(daemon_.trace(), "Panel_Tool"), 0u) << daemon_.trace();
}

// A READ of a selector that holds nothing: the empty file, a note, and in
// JSON "empty": true.
TEST_F(DispctlSim, AReadOfNothingKeptSaysSo)
{
    const Options chunk_memory{.chunk_memory = true, .input = {}};
    const std::string note =
        "dispctl: MID_DISP_Panel_Tool_READ: note: the tool answered no payload for selector 0x77 (nothing kept "
        "there?)\n";
    EXPECT_EQ(dispctl({"panel-tool-read", "0x77,0,0,1", "256", "--out", path("none")}, chunk_memory),
              ran(0, "header=0x77,0x0,0x0,0x1\n", note));
    EXPECT_EQ(read_file(path("none")), "");
    const Outcome j = dispctl({"--json", "panel-tool-read", "0x77,0,0,1", "256"}, chunk_memory);
    ASSERT_TRUE(json::accept(j.out)) << j.out;
    EXPECT_EQ(json::parse(j.out).at("empty"), true) << j.out;
    EXPECT_EQ(j.err, note);
    // A block kept there: no note.
    write_file(path("block.bin"), std::string(8, 'x'));
    ASSERT_EQ(dispctl({"panel-tool-write", "0x77,0,8,0", "256", "--in", path("block.bin")}, chunk_memory).status, 0);
    EXPECT_EQ(dispctl({"panel-tool-read", "0x77,0,0,1", "256", "--out", path("some")}, chunk_memory).err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolBlock,
    ::testing::Values(
        ToolCase{"panel", "panel-tool-write", "panel-tool-read", {"256"}, 2, 200},
        ToolCase{"panel_whole_chunk", "panel-tool-write", "panel-tool-read", {"--chunk-size", "4096"}, 2, 4080},
        ToolCase{"pq", "pq-tool-write", "pq-tool-read", {}, 1, 816}),
    CaseName());

} // namespace
} // namespace dispmw::test
