// SPDX-License-Identifier: MIT
// dispsim and dispsimd as a person meets them: usage errors in the tools'
// own words, --version, the socket directory's guard, and --state kept
// across a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "common/bounded_json.h"
#include "common/nearest.h"
#include "common/usage.h"
#include "daemon_process.h"
#include "sim/client/client.h"

namespace dispmw::sim {
namespace {

namespace usage = common::usage;

using test::Daemon;
using test::run;
using test::TempDir;

std::size_t occurrences(const std::string &haystack, std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1))
        ++n;
    return n;
}

// Gives the whole content as one string. A file that can't be opened gives an empty string rather
// than an error, and the JSON parse in KeptAcrossARestart would throw on that, so a missing state
// file still fails the test there.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BoundedJson, RefusesNestingPastTheBoundBeforeBuildingIt)
{
    nlohmann::json out;
    std::string why;
    const std::string deep(200000, '[');
    EXPECT_FALSE(common::parse_bounded_json(deep, out, why));
    EXPECT_EQ(why, "nested deeper than 64 levels");
    EXPECT_TRUE(out.is_discarded());

    const std::string at_bound = std::string(64, '[') + std::string(64, ']');
    EXPECT_TRUE(common::parse_bounded_json(at_bound, out, why)) << why;
    EXPECT_FALSE(common::parse_bounded_json("[" + at_bound + "]", out, why));

    EXPECT_FALSE(common::parse_bounded_json(R"({"a": tru})", out, why));
    EXPECT_EQ(why.rfind("not JSON at byte ", 0), 0U) << why;
    EXPECT_EQ(common::quoted_excerpt(std::string(300, 'x')).size(), common::kQuotedBytes + 3);

    // A bound on the values, containers and members counted: three here.
    EXPECT_TRUE(common::parse_bounded_json(R"({"a": [1]})", out, why, common::kMaxJsonDepth, 3)) << why;
    EXPECT_FALSE(common::parse_bounded_json(R"({"a": [1, 2]})", out, why, common::kMaxJsonDepth, 3));
    EXPECT_EQ(why, "more than 3 values");
    EXPECT_EQ(common::unknown_member(nlohmann::json::parse(R"({"a": 1, "b": 2})"), {"a"}), "unknown member \"b\"");
    EXPECT_EQ(common::unknown_member(nlohmann::json::parse(R"({"a": 1})"), {"a", "b"}), "");
}

TEST(Usage, SuggestsTheNearestNameWithinTwoEdits)
{
    EXPECT_EQ(common::edit_distance("stat", "state"), 1u);
    EXPECT_EQ(common::edit_distance("", "abc"), 3u);
    EXPECT_EQ(common::edit_distance("flaut", "fault"), 2u);
    EXPECT_EQ(common::edit_distance("kitten", "sitting"), 3u);
    constexpr std::string_view names[] = {"status", "state", "faults", "fault"};
    EXPECT_EQ(usage::nearest("stat", names), "state");
    EXPECT_EQ(usage::nearest("fualt", names), "fault");
    EXPECT_EQ(usage::nearest("frobnicate", names), "");
    EXPECT_EQ(usage::suggestion("sttus", names, "else"), "did you mean 'status'?");
    EXPECT_EQ(usage::suggestion("xyzzy", names, "else"), "else");
}

// One row of the tables below, used for both programs. The name becomes part of the test's name,
// so googletest needs it to be letters, digits or underscores and unique within its table. The
// line leaves out the program's prefix and the final newline, which the test bodies add.
struct UsageCase {
    const char *name;
    std::vector<std::string> args; // after the program
    std::string line;              // all it writes on stderr
};

// Passed as the last argument of both instantiations, so that a failing case is reported by its
// name instead of its index in the table.
struct UsageName {
    std::string operator()(const ::testing::TestParamInfo<UsageCase> &p) const { return p.param.name; }
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UsageCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const UsageCase &c, std::ostream *os)
{
    *os << c.name;
}

// Every usage error: the tool's name first, what to do, exit 2, nothing on
// standard output and no word of CLI11's own.
class DispsimUsage : public ::testing::TestWithParam<UsageCase> {};

