// SPDX-License-Identifier: MIT
// The tracer preloaded in front of the test program (trace_probe, which
// drives the library against its own driver library): one decoded line per
// call in the exact text and JSON forms, and the program's results, outputs,
// log lines and the driver's view of the messages the same as without it.
//
// The programs run natively, or under the emulator in a cross build, where
// the preload and the tracer's variables go to the emulated program (-E).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trace_paths.h"
#include "trace_runner.h"

namespace {

using namespace trace_test;
using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocationsCounted = false;
#else
constexpr bool kAllocationsCounted = true;
#endif

// One call of trace_probe's "calls" run: its text line after "[pid] " and
// its JSON object without the pid.
struct Line {
    std::string text;
    json object;
};

std::string hex_run(unsigned first, unsigned count, int step, unsigned zero_at = ~0u)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        const auto b = i == zero_at ? 0u : static_cast<uint8_t>(first + static_cast<unsigned>(step) * i);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::vector<Line> expected_calls()
{
    // The PQ entry goes out as bytes 0, 1, 2, ...; the driver answers with
    // 0xff, 0xfe, ... and byte 11 zero (the read case).
    const std::string entry = hex_run(0, 832, 1);
    const std::string answer = hex_run(0xff, 832, -1, 11);
    return {
        {"DISP SetSrcWin mask=0x3 win=(0,0,1920,1080) -> 0",
         {{"service", "DISP"},
          {"command", "SetSrcWin"},
          {"request", {{"mask", 3}, {"win", {0, 0, 1920, 1080}}}},
          {"result", 0}}},
        {"DISP GetSrcWin mask=0x3 -> 0 win=(16,9,1280,720)",
         {{"service", "DISP"},
          {"command", "GetSrcWin"},
          {"request", {{"mask", 3}}},
          {"result", 0},
          {"reply", {{"win", {16, 9, 1280, 720}}}}}},
        {"DISP SetDispWin mask=0x2 disp=0x1 win=(-16,-9,3840,2160) -> 0",
         {{"service", "DISP"},
          {"command", "SetDispWin"},
          {"request", {{"mask", 2}, {"disp", 1}, {"win", {-16, -9, 3840, 2160}}}},
          {"result", 0}}},
        // Failed: no reply fields, though the driver wrote over them.
        {"DISP GetDispWin mask=0x1 disp=0x0 -> -1",
         {{"service", "DISP"}, {"command", "GetDispWin"}, {"request", {{"mask", 1}, {"disp", 0}}}, {"result", -1}}},
        {"DISP SetSaturation disp=0x1 saturation=0.5 -> 0",
         {{"service", "DISP"},
          {"command", "SetSaturation"},
          {"request", {{"disp", 1}, {"saturation", 0.5}}},
          {"result", 0}}},
        {"DISP GetSaturation disp=0x1 -> 0 saturation=0.75",
         {{"service", "DISP"},
          {"command", "GetSaturation"},
          {"request", {{"disp", 1}}},
          {"result", 0},
          {"reply", {{"saturation", 0.75}}}}},
        {"DISP SetSysMode value=0x63 -> 3",
         {{"service", "DISP"}, {"command", "SetSysMode"}, {"request", {{"value", 99}}}, {"result", 3}}},
        {"DISP GetSysMode -> 0 value=0x2",
         {{"service", "DISP"},
          {"command", "GetSysMode"},
          {"request", json::object()},
          {"result", 0},
          {"reply", {{"value", 2}}}}},
        {"DISP Get_Video_Luma plane=1 -> 0 brightness=-5 contrast=40",
         {{"service", "DISP"},
          {"command", "Get_Video_Luma"},
          {"request", {{"plane", 1}}},
          {"result", 0},
          {"reply", {{"brightness", -5}, {"contrast", 40}}}}},
        {"PQ PQ_Entry entry=" + entry.substr(0, 32) + "..(832 bytes) -> 0 answer=" + answer.substr(0, 32) +
             "..(832 bytes)",
         {{"service", "PQ"},
          {"command", "PQ_Entry"},
          {"request", {{"entry", entry}}},
          {"result", 0},
          {"reply", {{"answer", answer}}}}},
        // A positive result is a success on the debug channel.
        {"SDEBUG SDBG_CMD record=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf -> 5 answer=b0b1b2b3b4b5b6b7b8b9babbbcbdbebf",
         {{"service", "SDEBUG"},
          {"command", "SDBG_CMD"},
          {"request", {{"record", hex_run(0xa0, 16, 1)}}},
          {"result", 5},
          {"reply", {{"answer", hex_run(0xb0, 16, 1)}}}}},
        {"DISP unknown code=999 length=8 problem=\"unknown code\" bytes=e703000011223344 -> -1",
         {{"service", "DISP"},
          {"command", nullptr},
          {"problem", "unknown code"},
          {"code", 999},
          {"length", 8},
          {"bytes", "e703000011223344"},
          {"result", -1}}},
        {"SVC99 unknown length=4 problem=\"unknown service\" bytes=01020304 -> -1",
         {{"service", 99},
          {"command", nullptr},
          {"problem", "unknown service"},
          {"length", 4},
          {"bytes", "01020304"},
          {"result", -1}}},
    };
}

std::string with_pid(long pid, const std::string &text)
{
    // '[' as a char: GCC 12 warns falsely (-Wrestrict, bug 105329) on "[" + a temporary string.
    return '[' + std::to_string(pid) + "] " + text;
}

void expect_text_lines(const std::vector<std::string> &lines, long pid)
{
    const std::vector<Line> expected = expected_calls();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], with_pid(pid, expected[i].text)) << "line " << i + 1;
}

