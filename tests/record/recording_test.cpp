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

// A text the reader must accept, and what it must report: calls kept for the header's pid, whether
// that process's end line was seen, lines of other pids, and lines of a kind it does not know.
struct Tolerated {
    // Also becomes the end of the GoogleTest test name, so it may hold only letters, digits and
    // underscores and must be unique in its table.
    const char *name;
    std::string text;
    std::size_t events;
    bool ended;
    std::size_t other;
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
    // cut_short() must be empty exactly when the end line was read, and give a text otherwise.
    EXPECT_EQ(r->cut_short().empty(), c.ended);
    EXPECT_EQ(r->other_processes, c.other);
    EXPECT_EQ(r->unknown_lines, c.unknown);
}

// Version 1.3 stands for a later minor version: its extra fields are skipped. The call there is
// kCall without its closing brace, with one more field added. A last line broken off after 30
// characters costs only that line and is not counted as unknown. In "another_process" both lines
// of pid 43 count as other, and its end line does not end pid 42's recording.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingTolerates,
    ::testing::Values(Tolerated{"unknown_fields",
                                R"({"format":"dispmw-recording","version":"1.3","pid":42,"new":[1,2]})"
                                "\n" +
                                    kCall.substr(0, kCall.size() - 1) +
                                    R"(,"later":{"x":1}})"
                                    "\n" +
                                    kEnd,
                                1, true, 0, 0},
                      Tolerated{"unknown_line_kind",
                                kHeader + "\n" +
                                    R"({"n":2,"pid":42,"vsync":{"at":3}})"
                                    "\n" +
                                    kCall + "\n" + kEnd,
                                1, true, 0, 1},
                      Tolerated{"cut_short", kHeader + "\n" + kCall + "\n", 1, false, 0, 0},
                      Tolerated{"last_line_written_in_part", kHeader + "\n" + kCall + "\n" + kCall.substr(0, 30), 1,
                                false, 0, 0},
                      Tolerated{"another_process",
                                kHeader + "\n" +
                                    R"({"n":1,"pid":43,"service":9,"request":"","reply":"","result":0})"
                                    "\n" +
                                    kCall + "\n" +
                                    R"({"pid":43,"end":{"how":"exit"}})"
                                    "\n",
                                1, false, 2, 0},
                      Tolerated{"reply_left_out_is_the_request",
                                kHeader + "\n" +
                                    R"({"n":1,"pid":42,"service":9,"request":"1900000033000000","result":0})"
                                    "\n" +
                                    kEnd,
                                1, true, 0, 0},
                      Tolerated{"blank_lines", kHeader + "\n\n" + kCall + "\n\n" + kEnd + "\n", 1, true, 0, 0}),
    [](const auto &p) { return std::string(p.param.name); });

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
    // The message must be a single line, whatever the fault.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

std::string with_call(const std::string &call)
{
    return kHeader + "\n" + call + "\n" + kEnd + "\n";
}

// Each text is meant to have one fault, so that the message names that one. The odd and non-hex
// cases repeat the same string as reply, which keeps the length comparison out of it; "3300"
// against "33" is 2 bytes against 1. The result 4294967296 is 2^32, too big for 32 bits. The chunk
// of size 16 has 34 digits, 17 bytes, before the call and a fitting 16 after it. The long line is
// one character over kMaxLine. Unlike the tolerated broken last line, the one in "not_json" has
// another line after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingRefuses,
    ::testing::Values(
        Refused{"empty", "", "no header"},
        Refused{"newer_major", R"({"format":"dispmw-recording","version":"2.0","pid":1})",
                "2.0 is newer than this reader's 1.x"},
        Refused{"no_version", R"({"format":"dispmw-recording","pid":1})", "is not MAJOR.MINOR"},
        Refused{"other_format", R"({"format":"dispsim-state","version":1})", "not a dispmw recording"},
        Refused{"not_json", kHeader + "\n{\"n\":1,\n" + kEnd, "line 2: not a JSON object"},
        Refused{"odd_hex", with_call(R"({"n":1,"pid":42,"service":9,"request":"330","reply":"330","result":0})"),
                "odd number"},
        Refused{"not_hex", with_call(R"({"n":1,"pid":42,"service":9,"request":"zz","reply":"zz","result":0})"),
                "not hex"},
        Refused{"reply_length", with_call(R"({"n":1,"pid":42,"service":9,"request":"3300","reply":"33","result":0})"),
                "not as long as the request"},
        Refused{"no_result", with_call(R"({"n":1,"pid":42,"service":9,"request":"33","reply":"33"})"), "no \"result\""},
        Refused{"result_range",
                with_call(R"({"n":1,"pid":42,"service":9,"request":"","reply":"","result":4294967296})"),
                "out of range"},
        Refused{
            "chunk_past_its_size",
            with_call(
                R"({"n":1,"pid":42,"service":12,"request":"01000000","reply":"01000000","result":0,"chunk":{"ref":1,"size":16,"before":")" +
                std::string(34, '0') + R"(","after":")" + std::string(32, '0') + R"("}})"),
            "at most its size"},
        Refused{
            "chunk_without_header",
            with_call(
                R"({"n":1,"pid":42,"service":12,"request":"01000000","reply":"01000000","result":0,"chunk":{"ref":1,"size":64,"before":"00","after":"00"}})"),
            "16-byte header"},
        Refused{"long_line", kHeader + "\n" + std::string(kMaxLine + 1, ' ') + "\n", "longer than"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