// Compares standard error whole, not by a search within it, so an additional line of output fails
// the case as surely as a wrong word.
TEST_P(DispsimUsage, SaysWhatToDo)
{
    const UsageCase &c = GetParam();
    std::vector<std::string> argv = {DISPSIM_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // No daemon is there: a usage error is found before looking for one.
    setenv("DISPSIM_SOCKET", "/nonexistent/driver", 1);
    const test::Ran r = run(argv);
    // The variable belongs to the test process itself, so it is removed at once; otherwise later
    // tests in this binary would run with the dead path.
    unsetenv("DISPSIM_SOCKET");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dispsim: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
}

// The suggestions follow the two-edit limit: "fualts" is two edits from "faults", while "bogus" is
// near no command and gets the pointer to --help. In MisspeltAfterTheSocket, "/x" is consumed as
// the value of --socket, so it is "rset" that is judged as the command. Errors found after a known
// command start with that command's name.
INSTANTIATE_TEST_SUITE_P(
    Lines, DispsimUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, "no command given: say what to do, as in 'dispsim state' (see 'dispsim --help')"},
        UsageCase{"UnknownCommand", {"bogus"}, "no command 'bogus'; see 'dispsim --help' for the commands"},
        UsageCase{"Misspelt", {"stat"}, "no command 'stat'; did you mean 'state'?"},
        UsageCase{"MisspeltTwice", {"fualts"}, "no command 'fualts'; did you mean 'faults'?"},
        UsageCase{"MisspeltAfterTheSocket", {"--socket", "/x", "rset"}, "no command 'rset'; did you mean 'reset'?"},
        UsageCase{"UnknownOption",
                  {"--sockett", "/x", "state"},
                  "no option '--sockett' before the command; did you mean '--socket'?"},
        UsageCase{"SocketWithoutPath", {"--socket"}, "--socket needs a PATH (see 'dispsim --help')"},
        UsageCase{"SocketTwice",
                  {"--socket", "/a", "--socket", "/b", "state"},
                  "--socket is given more than once; give it once (see 'dispsim --help')"},
        UsageCase{"CommandOption", {"state", "--jsn"}, "state: no option '--jsn'; did you mean '--json'?"},
        UsageCase{"ExtraArgument", {"reset", "now"}, "reset: unexpected argument 'now'; see 'dispsim reset --help'"},
        UsageCase{"NoRule",
                  {"fault"},
                  "fault: give at least one rule, as in 'dispsim fault fail SetSrcWin' (see 'dispsim fault --help')"},
        UsageCase{"SnapshotWithoutFile",
                  {"snapshot"},
                  "snapshot: give the FILE.png to write (see 'dispsim snapshot --help')"},
        UsageCase{"SaveWithoutFile", {"save"}, "save: give the FILE (see 'dispsim save --help')"},
        UsageCase{"LoadWithoutFile", {"load"}, "load: give the FILE (see 'dispsim load --help')"},
        UsageCase{"ClearBlockOfNoKind",
                  {"clear-block", "osd", "1"},
                  "clear-block: say which block: panel or pq, then its selector (see 'dispsim clear-block --help')"},
        UsageCase{"ClearBlockBadSelector",
                  {"clear-block", "pq", "0xg"},
                  "clear-block: give the selector, decimal or 0x hex, not '0xg' (see 'dispsim clear-block --help')"},
        UsageCase{"RunWithoutProgram",
                  {"run", "--"},
                  "run: give the program to run after '--', as in 'dispsim run -- ./app' (see 'dispsim run --help')"},
        UsageCase{
            "RunOptionWithoutValue", {"run", "--trace"}, "run: --trace needs a value (see 'dispsim run --help')"}),
    UsageName{});