void expect_json_lines(const std::vector<std::string> &lines, long pid)
{
    const std::vector<Line> expected = expected_calls();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json parsed = json::parse(lines[i], nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << "line " << i + 1 << " is not JSON: " << lines[i];
        json want = expected[i].object;
        want["pid"] = pid;
        EXPECT_EQ(parsed, want) << "line " << i + 1 << ": " << lines[i];
    }
}

std::string allocations_line()
{
    return kAllocationsCounted ? "allocations in calls=0\n" : "allocations in calls=not counted\n";
}

// Where the lines go and in which form; stderr carries the tracer's own
// warning first, if there is one.
enum class Where { File, Stderr };
enum class Form { Text, Json };
struct Setting {
    const char *name;
    std::vector<std::string> variables; // "@FILE" stands for the test's trace file
    Where where;
    Form form;
    const char *warning; // the start of the tracer's first stderr line, or nullptr
};

void PrintTo(const Setting &setting, std::ostream *out)
{
    *out << setting.name;
}

class TraceSettingTest : public TraceTest, public testing::WithParamInterface<Setting> {};

TEST_P(TraceSettingTest, OneLinePerCallAndTheProgramUnchanged)
{
    const Setting &setting = GetParam();
    const std::filesystem::path file = work_ / "trace.log";
    // Appended to, never truncated.
    const std::string earlier = "a line from an earlier run\n";
    std::ofstream(file) << earlier;
    std::vector<std::string> variables;
    for (std::string v : setting.variables) {
        if (const auto at = v.find("@FILE"); at != std::string::npos)
            v.replace(at, 5, file.string());
        variables.push_back(v);
    }

    const Outcome plain = run(kProbe, {"calls"}, {}, false);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    // The driver saw every call, and the library allocated nothing.
    EXPECT_NE(plain.out.find("driver calls=13 "), std::string::npos) << plain.out;
    EXPECT_TRUE(plain.out.ends_with(allocations_line())) << plain.out;

    const Outcome traced = run(kProbe, {"calls"}, variables);
    ASSERT_EQ(traced.status, 0) << traced.err;
    // Results, outputs, log lines, the driver's count and digest of what it
    // was handed, and the allocations inside the calls (the tracer's too).
    EXPECT_EQ(traced.out, plain.out);

    std::vector<std::string> lines;
    if (setting.where == Where::File) {
        EXPECT_EQ(traced.err, "");
        const std::string text = read_file(file);
        ASSERT_TRUE(text.starts_with(earlier)) << text;
        EXPECT_TRUE(text.ends_with("\n"));
        lines = lines_of(text.substr(earlier.size()));
    } else {
        EXPECT_EQ(read_file(file), earlier);
        lines = lines_of(traced.err);
    }
    if (setting.warning != nullptr) {
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.front().starts_with(setting.warning)) << lines.front();
        lines.erase(lines.begin());
    }
    if (setting.form == Form::Text)
        expect_text_lines(lines, traced.pid);
    else
        expect_json_lines(lines, traced.pid);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TraceSettingTest,
    testing::Values(
        Setting{"text_to_file", {"DISPMW_TRACE=@FILE"}, Where::File, Form::Text, nullptr},
        Setting{"json_to_file", {"DISPMW_TRACE=@FILE", "DISPMW_TRACE_FORMAT=json"}, Where::File, Form::Json, nullptr},
        Setting{"text_to_stderr", {}, Where::Stderr, Form::Text, nullptr},
        Setting{"json_to_stderr", {"DISPMW_TRACE_FORMAT=json"}, Where::Stderr, Form::Json, nullptr},
        Setting{"text_named", {"DISPMW_TRACE=@FILE", "DISPMW_TRACE_FORMAT=text"}, Where::File, Form::Text, nullptr},
        Setting{"empty_file_name_is_stderr", {"DISPMW_TRACE="}, Where::Stderr, Form::Text, nullptr},
        Setting{"unopenable_file_is_stderr",
                {"DISPMW_TRACE=@FILE.d/missing/trace.log"},
                Where::Stderr,
                Form::Text,
                "dispmw-trace: cannot open "}),
    [](const testing::TestParamInfo<Setting> &param) { return std::string(param.param.name); });

