// SPDX-License-Identifier: MIT
// The recording reader against the lines the recorder's writer makes, and
// against every way a file can be wrong: each wrong one is refused with a
// line that names the line and the fault, never half read.
#include "sim/recording/recording.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sim/recording/format.h"

#include <nlohmann/json.hpp>

namespace {

using namespace dispmw::recording;

// The pid here decides whose recording it is: kCall and kEnd carry the same 42, and lines with
// another pid are counted apart.
const std::string kHeader =
    R"({"format":"dispmw-recording","version":"1.0","library":"1.0.0","arch":"x86_64","program":"/bin/app","args":["app","3"],"pid":42,"start":"2026-01-01T00:00:00.000000Z"})";
// Request and reply are 12 bytes each and differ only in byte 4 (0 against 1), so a test can tell
// which of the two it was given.
const std::string kCall =
    R"({"n":1,"t":5,"pid":42,"tid":42,"service":9,"request":"330000000000000000000000","reply":"330000000100000000000000","result":0})";
// Has no newline of its own, so a case can also end the file right after the closing brace; the
// reader must accept both.
const std::string kEnd = R"({"pid":42,"end":{"t":9,"events":1,"how":"exit"}})";

// Builds one call line piece by piece with the writer, puts it between a fixed header and end
// line, and has the reader parse the result. A change to either side that breaks their agreement
// shows up here.
TEST(RecordingWriter, LinesItWritesReadBack)
{
    char room[512];
    LineWriter w(room);
    w.put("{\"n\":");
    w.number(7);
    w.put(",\"pid\":42,\"service\":9,\"request\":");
    // With service 9, these bytes are what command_name must turn into "SetHue" below.
    const uint8_t request[] = {0x19, 0, 0, 0, 0x35, 0, 0, 0, 0, 0, 0, 0};
    w.hex(request);
    w.put(",\"reply\":");
    w.hex(request);
    w.put(",\"result\":");
    // A negative result checks that the sign survives, and it makes succeeded() false for this
    // event.
    w.signed_number(-22);
    w.put(",\"note\":");
    // The quote, the newline and the control byte all need escaping. A raw newline would split the
    // event into two lines, and a raw quote would end the string early.
    w.string("a \"quoted\"\n\x01 line");
    w.put('}');
    ASSERT_FALSE(w.full());
    std::string error;
    const auto r = parse(kHeader + "\n" + std::string(w.text()) + "\n" + kEnd + "\n", &error);
    ASSERT_TRUE(r) << error;
    ASSERT_EQ(r->events.size(), 1u);
    EXPECT_EQ(r->events[0].n, 7u);
    EXPECT_EQ(r->events[0].result, -22);
    EXPECT_EQ(r->events[0].request, std::vector<uint8_t>(std::begin(request), std::end(request)));
    EXPECT_EQ(command_name(r->events[0]), "SetHue");
    EXPECT_FALSE(succeeded(r->events[0]));
    EXPECT_TRUE(r->ended);
    EXPECT_EQ(r->cut_short(), "");
}

// Eight bytes need 16 hex digits and the two quotes hex() adds, 18 characters in a room of 8. The
// size must stay 0: a value goes in whole or not at all, so no line can hold half of one.
TEST(RecordingWriter, ALineThatDoesNotFitIsMarkedFullNotCut)
{
    char room[8];
    LineWriter w(room);
    const uint8_t bytes[8] = {};
    w.hex(bytes);
    EXPECT_TRUE(w.full());
    EXPECT_EQ(w.size(), 0u);
}

TEST(RecordingReader, ReadsAWholeRecording)
{
    std::string error;
    const auto r = parse(kHeader + "\n" + kCall + "\n" + kEnd + "\n", &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->header.program, "/bin/app");
    EXPECT_EQ(r->header.args, (std::vector<std::string>{"app", "3"}));
    EXPECT_EQ(r->header.pid, 42);
    ASSERT_EQ(r->events.size(), 1u);
    // Byte 4 is 1 in the reply only, so this fails if the reader hands back the request instead.
    EXPECT_EQ(r->events[0].reply[4], 1);
    EXPECT_TRUE(succeeded(r->events[0]));
    EXPECT_EQ(r->how, "exit");
}

// A line may leave out the reply. The reader then fills it with the 8 request bytes, so code using
// an event need not treat that case apart.
TEST(RecordingReader, AMissingReplyIsTheRequestAsItWent)
{
    std::string error;
    const auto r = parse(kHeader + "\n" + R"({"n":1,"pid":42,"service":9,"request":"1900000033000000","result":0})" +
                             "\n" + kEnd + "\n",
                         &error);
    ASSERT_TRUE(r) << error;
    ASSERT_EQ(r->events.size(), 1u);
    EXPECT_EQ(r->events[0].reply, r->events[0].request);
    EXPECT_EQ(r->events[0].reply.size(), 8u);
}

struct Tolerated {
    const char *name;
    std::string text;
    std::size_t events;
    bool ended;
    std::size_t processes;
    std::size_t unread;
    std::size_t unknown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the struct's raw bytes.
void PrintTo(const Tolerated &c, std::ostream *os)
{
    *os << c.name;
}

class RecordingTolerates : public ::testing::TestWithParam<Tolerated> {};

TEST_P(RecordingTolerates, ReadsWhatItCan)
{
    const Tolerated &c = GetParam();
    std::string error;
    const auto r = parse(c.text, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->events.size(), c.events);
    EXPECT_EQ(r->ended, c.ended);
    EXPECT_EQ(r->cut_short().empty(), c.ended);
    EXPECT_EQ(r->processes.size(), c.processes);
    EXPECT_EQ(r->unread_count, c.unread);
    EXPECT_EQ(r->losses().empty(), c.unread == 0) << r->losses();
    EXPECT_EQ(r->unknown_lines, c.unknown);
    EXPECT_EQ(r->unknown().empty(), c.unknown == 0) << "what is counted is said";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingTolerates,
    ::testing::Values(Tolerated{"unknown_fields",
                                R"({"format":"dispmw-recording","version":"1.3","pid":42,"new":[1,2]})"
                                "\n" +
                                    kCall.substr(0, kCall.size() - 1) +
                                    R"(,"later":{"x":1}})"
                                    "\n" +
                                    kEnd,
                                1, true, 1, 0, 0},
                      Tolerated{"unknown_line_kind",
                                kHeader + "\n" +
                                    R"({"n":2,"pid":42,"vsync":{"at":3}})"
                                    "\n" +
                                    kCall + "\n" + kEnd,
                                1, true, 1, 0, 1},
                      Tolerated{"cut_short", kHeader + "\n" + kCall + "\n", 1, false, 1, 0, 0},
                      Tolerated{"last_line_written_in_part", kHeader + "\n" + kCall + "\n" + kCall.substr(0, 30), 1,
                                false, 1, 1, 0},
                      Tolerated{"another_process_kept_as_such",
                                kHeader + "\n" +
                                    R"({"n":1,"pid":43,"service":9,"request":"","reply":"","result":0})"
                                    "\n" +
                                    kCall + "\n" +
                                    R"({"pid":43,"end":{"how":"exit"}})"
                                    "\n",
                                2, false, 2, 0, 0},
                      Tolerated{"reply_left_out_is_the_request",
                                kHeader + "\n" +
                                    R"({"n":1,"pid":42,"service":9,"request":"1900000033000000","result":0})"
                                    "\n" +
                                    kEnd,
                                1, true, 1, 0, 0},
                      Tolerated{"blank_lines", kHeader + "\n\n" + kCall + "\n\n" + kEnd + "\n", 1, true, 1, 0, 0}),
    [](const auto &p) { return std::string(p.param.name); });

// A line after the header that cannot be read is skipped and named; the
// lines around it are read.
struct Skipped {
    const char *name;
    std::string line;
    const char *says;
};

void PrintTo(const Skipped &c, std::ostream *os)
{
    *os << c.name;
}

class RecordingSkips : public ::testing::TestWithParam<Skipped> {};

TEST_P(RecordingSkips, NamesTheLineAndReadsOn)
{
    const Skipped &c = GetParam();
    std::string error;
    const auto r = parse(kHeader + "\n" + c.line + "\n" + kCall + "\n" + kEnd + "\n", &error);
    ASSERT_TRUE(r) << error;
    ASSERT_EQ(r->events.size(), 1u) << "the call after it is read";
    EXPECT_EQ(r->events[0].line, 3u);
    ASSERT_EQ(r->unread_count, 1u);
    ASSERT_EQ(r->unread.size(), 1u);
    EXPECT_EQ(r->unread[0].line, 2u);
    EXPECT_NE(r->unread[0].why.find(c.says), std::string::npos) << r->unread[0].why;
    const std::string lost = r->losses();
    EXPECT_NE(lost.find("1 line could not be read: line 2 ("), std::string::npos) << lost;
    EXPECT_EQ(lost.find('\n'), std::string::npos);
    EXPECT_LE(lost.size(), 300u) << "no more than a short excerpt of the input";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingSkips,
    ::testing::Values(
        Skipped{"not_json", "{\"n\":1,", "not JSON"},
        Skipped{"torn_and_glued", kCall.substr(0, 40) + kCall, "not JSON"},
        Skipped{"no_pid_another_users_line", R"({"n":1,"t":5,"tid":42,"service":9,"request":"19000000","result":0})",
                "no \"pid\""},
        Skipped{"deeply_nested", std::string(100000, '['), "nested deeper than 64"},
        Skipped{"odd_hex", R"({"n":1,"pid":42,"service":9,"request":"330","reply":"330","result":0})", "odd number"},
        Skipped{"not_hex", R"({"n":1,"pid":42,"service":9,"request":"zz","reply":"zz","result":0})", "not hex"},
        Skipped{"reply_length", R"({"n":1,"pid":42,"service":9,"request":"3300","reply":"33","result":0})",
                "not as long as the request"},
        Skipped{"no_result", R"({"n":1,"pid":42,"service":9,"request":"33","reply":"33"})", "no \"result\""},
        Skipped{"result_range", R"({"n":1,"pid":42,"service":9,"request":"","reply":"","result":4294967296})",
                "out of range"},
        Skipped{
            "chunk_past_its_size",
            R"({"n":1,"pid":42,"service":12,"request":"01000000","reply":"01000000","result":0,"chunk":{"ref":1,"size":16,"before":")" +
                std::string(34, '0') + R"(","after":")" + std::string(32, '0') + R"("}})",
            "at most its size"},
        Skipped{
            "chunk_without_header",
            R"({"n":1,"pid":42,"service":12,"request":"01000000","reply":"01000000","result":0,"chunk":{"ref":1,"size":64,"before":"00","after":"00"}})",
            "16-byte header"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(RecordingReader, AGapLineIsCountedAndTheCallsAroundItRead)
{
    // A full disk cut event 2 and lost 3; the recorder's gap line, once there
    // was room again, begins with the newline that ends the cut piece.
    const std::string text =
        kHeader + "\n" + kCall + "\n" + kCall.substr(0, 50) + "\n" +
        R"({"pid":42,"gap":{"lines":2,"first":2,"last":3}})" + "\n" +
        R"({"n":4,"t":9,"pid":42,"tid":42,"service":9,"request":"330000000000000000000000","result":0})" + "\n" + kEnd +
        "\n";
    std::string error;
    const auto r = parse(text, &error);
    ASSERT_TRUE(r) << error;
    ASSERT_EQ(r->events.size(), 2u);
    EXPECT_EQ(r->events[1].n, 4u);
    ASSERT_EQ(r->gaps.size(), 1u);
    EXPECT_EQ(r->gaps[0].line, 4u);
    EXPECT_EQ(r->gaps[0].lines, 2u);
    EXPECT_EQ(r->unread_count, 1u);
    const std::string lost = r->losses();
    EXPECT_NE(lost.find("line 3 (not JSON"), std::string::npos) << lost;
    EXPECT_NE(lost.find("2 lines not written"), std::string::npos) << lost;
    EXPECT_NE(lost.find("before line 4 (process 42, events 2 to 3)"), std::string::npos) << lost;
}

TEST(RecordingReader, AForkedChildAndAnExecAreProcessesOfTheirOwn)
{
    const std::string child_call =
        R"({"n":1,"t":7,"pid":43,"tid":43,"service":9,"request":"330000000000000000000000","result":0})";
    const std::string exec_header =
        R"({"format":"dispmw-recording","version":"1.1","program":"/bin/next","args":["next"],"pid":42,"ppid":1})";
    const std::string text = kHeader + "\n" + kCall + "\n" + R"({"pid":43,"fork":{"parent":42,"t":6}})" + "\n" +
                             child_call + "\n" + child_call + "\n" +
                             R"({"pid":43,"end":{"t":8,"events":2,"how":"exit"}})" + "\n" + exec_header + "\n" + kCall +
                             "\n" + kEnd + "\n";
    std::string error;
    const auto r = parse(text, &error);
    ASSERT_TRUE(r) << error;
    ASSERT_EQ(r->events.size(), 4u);
    EXPECT_EQ(r->events[1].pid, 43);
    ASSERT_EQ(r->processes.size(), 2u);
    EXPECT_EQ(r->processes[0].calls, 2u);
    EXPECT_EQ(r->processes[0].images, 2u);
    EXPECT_EQ(r->processes[0].program, "/bin/next");
    EXPECT_EQ(r->processes[1].calls, 2u);
    EXPECT_EQ(r->processes[1].parent, 42);
    EXPECT_TRUE(r->ended);
    EXPECT_EQ(r->process_counts(), "2 processes: 42 /bin/next (1 exec) 2 calls, 43 /bin/app (child of 42) 2 calls");
}

TEST(RecordingWriter, StringsAreKeptAsUtf8)
{
    struct Case {
        std::string in;
        std::string written;
        std::string read;
    };
    const Case cases[] = {
        {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\"",
         "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\x01"
         "b\x7f",
         "\"a\\u0001b\\u007f\"",
         "a\x01"
         "b\x7f"},
        {"\xc2\x85", "\"\\u0085\"", "\xc2\x85"}, // a C1 control
        {"\xff"
         "a\xc3",
         "\"\\ufffda\\ufffd\"",
         "\xef\xbf\xbd"
         "a\xef\xbf\xbd"},                                                                     // not UTF-8
        {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd"},                        // an overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // a surrogate
        {"\"\\", "\"\\\"\\\\\"", "\"\\"},
    };
    for (const Case &c : cases) {
        char room[128];
        LineWriter w(room);
        w.string(c.in);
        ASSERT_FALSE(w.full());
        EXPECT_EQ(w.text(), c.written);
        EXPECT_EQ(nlohmann::json::parse(w.text()).get<std::string>(), c.read);
    }
}

TEST(RecordingReader, LongNonAsciiArgumentsReadBackExactly)
{
    std::vector<std::string> args = {"app"};
    for (const char *piece : {"\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
        for (int i = 0; i < 3; ++i) {
            std::string a;
            while (a.size() < 2048)
                a += piece;
            args.push_back(a + std::to_string(i));
        }
    std::vector<char> room(64 * 1024);
    LineWriter w(room);
    w.put(R"({"format":"dispmw-recording","version":"1.1","args":[)");
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0)
            w.put(',');
        w.string(args[i]);
    }
    w.put(R"(],"pid":42})");
    ASSERT_FALSE(w.full());
    std::string error;
    const auto r = parse(std::string(w.text()) + "\n", &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->header.args, args);
}

// `says` is only a part of the expected message, so the wording around it can change without
// touching the table.
struct Refused {
    const char *name;
    std::string text;
    const char *says;
};

void PrintTo(const Refused &c, std::ostream *os)
{
    *os << c.name;
}

class RecordingRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(RecordingRefuses, WithOneLine)
{
    const Refused &c = GetParam();
    std::string error;
    EXPECT_FALSE(parse(c.text, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_LE(error.size(), 250u) << "no more than a short excerpt of the input";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingRefuses,
    ::testing::Values(Refused{"empty", "", "no header"},
                      Refused{"newer_major", R"({"format":"dispmw-recording","version":"2.0","pid":1})",
                              "2.0 is newer than this reader's 1.x"},
                      Refused{"no_version", R"({"format":"dispmw-recording","pid":1})", "no \"version\""},
                      Refused{"numeric_version", R"({"format":"dispmw-recording","version":1.0,"pid":1})",
                              "its \"version\" is 1.0, not a string \"MAJOR.MINOR\""},
                      Refused{"bad_version", R"({"format":"dispmw-recording","version":"1.x","pid":1})",
                              "its version \"1.x\" is not MAJOR.MINOR"},
                      Refused{"long_version",
                              R"({"format":"dispmw-recording","version":")" + std::string(5000, '9') + R"(","pid":1})",
                              "is not MAJOR.MINOR"},
                      Refused{"other_format", R"({"format":"dispsim-state","version":1})", "not a dispmw recording"},
                      Refused{"header_not_json", "{\"format\":" + std::string(4000, 'x'), "line 1: not JSON at byte"},
                      Refused{"header_nested", std::string(1 << 20, '['), "line 1: nested deeper than 64 levels"},
                      Refused{"long_line", kHeader + "\n" + std::string(kMaxLine + 1, ' ') + "\n",
                              "line 2: longer than"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