// A fixture of its own keeps the tables apart: googletest runs a TEST_P with every instantiation
// of its fixture, so a shared one would hand the dispsim cases to the daemon as well.
class DispsimdUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(DispsimdUsage, SaysWhatToDo)
{
    const UsageCase &c = GetParam();
    TempDir tmp;
    // The socket goes into a fresh directory, so a daemon that started by mistake would leave its
    // trace there, where the stat below looks for it.
    std::vector<std::string> argv = {DISPSIMD_PROGRAM, "--socket", tmp / "driver"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test::Ran r = run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dispsimd: " + c.line + "\n");
    struct stat st {};
    EXPECT_NE(stat((tmp / "driver").c_str(), &st), 0) << "it listened";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DispsimdUsage,
    ::testing::Values(
        UsageCase{"UnknownOption", {"--bogus"}, "no option '--bogus'; see 'dispsimd --help'"},
        UsageCase{"Misspelt", {"--no-fault"}, "no option '--no-fault'; did you mean '--no-faults'?"},
        UsageCase{
            "Argument", {"now"}, "unexpected argument 'now': dispsimd takes options only (see 'dispsimd --help')"},
        UsageCase{"OptionWithoutValue", {"--carveout-size"}, "--carveout-size needs a value (see 'dispsimd --help')"},
        UsageCase{"FaultsAndNoFaults",
                  {"--faults", "/x", "--no-faults"},
                  "--faults and --no-faults exclude each other: give one"},
        UsageCase{
            "TraceAndNoTrace", {"--trace", "/x", "--no-trace"}, "--trace and --no-trace exclude each other: give one"},
        UsageCase{"MaxSizeWithoutTrace",
                  {"--trace-max-size", "8K"},
                  "--trace-max-size bounds a trace file: give --trace FILE too"},
        UsageCase{"TraceFormat", {"--trace-format", "xml"}, "--trace-format: 'xml' is neither text nor json"},
        UsageCase{"CarveoutSize", {"--carveout-size", "lots"}, "--carveout-size: 'lots' is not a size"},
        UsageCase{"WatchFdNotOpen", {"--watch-fd", "999"}, "--watch-fd: 999 is no open descriptor"}),
    UsageName{});

TEST(Version, OneLineFromTheProjectsVersion)
{
    for (const char *program : {DISPSIM_PROGRAM, DISPSIMD_PROGRAM}) {
        // Takes what follows the last slash. A path without one works too: rfind gives npos, and
        // adding 1 wraps it to 0, so the whole string is the name.
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        for (const char *flag : {"--version", "-V"}) {
            SCOPED_TRACE(std::string(program) + " " + flag);
            const test::Ran r = run({program, flag});
            EXPECT_EQ(r.status, 0);
            // The version macro has to expand to a string literal, because it is joined to its
            // neighbours by the compiler.
            EXPECT_EQ(r.out, name + " " DISPMW_PROJECT_VERSION " (libdispmw " DISPMW_PROJECT_VERSION ")\n");
            EXPECT_EQ(r.err, "");
        }
    }
}

// The socket's directory open to the group (to read, or to write too) is
// refused as one open to all: the daemon says so and exits 1.
TEST(SocketDirectory, OpenToTheGroupIsRefused)
{
    // The last mode, 0710, gives the group search permission only, neither reading nor writing,
    // and is refused like the others.
    for (const mode_t mode : {0750, 0770, 0710}) {
        TempDir tmp;
        char octal[8];
        std::snprintf(octal, sizeof octal, "0%o", static_cast<unsigned>(mode));
        SCOPED_TRACE(octal);
        ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
        // The mode given to mkdir is cut by the umask: with 022, a wanted 0770 would become 0750.
        // chmod is not, so the directory gets exactly the mode the message is expected to name.
        ASSERT_EQ(chmod((tmp / "dir").c_str(), mode), 0);
        const test::Ran r = run({DISPSIMD_PROGRAM, "--socket", tmp / "dir/driver", "--no-trace"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dispsimd: " + (tmp / "dir") + " is open to others (mode " + octal +
                             "): the socket's directory must be 0700\n");
        struct stat st {};
        EXPECT_NE(stat((tmp / "dir/driver").c_str(), &st), 0);
    }
}

// --state: empty at the first start, saved at a clean stop (0600, whole),
// loaded at the next start.
TEST(State, KeptAcrossARestart)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    const std::string state = tmp / "state.json";
    // Takes its arguments by value because it puts the program and the socket in front of them, so
    // each call reaches the daemon of this test.
    const auto dispsim = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {DISPSIM_PROGRAM, "--socket", path});
        return run(args);
    };
    // Empty only in the first round, which fills it with the printed state; the second round
    // compares against it.
    std::string before;
    // Two rounds over the same socket and state file, so both signals are shown to save. The
    // daemon lives inside the loop body, so the first has ended before the second starts.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Daemon daemon({"--socket", path, "--no-trace", "--state", state});
        ASSERT_TRUE(daemon.ready()) << daemon.err();
        const test::Ran shown = dispsim({"state"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        if (before.empty()) {
            EXPECT_EQ(shown.out, "nothing set: every query answers its default\n");
            // A state of the daemon's own making: what a load of a saved one sets.
            std::ofstream(tmp / "seed.json")
                << R"({"format": "dispsim-state", "version": 1, "states": {"src_win": {"set": [)"
                   R"({"keys": {"mask": 3}, "values": {"win": [-16, 8, 720, 480]}}]},)"
                   R"("hue": {"set": [{"keys": {"disp": 0}, "values": {"hue": 53}}]}},)"
                   R"("blocks": {"panel_tool": [{"selector": 7, "bytes": "0700000000000000020000000000000041ff"}]}})";
            // The seed is complete by now, since the temporary stream closes at the end of its
            // statement. Its block is 18 bytes: four little-endian header words 7, 0, 2 and 0,
            // then the payload 41 ff, whose length of 2 is what word 2 says.
            ASSERT_EQ(dispsim({"load", tmp / "seed.json"}).status, 0);
            before = dispsim({"state"}).out;
            EXPECT_EQ(before, "src_win mask=0x3: win=(-16,8,720,480)\nhue disp=0x0: hue=0x35\n"
                              "panel_tool sel=0x7: header=0x7,0x0,0x2,0x0 length=2\n");
        } else {
            // Nothing is loaded by hand in this round, so a match can only come from the file
            // saved by the round before.
            EXPECT_EQ(shown.out, before) << "the state did not come back";
        }
        // The file is read only after the stop, because it is the stop that writes it.
        EXPECT_EQ(daemon.stop(signal), 0);
        EXPECT_NE(daemon.err().find("dispsimd: state saved to " + state + "\n"), std::string::npos) << daemon.err();
        struct stat st {};
        ASSERT_EQ(stat(state.c_str(), &st), 0);
        // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be
        // clear as well.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const nlohmann::json saved = nlohmann::json::parse(read_file(state));
        EXPECT_EQ(saved["format"], "dispsim-state");
        EXPECT_EQ(saved["version"], 1);
        // One src_win entry and one hue entry; the panel block is not counted as a setting.
        EXPECT_EQ(saved["settings"], 2);
    }
    // No temporary file is left beside it.
    const test::Ran listing = run({"/bin/ls", "-A", tmp / ""});
    // The -A flag lists hidden names too, so a leftover under a dotted name would show. The socket
    // itself is gone after the stop, while its lock file stays.
    EXPECT_EQ(listing.out, "driver.lock\nseed.json\nstate.json\n");
}

// A state file that cannot be taken stops the start with one line, exit 2.
TEST(State, ABadFileStopsTheStart)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "a-directory").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    std::ofstream(tmp / "garbage") << "{\"format\": ";
    std::ofstream(tmp / "other") << R"({"format": "something else"})";
    std::ofstream(tmp / "v2") << R"({"format": "dispsim-state", "version": 2, "states": {}})";
    std::ofstream(tmp / "bad-value") << R"({"format": "dispsim-state", "version": 1, "states": )"
                                        R"({"src_win": {"set": [{"keys": {"mask": 1}, "values": {"win": 5}}]}}})";
    const std::string head = R"({"format": "dispsim-state", "version": 1, )";
    std::ofstream(tmp / "extra") << head << R"("states": {}, "extra": 1})";
    std::ofstream(tmp / "state-extra") << head << R"("states": {"hue": {"set": [], "sett": []}}})";
    std::ofstream(tmp / "item-extra")
        << head << R"("states": {"hue": {"set": [{"keys": {"disp": 0}, "values": {}, "v": 2}]}}})";
    std::ofstream(tmp / "blocks-extra") << head << R"("states": {}, "blocks": {"panel": []}})";
    std::ofstream(tmp / "block-extra")
        << head << R"("states": {}, "blocks": {"sdbg": [{"selector": 1, "bytes": "", "b": 1}]}})";
    std::ofstream(tmp / "negative-key") << head
                                        << R"("states": {"hue": {"set": [{"keys": {"disp": -1}, "values": {}}]}}})";
    std::ofstream(tmp / "negative-value")
        << head << R"("states": {"hue": {"set": [{"keys": {"disp": 0}, "values": {"hue": -5}}]}}})";
    std::ofstream(tmp / "wide-window")
        << head
        << R"("states": {"src_win": {"set": [{"keys": {"mask": 1}, "values": {"win": [0, 0, 4294967295, 1]}}]}}})";
    std::ofstream(tmp / "long-version") << R"({"format": "dispsim-state", "version": ")" << std::string(300, 'x')
                                        << R"(", "states": {}})";
    std::ofstream(tmp / "empty").close();
    ASSERT_EQ(truncate((tmp / "huge").c_str(), 0), -1);
    std::ofstream(tmp / "huge").close();
    ASSERT_EQ(truncate((tmp / "huge").c_str(), (64 << 20) + 1), 0);
    const struct {
        const char *file;
        std::string line;
    } cases[] = {
        {"a-directory", "is a directory, not a file"},
        {"fifo", "is a FIFO, not a regular file"},
        {"garbage", "not JSON at byte 12"},
        {"extra", "unknown member \"extra\""},
        {"state-extra", "states: hue: unknown member \"sett\""},
        {"item-extra", "states: hue [0]: unknown member \"v\""},
        {"blocks-extra", "blocks: unknown member \"panel\""},
        {"block-extra", "blocks: sdbg [0]: unknown member \"b\""},
        {"negative-key", "states: hue [0]: disp: -1 is out of range 0 to 4294967295"},
        {"negative-value", "states: hue [0]: hue: -5 is out of range 0 to 4294967295"},
        {"wide-window", "states: src_win [0]: win: 4294967295 is out of range -2147483648 to 2147483647"},
        {"long-version", "a state of version \"" + std::string(99, 'x') + "..., this build reads version 1"},
        {"empty", "empty: not a saved dispsim state"},
        {"other", "not a saved dispsim state (no \"format\": \"dispsim-state\")"},
        {"v2", "a state of version 2, this build reads version 1"},
        {"bad-value", "states: src_win [0]: win: expected a window [x,y,w,h], not 5"},
        {"huge", "is 67108865 bytes, more than the 65536 KiB a state file may have"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const test::Ran r = run({DISPSIMD_PROGRAM, "--socket", tmp / "driver", "--state", tmp / c.file});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "dispsimd: --state " + (tmp / c.file) + ": " + c.line + "\n");
    }
}