// A recording changes nothing the program sees either -- results, outputs,
// log lines, what its driver was handed, the allocations inside the calls
// (none) -- for display calls, threads and tool transfers; alone it writes
// no trace lines; and its file holds a line per call and chunk event
// between the header and the closing line, each one JSON.
TEST_F(TraceTest, ARecordingChangesNothingTheProgramSees)
{
    for (const char *mode : {"calls", "threads", "tools"}) {
        SCOPED_TRACE(mode);
        const Outcome plain = run(kProbe, {mode}, {}, false);
        ASSERT_EQ(plain.status, 0) << plain.err;
        const std::filesystem::path file = work_ / (std::string(mode) + ".rec");
        const Outcome recorded = run(kProbe, {mode}, {"DISPMW_RECORD=" + file.string()});
        ASSERT_EQ(recorded.status, 0) << recorded.err;
        EXPECT_EQ(recorded.out, plain.out);
        EXPECT_EQ(recorded.err, plain.err);

        const std::vector<std::string> lines = lines_of(read_file(file));
        ASSERT_GE(lines.size(), 2u);
        std::size_t calls = 0;
        std::size_t chunk_events = 0;
        for (const std::string &line : lines) {
            const json parsed = json::parse(line, nullptr, false);
            ASSERT_TRUE(parsed.is_object()) << line;
            calls += parsed.contains("service") ? 1 : 0;
            chunk_events += parsed.contains("chunk_alloc") || parsed.contains("chunk_free") ? 1 : 0;
        }
        const json header = json::parse(lines.front());
        EXPECT_EQ(header.value("format", ""), "dispmw-recording");
        EXPECT_EQ(header.value("pid", 0L), recorded.pid);
        const json end = json::parse(lines.back());
        ASSERT_TRUE(end.contains("end")) << lines.back();
        EXPECT_EQ(end["end"].value("events", std::size_t{0}), calls + chunk_events);
        EXPECT_EQ(lines.size(), calls + chunk_events + 2);
        // Every call the driver saw is a line.
        const std::size_t at = plain.out.find("driver calls=");
        ASSERT_NE(at, std::string::npos) << plain.out;
        EXPECT_EQ(std::to_string(calls), plain.out.substr(at + 13, plain.out.find(' ', at + 13) - at - 13));
        if (std::string_view(mode) == "tools") {
            EXPECT_GT(chunk_events, 0u);
        }
    }
}