// --hardware FILE: the TV the status shows; a file that cannot be read or
// says something else stops the start with one line, exit 2.
TEST(Hardware, TheDescriptionIsShownAndABadOneStopsTheStart)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    std::ofstream(tmp / "tv") << "displays 0 1 2\nplanes 1\n";
    {
        Daemon daemon({"--socket", path, "--no-trace", "--hardware", tmp / "tv"});
        ASSERT_TRUE(daemon.ready()) << daemon.err();
        const test::Ran shown = run({DISPSIM_PROGRAM, "--socket", path, "status"});
        EXPECT_NE(shown.out.find("\nhardware: displays 0x0, 0x1, 0x2; planes 0x1; osds 0x0, 0x1\n"), std::string::npos)
            << shown.out;
        const nlohmann::json status =
            nlohmann::json::parse(run({DISPSIM_PROGRAM, "--socket", path, "status", "--json"}).out);
        EXPECT_EQ(status["hardware"]["displays"], nlohmann::json::parse("[0,1,2]"));
    }
    std::ofstream(tmp / "bad") << "displays 0\nplanes two\n";
    const struct {
        std::string file;
        std::string line;
    } cases[] = {
        {tmp / "bad", "line 2: 'two' is not a number (decimal or 0x hex)"},
        {tmp / "missing", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const test::Ran r = run({DISPSIMD_PROGRAM, "--socket", path, "--hardware", c.file});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("dispsimd: --hardware " + c.file + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
}

// --answer-from: a recording used up is said in the trace and the status;
// dispsim rewind answers from its first call again, and is refused by a
// daemon that answers from none.
TEST(AnswerFrom, AUsedUpRecordingIsSaidAndRewound)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    std::ofstream(tmp / "rec") << R"({"format":"dispmw-recording","version":"1.0","pid":7})"
                                  "\n"
                                  R"({"n":1,"pid":7,"service":9,"request":"400000000000000000000000",)"
                                  R"("reply":"400000009900000000000000","result":0})"
                                  "\n";
    Daemon daemon({"--socket", path, "--answer-from", tmp / "rec"});
    ASSERT_TRUE(daemon.ready()) << daemon.err();
    std::string error;
    std::optional<Connection> c = Connection::open(path, &error);
    ASSERT_TRUE(c) << error;
    const auto get_hue = [&] {
        uint8_t m[12] = {0x40}; // GetHue, display 0
        EXPECT_EQ(c->call(9, m, sizeof m), 0);
        return m[4];
    };
    EXPECT_EQ(get_hue(), 0x99);
    EXPECT_EQ(get_hue(), 0x00) << "the model's answer";
    const std::string said = "answer-from: the recording is used up: every later call is answered by the model; "
                             "'dispsim rewind' starts it again\n";
    EXPECT_EQ(occurrences(daemon.err(), said), 1u) << daemon.err();
    const test::Ran status = run({DISPSIM_PROGRAM, "--socket", path, "status"});
    EXPECT_NE(status.out.find(", 0 recorded calls left (used up: 'dispsim rewind' starts it again)\n"),
              std::string::npos)
        << status.out;
    EXPECT_EQ(run({DISPSIM_PROGRAM, "--socket", path, "rewind"}).status, 0);
    EXPECT_EQ(get_hue(), 0x99);
    EXPECT_EQ(occurrences(daemon.err(), said), 2u) << daemon.err();

    Daemon plain({"--socket", tmp / "plain", "--no-trace"});
    ASSERT_TRUE(plain.ready()) << plain.err();
    const test::Ran refused = run({DISPSIM_PROGRAM, "--socket", tmp / "plain", "rewind"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "dispsim: rewind: rewind starts a recording again: this daemon answers from none "
                           "(dispsimd --answer-from FILE)\n");
}

// The completion asks the program for the catalogue's names: every command
// after `fault fail`, the queries after `fault reply`.
TEST(Completion, NamesEveryCommandOfTheCatalogue)
{
    const auto words = [](const char *after) {
        const test::Ran r = run({DISPSIM_PROGRAM, "__complete", after});
        EXPECT_EQ(r.status, 0) << r.err;
        std::multiset<std::string> out;
        std::istringstream in(r.out);
        for (std::string w; in >> w;)
            out.insert(w);
        return out;
    };
    std::multiset<std::string> commands;
    std::multiset<std::string> queries;
    for (const catalogue::Command &c : catalogue::commands()) {
        commands.emplace(c.name);
        if (c.query())
            queries.emplace(c.name);
    }
    EXPECT_EQ(words("fail"), commands);
    EXPECT_EQ(words("reply"), queries);
}

// docs/simulator.md carries the model's table of states; the program makes it.
TEST(Manual, TheStateTableIsTheModelsOwn)
{
    std::ifstream doc(std::string(DISPMW_SOURCE_DIR) + "/docs/simulator.md");
    ASSERT_TRUE(doc.good());
    std::string table;
    bool inside = false, ended = false;
    for (std::string line; std::getline(doc, line);) {
        if (line == "<!-- dispsim __state-table: begin -->") {
            inside = true;
        } else if (line == "<!-- dispsim __state-table: end -->") {
            ended = inside;
            break;
        } else if (inside) {
            table += line + "\n";
        }
    }
    EXPECT_TRUE(ended) << "no table between the markers in docs/simulator.md";
    const test::Ran r = run({DISPSIM_PROGRAM, "__state-table"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(
                  "| `src_win` | `mask` | `win` (0,0,1920,1080) | SetSrcWin, SetSrcWin_and_SetDispWin | GetSrcWin |\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(table, r.out) << "docs/simulator.md's state table is stale: run ./run regen";
}

} // namespace
} // namespace dispmw::sim