// The unknown format's warning goes to stderr, the lines to the file.
TEST_F(TraceTest, UnknownFormatIsNamedOnStderr)
{
    const std::filesystem::path file = work_ / "trace.log";
    const Outcome traced = run(kProbe, {"calls"}, {"DISPMW_TRACE=" + file.string(), "DISPMW_TRACE_FORMAT=yaml"});
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.err, "dispmw-trace: unknown DISPMW_TRACE_FORMAT \"yaml\" (text or json); tracing as text\n");
    expect_text_lines(lines_of(read_file(file)), traced.pid);
}

// Calls from several threads at once: every line whole, one per call.
TEST_F(TraceTest, ThreadsGetOneWholeLinePerCall)
{
    const std::filesystem::path file = work_ / "trace.log";
    const Outcome plain = run(kProbe, {"threads"}, {}, false);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const Outcome traced = run(kProbe, {"threads"}, {"DISPMW_TRACE=" + file.string()});
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_NE(plain.out.find("driver calls=800 "), std::string::npos) << plain.out;
    EXPECT_TRUE(plain.out.ends_with(allocations_line())) << plain.out;

    std::vector<std::string> lines = lines_of(read_file(file));
    std::vector<std::string> expected;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 200; ++i)
            expected.push_back(with_pid(traced.pid, "DISP SetSrcWin mask=0x1 win=(" + std::to_string(t) + "," +
                                                        std::to_string(i) + ",1920,1080) -> 0"));
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

// With nothing behind the tracer, a call gets -1, its message is left as it
// was, and the line says why.
TEST_F(TraceTest, NoRealTransportGivesMinusOneAndSaysSo)
{
    const Outcome alone = run(kOrphan, {}, {}, false);
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.out, "no IPC_FunctionCall in the process\n");

    const Outcome text = run(kOrphan, {}, {});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "result=-1 record=3200000002000000\n");
    EXPECT_EQ(text.err, with_pid(text.pid, "DISP SetSysMode value=0x2 -> -1 "
                                           "(dispmw-trace: no IPC_FunctionCall to hand the call to)\n"));

    const Outcome as_json = run(kOrphan, {}, {"DISPMW_TRACE_FORMAT=json"});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    EXPECT_EQ(as_json.out, "result=-1 record=3200000002000000\n");
    ASSERT_TRUE(as_json.err.ends_with("\n"));
    const std::vector<std::string> lines = lines_of(as_json.err);
    ASSERT_EQ(lines.size(), 1u) << as_json.err;
    const json want = {
        {"pid", as_json.pid},        {"service", "DISP"}, {"command", "SetSysMode"},
        {"request", {{"value", 2}}}, {"result", -1},      {"error", "no IPC_FunctionCall to hand the call to"}};
    EXPECT_EQ(json::parse(lines[0], nullptr, false), want) << lines[0];
}

// A transport that the program loads after the tracer started is found on
// the next call.
TEST_F(TraceTest, TransportLoadedLaterTakesTheNextCall)
{
    const Outcome traced = run(kOrphan, {kDriver}, {});
    ASSERT_EQ(traced.status, 0) << traced.out << traced.err;
    EXPECT_EQ(traced.out, "result=-1 record=3200000002000000\nresult=0 record=3200000002000000\n");
    EXPECT_EQ(traced.err, with_pid(traced.pid, "DISP SetSysMode value=0x2 -> -1 "
                                               "(dispmw-trace: no IPC_FunctionCall to hand the call to)\n") +
                              with_pid(traced.pid, "DISP SetSysMode value=0x2 -> 0\n"));
}

} // namespace

// Tool transfers: the message names a chunk, and the line shows the header
// the tracer found in it (seen through the chunk device's ioctl), as the
// driver simulator words it: a write as sent, whatever the answer; a read as
// answered, only when it succeeded.  And a PQ entry that the driver answered
// with 3, a failure by the library's rule: its line shows no answer.
struct ToolLine {
    std::string text; // after "[pid] "
    json block;       // the JSON line's "block", or null
    int result;
};

std::vector<ToolLine> expected_tool_lines()
{
    const auto block = [](const char *op, unsigned selector, unsigned length) {
        return json{{"op", op}, {"selector", selector}, {"length", length}, {"kept", true}};
    };
    return {
        {"PANEL_TOOL Panel_Tool chunk=0x100 -> 0 [write sel=0x10 len=256]", block("write", 0x10, 256), 0},
        {"PANEL_TOOL Panel_Tool chunk=0x100 -> 0 [read sel=0x11 len=64]", block("read", 0x11, 64), 0},
        {"PANEL_TOOL Panel_Tool chunk=0x100 -> -1", nullptr, -1},
        {"PANEL_TOOL Panel_Tool chunk=0x100 -> -1 [write sel=0xbad len=8]", block("write", 0xbad, 8), -1},
        {"PQ PQ_Tool chunk=0x100 -> 0 [write sel=0x20 len=100]", block("write", 0x20, 100), 0},
        {"PQ PQ_Tool chunk=0x100 -> 0 [read sel=0x21 len=48]", block("read", 0x21, 48), 0},
        {"PQ PQ_Entry entry=ee0102030405060708090a0b0c0d0e0f..(832 bytes) -> 3", nullptr, 3},
    };
}

TEST_F(TraceTest, ToolTransfersShowTheirChunkHeader)
{
    const Outcome plain = run(kProbe, {"tools"}, {}, false);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The library's own view: the read answers, the failures, the PQ entry
    // failed and its record as the caller left it.
    EXPECT_NE(plain.out.find("Panel_Tool_READ result=0 header=0x11,0x0,0x40,0x0\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("Panel_Tool_WRITE 0xbad result=1\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("PQ_Entry positive result=1 bytes=ee0102030405060708090a0b0c0d0e0f\n"), std::string::npos)
        << plain.out;
    EXPECT_TRUE(plain.out.ends_with(allocations_line())) << plain.out;

    const std::vector<ToolLine> expected = expected_tool_lines();
    for (const char *format : {"text", "json"}) {
        SCOPED_TRACE(format);
        const std::filesystem::path file = work_ / (std::string(format) + ".log");
        const Outcome traced =
            run(kProbe, {"tools"}, {"DISPMW_TRACE=" + file.string(), std::string("DISPMW_TRACE_FORMAT=") + format});
        ASSERT_EQ(traced.status, 0) << traced.err;
        EXPECT_EQ(traced.out, plain.out); // results, outputs and allocations (none) the same
        EXPECT_EQ(traced.err, "");
        const std::vector<std::string> lines = lines_of(read_file(file));
        ASSERT_EQ(lines.size(), expected.size()) << read_file(file);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (std::string_view(format) == "text") {
                EXPECT_EQ(lines[i], with_pid(traced.pid, expected[i].text)) << "line " << i + 1;
                continue;
            }
            const json parsed = json::parse(lines[i], nullptr, false);
            ASSERT_TRUE(parsed.is_object()) << lines[i];
            EXPECT_EQ(parsed.value("result", 99), expected[i].result) << lines[i];
            EXPECT_FALSE(parsed.contains("reply")) << lines[i];
            if (expected[i].block.is_null())
                EXPECT_FALSE(parsed.contains("block")) << lines[i];
            else
                EXPECT_EQ(parsed.value("block", json()), expected[i].block) << lines[i];
        }
    }
}

// The tracer's own write failing (a terminal whose other end was closed
// answers EIO) leaves errno as the real call set it (ENODEV here).  A
// pseudo-terminal, since the tracer takes only a regular file or a terminal
// and a full filesystem cannot be had in a test; the program checks that
// its own write to that terminal does fail.
TEST_F(TraceTest, FailingTraceWriteKeepsErrno)
{
    const Outcome plain = run(kProbe, {"errno-pty"}, {}, false);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string enodev = std::strerror(ENODEV);
    ASSERT_NE(plain.out.find("a write to the terminal fails with EIO: yes\n"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("after result=-1 errno=" + enodev + "\n"), std::string::npos) << plain.out;

    const Outcome traced = run(kProbe, {"errno-pty"}, {});
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.err, ""); // the lines went to the terminal, not to stderr
}
