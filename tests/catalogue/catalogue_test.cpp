// SPDX-License-Identifier: MIT
// The command catalogue: its table agrees with the library's exports and
// tiles every record; decoding tells known from unknown messages; the text
// and JSON forms are exact, and no formatter writes past its buffer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "exports.h"
#include "harness.h"
#include "wire/services.h"

namespace dispmw::catalogue {
namespace {

using test::Bytes;
using test::cat;
using test::le32;
using test::le64;
using test::zeros;

// Holds the catalogue to its contract from the table outwards. The table tests walk commands() and
// compare it with the export list and with itself, so a new command is checked without a new case.
// The decoding and formatting tests build messages by hand as little-endian bytes, pass most of
// them through decode_bytes() to get a Decoded, and compare the problem, the command or the
// printed line with what is expected. On the display service a message starts with its four-byte
// command code; on the others the service and length pick the command. The last tests try each
// formatter with short buffers and awkward bytes.
std::vector<uint8_t> window(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // The casts keep the two's complement bits, so -1 goes out as ff ff ff ff and the formatter
    // has to read it back as signed.
    return cat({le32(uint32_t(x)), le32(uint32_t(y)), le32(uint32_t(w)), le32(uint32_t(h))});
}

// An empty vector may give a null data() pointer, so decode() has to accept null with length 0.
Decoded decode_bytes(uint32_t service, const Bytes &bytes)
{
    return decode(service, bytes.data(), bytes.size());
}

TEST(CatalogueTable, EveryExportThatTalksToTheDriverIsInItWithItsServiceAndLength)
{
    std::set<std::string> sending, local;
    for (const quality::Export &e : quality::exports()) {
        if (e.channel == quality::Channel::Local) {
            EXPECT_EQ(find(e.name), nullptr) << e.name;
            local.insert(e.name);
            continue;
        }
        sending.insert(e.name);
        const Command *c = find(e.name);
        ASSERT_NE(c, nullptr) << e.name;
        EXPECT_EQ(c->service, e.service) << e.name;
        EXPECT_EQ(c->length, e.length) << e.name;
    }
    EXPECT_EQ(sending.size() + local.size(), quality::exports().size()) << "an export twice in the export table";

    std::set<std::string> listed;
    std::set<std::string> names;
    for (const Command &c : commands()) {
        EXPECT_TRUE(names.insert(std::string(c.name)).second) << "two commands named " << c.name;
        EXPECT_FALSE(c.exports.empty()) << c.name;
        for (std::string_view e : c.exports)
            EXPECT_TRUE(listed.insert(std::string(e)).second) << e << " listed twice";
        EXPECT_EQ(find(c.name), &c);
        if (c.service == IPC_SVC_DISP) {
            EXPECT_EQ(find_code(c.code), &c);
        }
    }
    EXPECT_EQ(listed, sending);
    EXPECT_EQ(find("MID_DISP_SetSrcWin")->name, "SetSrcWin");
    EXPECT_EQ(find("NoSuchCommand"), nullptr);
    // Every other code, the gaps and one past the last, finds nothing.
    uint32_t highest = 0;
    std::set<uint32_t> codes;
    for (const Command &c : commands())
        if (c.service == IPC_SVC_DISP) {
            codes.insert(c.code);
            highest = std::max(highest, c.code);
        }
    for (uint32_t code = 0; code <= highest + 1; ++code) {
        if (!codes.contains(code)) {
            EXPECT_EQ(find_code(code), nullptr) << code;
        }
    }
    EXPECT_EQ(find_code(kNoCode), nullptr);
}

// Marks the bytes a view of the fields covers; every byte after the code
// (or from 0 off the display service) exactly once.
void expect_tiles(const Command &c, bool reply_view)
{
    // Counts rather than flags, so that an overlap (2) is told from a gap (0).
    std::vector<int> covered(c.length, 0);
    // The code itself is not a field, so tiling starts after it. A four-byte record such as
    // PQ_Disable then has nothing left to cover.
    const std::size_t start = c.code == kNoCode ? 0 : 4;
    for (const Field &f : c.fields) {
        // Values and replies may share bytes, so each view leaves one kind out; keys and fillers
        // count in both.
        if (f.kind == (reply_view ? Kind::Value : Kind::Reply))
            continue;
        // These must stop the helper before covered is indexed out of range. A fatal failure
        // returns from this helper only, and the calling test goes on to the next command.
        ASSERT_LE(f.offset + f.width, c.length) << c.name << "." << f.name;
        ASSERT_GE(f.offset, start) << c.name << "." << f.name;
        for (std::size_t i = f.offset; i < f.offset + f.width; ++i)
            ++covered[i];
    }
    // SetBgColor, for example, is 8 bytes long with its components in bytes 4 to 6; byte 7 must be
    // covered too, although the text form does not print it.
    for (std::size_t i = start; i < c.length; ++i)
        EXPECT_EQ(covered[i], 1) << c.name << (reply_view ? " reply" : " request") << " byte " << i;
}

TEST(CatalogueTable, FieldsTileEveryRecordExactlyOnce)
{
    for (const Command &c : commands()) {
        // A query's reply fields go out as zero, so its fields less any
        // values tile it; a message with values tiles without its replies.
        const bool has_values =
            std::any_of(c.fields.begin(), c.fields.end(), [](const Field &f) { return f.kind == Kind::Value; });
        if (has_values || !c.query())
            expect_tiles(c, false);
        // A query that also has values is tiled twice. SDBG_CMD prints a 16-byte record and a
        // 16-byte answer from a 16-byte message, so a single pass would count its bytes twice.
        if (c.query())
            expect_tiles(c, true);
        for (const Field &f : c.fields) {
            // A window is four 32-bit numbers and any other number needs an integer's width. Only
            // byte blocks may have any length, such as the 832 bytes of PQ_Entry.
            if (f.show == Show::Window) {
                EXPECT_EQ(f.width, 16) << c.name << "." << f.name;
            } else if (f.show == Show::Double) {
                EXPECT_EQ(f.width, 8) << c.name << "." << f.name;
            } else if (f.show != Show::Bytes) {
                EXPECT_TRUE(f.width == 1 || f.width == 2 || f.width == 4 || f.width == 8) << c.name << "." << f.name;
            }
        }
    }
}

// A query answers what a setter of the same state sets, under the same
// keys and names: the simulator's model and dispctl rely on it.  Which
// pairs there are is held by name elsewhere: the model test lists the
// queries without a setter, the end-to-end round trip has a row per pair.
TEST(CatalogueTable, AQueryReadsWhatItsSettersSetUnderTheSameNames)
{
    std::map<std::string_view, std::vector<const Command *>> setters;
    for (const Command &c : commands())
        if (!c.query() && !c.state.empty())
            setters[c.state].push_back(&c);
    std::set<std::string_view> read_back; // every setter some query reads
    for (const Command &q : commands()) {
        if (!q.query() || q.code == kNoCode || !setters.contains(q.state))
            continue;
        for (const Command *s : setters[q.state]) {
            read_back.insert(s->name);
            for (const Field &f : q.fields) {
                if (f.kind != Kind::Reply && f.kind != Kind::Key)
                    continue;
                const Field *sf = s->field(f.name);
                ASSERT_NE(sf, nullptr) << s->name << " has no " << f.name << " for " << q.name;
                EXPECT_EQ(sf->kind, f.kind == Kind::Reply ? Kind::Value : Kind::Key) << s->name << "." << f.name;
                EXPECT_EQ(sf->width, f.width) << s->name << "." << f.name;
                EXPECT_EQ(sf->show, f.show) << s->name << "." << f.name;
            }
        }
    }
    // Routing with and without a ratio is read by one query.
    EXPECT_TRUE(read_back.contains("SetVideoSrcToDisp") && read_back.contains("SetVideoSrcToDispWithRatio"));
}

// A null command means that decode() must leave its command null, which the loop checks as
// strictly as a name.
struct DecodeCase {
    const char *what;
    uint32_t service;
    Bytes bytes;
    Problem problem;
    const char *command; // when known
};

TEST(Decode, TellsEveryKindOfMessage)
{
    // Lengths must match exactly: code 6 takes 24 bytes, so 4 + 19 is one short, and code 72 takes
    // 4, so 4 + 1 is one long. The PQ service has no code and goes by length, 832 or 4. The last
    // row carries a code that is valid on the display service, yet the unknown service decides.
    const DecodeCase cases[] = {
        {"display record", IPC_SVC_DISP, cat({le32(6), window(0, 0, 1920, 1080), {3, 0, 0, 0}}), Problem::None,
         "SetSrcWin"},
        {"code alone", IPC_SVC_DISP, le32(72), Problem::None, "PQ_Disable"},
        {"record one byte short", IPC_SVC_DISP, cat({le32(6), zeros(19)}), Problem::WrongLength, nullptr},
        {"record one byte long", IPC_SVC_DISP, cat({le32(72), zeros(1)}), Problem::WrongLength, nullptr},
        {"code never used", IPC_SVC_DISP, cat({le32(10), zeros(4)}), Problem::UnknownCode, nullptr},
        {"code past the table", IPC_SVC_DISP, cat({le32(0xffffffff), zeros(4)}), Problem::UnknownCode, nullptr},
        {"three bytes", IPC_SVC_DISP, Bytes{1, 2, 3}, Problem::NoCode, nullptr},
        {"nothing", IPC_SVC_DISP, Bytes{}, Problem::NoCode, nullptr},
        {"PQ entry", IPC_SVC_PQ, zeros(832), Problem::None, "PQ_Entry"},
        {"PQ tool word", IPC_SVC_PQ, le32(0x40), Problem::None, "PQ_Tool"},
        {"PQ of another length", IPC_SVC_PQ, zeros(8), Problem::WrongLength, nullptr},
        {"panel tool word", IPC_SVC_PANEL_TOOL, le32(7), Problem::None, "Panel_Tool"},
        {"debug record", IPC_SVC_SDEBUG, zeros(16), Problem::None, "SDBG_CMD"},
        {"debug record short", IPC_SVC_SDEBUG, zeros(15), Problem::WrongLength, nullptr},
        {"no such service", 5, le32(6), Problem::UnknownService, nullptr},
    };
    for (const DecodeCase &c : cases) {
        const Decoded d = decode_bytes(c.service, c.bytes);
        EXPECT_EQ(d.problem, c.problem) << c.what;
        if (c.command != nullptr) {
            ASSERT_NE(d.command, nullptr) << c.what;
            EXPECT_EQ(d.command->name, c.command) << c.what;
        } else {
            // The command stays null on a wrong length even when the code is known, so a caller
            // can test the pointer alone.
            EXPECT_EQ(d.command, nullptr) << c.what;
        }
        // The bytes are kept for undecodable messages too, because the formatters print them raw.
        EXPECT_EQ(d.bytes.size(), c.bytes.size()) << c.what;
    }
    const Decoded none = decode(IPC_SVC_DISP, nullptr, 0);
    EXPECT_EQ(none.problem, Problem::NoCode);
}

TEST(Format, TextAndJsonOfKnownMessages)
{
    // Print order is not byte order: the mask is at the end of the record but comes first in the
    // text.
    const Bytes set_src_win = cat({le32(6), window(0, 0, 1920, 1080), {3, 0, 0, 0}});
    const Decoded d = decode_bytes(IPC_SVC_DISP, set_src_win);
    EXPECT_EQ(to_text(d), "SetSrcWin mask=0x3 win=(0,0,1920,1080)");
    // Both sides are parsed, so key order and spacing do not matter, only names and values.
    EXPECT_EQ(to_json(d), nlohmann::json::parse(
                              R"({"service":"DISP","command":"SetSrcWin","fields":{"mask":3,"win":[0,0,1920,1080]}})"));

    struct Case {
        Bytes bytes;
        unsigned parts;
        const char *text;
    };
    // 0x3ff8000000000000 is the double 1.5, and 0xffffffff in a signed field prints as -1. The
    // GetDispWin rows use the same bytes: kReply leaves out the keys, kAll prints them. Filler
    // bytes never show, and a command without fields prints its bare name with no trailing space.
    const Case cases[] = {
        {cat({le32(26), zeros(4), le64(0x3ff8000000000000), le32(1), zeros(4)}), kRequest,
         "SetSaturation disp=0x1 saturation=1.5"},
        {cat({le32(78), le32(0xffffffff), le32(0xfffffffe), le32(0x10)}), kRequest,
         "Set_DispOutputRatio id=-1 mode=-2 param=0x10"},
        {cat({le32(14), le32(2), window(-1, 2, 3, 4), {1, 0, 0, 0}}), kReply, "GetDispWin win=(-1,2,3,4)"},
        {cat({le32(14), le32(2), window(-1, 2, 3, 4), {1, 0, 0, 0}}), kAll,
         "GetDispWin mask=0x1 disp=0x2 win=(-1,2,3,4)"},
        {cat({le32(29), {0x10, 0x80, 0xff, 0}}), kRequest, "SetBgColor comp0=0x10 comp1=0x80 comp2=0xff"},
        {cat({le32(40), le32(1), le32(2), le32(3), {0xde, 0xad, 0xbe, 0xef}}), kRequest,
         "DirectFlipBufferEx param0=0x1 param1=0x2 param2=0x3 data=deadbeef"},
        {le32(70), kAll, "SetSupFrontPanelLayerON"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_text(decode_bytes(IPC_SVC_DISP, c.bytes), c.parts), c.text);

    // A long block shows its first bytes in text and all of them in JSON.
    Bytes entry(832, 0xab);
    // The JSON string must hold 1664 hex digits, two for each of the 832 bytes.
    const Decoded pq = decode_bytes(IPC_SVC_PQ, entry);
    EXPECT_EQ(to_text(pq), "PQ_Entry entry=abababababababababababababababab..(832 bytes)");
    std::string all;
    for (int i = 0; i < 832; ++i)
        all += "ab";
    EXPECT_EQ(to_json(pq, kRequest)["fields"]["entry"].get<std::string>(), all);
}

TEST(Format, UnknownMessagesCarryTheirProblemAndRawBytes)
{
    // Code 99 is 0x63, and the raw bytes keep their wire order, so 0x01020304 prints as 04030201.
    EXPECT_EQ(to_text(decode_bytes(IPC_SVC_DISP, cat({le32(99), le32(0x01020304)}))),
              "unknown code=99 length=8 problem=\"unknown code\" bytes=6300000004030201");
    // With a known code the length it should have had can be given as well, here 24.
    EXPECT_EQ(to_text(decode_bytes(IPC_SVC_DISP, cat({le32(6), zeros(4)}))),
              "unknown code=6 length=8 problem=\"wrong length\" expected=24 bytes=0600000000000000");
    // Fewer than four bytes hold no code, so the text leaves out the code item.
    EXPECT_EQ(to_text(decode_bytes(IPC_SVC_DISP, Bytes{0xff})),
              "unknown length=1 problem=\"shorter than a command code\" bytes=ff");
    EXPECT_EQ(
        to_json(decode_bytes(5, Bytes{1, 2})),
        nlohmann::json::parse(R"({"service":5,"command":null,"problem":"unknown service","length":2,"bytes":"0102"})"));
}

TEST(Format, ACallShowsTheRequestTheResultAndOnSuccessTheReply)
{
    // Request and reply are the same record: the query sends the mask with an empty window, and
    // the answer fills the window in. The mask is printed once, before the arrow.
    const Bytes request = cat({le32(7), zeros(16), {3, 0, 0, 0}});
    const Bytes reply = cat({le32(7), window(0, 0, 1920, 1080), {3, 0, 0, 0}});
    char line[kLineRoom];

    Call call{4711, IPC_SVC_DISP, request, reply, 0};
    format_call_text(call, line);
    EXPECT_STREQ(line, "[4711] DISP GetSrcWin mask=0x3 -> 0 win=(0,0,1920,1080)");
    format_call_json(call, line);
    EXPECT_EQ(nlohmann::json::parse(line),
              nlohmann::json::parse(R"({"pid":4711,"service":"DISP","command":"GetSrcWin","request":{"mask":3},
                                       "result":0,"reply":{"win":[0,0,1920,1080]}})"));

    // A failed query shows no reply; a positive result fails on the display
    // service but succeeds on the debug channel.
    call.result = 1;
    // The reply bytes are still in the call, so it is the result alone that keeps them out of the
    // line.
    format_call_text(call, line);
    EXPECT_STREQ(line, "[4711] DISP GetSrcWin mask=0x3 -> 1");
    const Bytes debug(16, 0x5a);
    // A pid of -1 prints no bracketed prefix. The same 16 bytes appear as record before the arrow
    // and as answer after it.
    const Call sdbg{-1, IPC_SVC_SDEBUG, debug, debug, 3};
    format_call_text(sdbg, line);
    EXPECT_STREQ(line, "SDEBUG SDBG_CMD record=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a -> 3 "
                       "answer=5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");

    const Bytes garbage{1, 2, 3};
    // A service without a name prints as SVC and its number.
    format_call_text(Call{1, 99, garbage, garbage, -1}, line);
    EXPECT_STREQ(line, "[1] SVC99 unknown length=3 problem=\"unknown service\" bytes=010203 -> -1");
    format_call_json(Call{1, 99, garbage, garbage, -1}, line);
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// Every formatter, into every room from 0 to past the line's length: the
// text is always terminated, never longer than the room, and ends in "..."
// when cut; no byte past the room changes.
TEST(Format, NeverWritesPastItsRoom)
{
    const Bytes msg = cat({le32(15), window(1, 2, 3, 4), le32(5), window(-6, -7, 8, 9), {0xff, 0, 0, 0}});
    const Decoded d = decode_bytes(IPC_SVC_DISP, msg);
    const Call call{99999, IPC_SVC_DISP, msg, msg, 0};
    using Formatter = std::size_t (*)(std::span<char>, const Decoded &, const Call &);
    // Lambdas without captures convert to plain function pointers, so the message and the call
    // come in as arguments and each lambda ignores the one it does not need.
    const Formatter formatters[] = {
        [](std::span<char> out, const Decoded &m, const Call &) { return format_text(m, kAll, out); },
        [](std::span<char> out, const Decoded &m, const Call &) { return format_json(m, kAll, out); },
        [](std::span<char> out, const Decoded &, const Call &c) { return format_call_text(c, out); },
        [](std::span<char> out, const Decoded &, const Call &c) { return format_call_json(c, out); },
    };
    for (Formatter format : formatters) {
        std::vector<char> full(kLineRoom);
        const std::size_t whole = format(full, d, call);
        // A formatter that returned almost nothing would make the loop below pass without testing
        // any cuts.
        ASSERT_GT(whole, 20u);
        // The terminator needs a byte too, so a room equal to whole still cuts the text; whole + 1
        // is the first that fits, and whole + 2 leaves one byte spare.
        for (std::size_t room = 0; room <= whole + 2; ++room) {
            // The eight extra bytes lie outside the span handed over, and any change to them shows
            // an overrun.
            std::vector<char> buffer(room + 8, '#');
            const std::size_t n = format(std::span(buffer).first(room), d, call);
            for (std::size_t i = room; i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], '#') << "room " << room;
            // Without room not even a terminator can be written, so buffer[n] would be a guard
            // byte.
            if (room == 0) {
                EXPECT_EQ(n, 0u);
                continue;
            }
            // Strictly less, which leaves a place for the terminator and keeps the next index
            // inside the room.
            ASSERT_LT(n, room);
            EXPECT_EQ(buffer[n], '\0');
            const std::string text(buffer.data(), n);
            if (room > whole) {
                EXPECT_EQ(text, std::string(full.data(), whole));
            } else if (room >= 4) {
                // Three dots and the terminator take four bytes, so rooms of 1 to 3 are checked
                // only for bounds and termination. In a room of 4 the text is just the dots.
                EXPECT_EQ(text.substr(text.size() - 3), "...") << text;
                EXPECT_EQ(text.substr(0, text.size() - 3), std::string(full.data(), text.size() - 3));
            }
        }
    }
}

// A message is whatever its sender put in it: bytes that are newlines,
// escapes, quotes, backslashes or not ASCII must not come out raw, so no
// message can end its trace line early, forge another one or send a
// terminal control.  Every command, and unknown codes, services and
// lengths, filled with such bytes, answered as a success and as a failure.
bool one_printable_line(const std::string &line)
{
    // Quotes and backslashes are printable and pass here; the JSON parse in the test below catches
    // those left unescaped. An empty line passes too.
    return std::all_of(line.begin(), line.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7f;
    });
}

TEST(Format, HostileBytesNeverComeOutRaw)
{
    static constexpr uint8_t kHostile[] = {'\n', 0x1b, '\r', 0x7f, 0xff, '"', '\\', 0x80, 0x00, '\t', 0x9b};
    struct Message {
        uint32_t service;
        Bytes bytes;
    };
    std::vector<Message> messages;
    const auto filled = [](std::size_t n, std::size_t shift) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = kHostile[(i + shift) % sizeof kHostile];
        return b;
    };
    for (const Command &c : commands()) {
        // The eleven shifts bring each hostile byte to each position after the code. At index 4,
        // shift 0 gives 0xff and shift 7 gives the newline, since 11 % 11 is 0.
        for (std::size_t shift = 0; shift < sizeof kHostile; ++shift) {
            Bytes b = filled(c.length, shift);
            // Without a real code the message would decode as unknown and its fields would never
            // be printed. The copy relies on such a record being at least four bytes long.
            if (c.code != kNoCode)
                std::memcpy(b.data(), &c.code, sizeof c.code); // known: its fields show the bytes
            messages.push_back({c.service, b});
        }
    }
    // Lengths 0 and 3 are too short for a code on the display service; the longer ones reach the
    // code lookup.
    for (std::size_t n : {0u, 3u, 8u, 40u, 200u}) {
        messages.push_back({IPC_SVC_DISP, filled(n, n)});   // an unknown code, or none
        messages.push_back({0x0a1b, filled(n, n + 1)});     // an unknown service
        messages.push_back({IPC_SVC_PQ, filled(n + 1, n)}); // a known service, a wrong length
    }
    std::vector<char> room(kLineRoom);
    for (const Message &m : messages) {
        const Decoded d = decode_bytes(m.service, m.bytes);
        SCOPED_TRACE(std::string(d.command != nullptr ? d.command->name : "unknown") + " of " +
                     std::to_string(m.bytes.size()) + " bytes");
        // A result of 5 counts as failure on the display service but as success on the debug
        // channel, so both reply paths are taken.
        for (int32_t result : {0, -1, 5}) {
            Bytes reply = m.bytes;
            // Keeps the code and reverses the rest, so the reply differs from the request. The
            // minimum keeps the start iterator inside messages shorter than four bytes.
            std::reverse(reply.begin() + std::min<std::ptrdiff_t>(4, std::ssize(reply)), reply.end());
            const Call call{0x0a1b, m.service, m.bytes, reply, result};
            // The string takes the returned length instead of stopping at the terminator, so a raw
            // zero byte inside the line would be seen.
            std::string text(room.data(), format_call_text(call, room));
            EXPECT_TRUE(one_printable_line(text)) << text;
            const std::string object(room.data(), format_call_json(call, room));
            EXPECT_TRUE(one_printable_line(object)) << object;
            // With exceptions off, bad JSON comes back as a discarded value, and the failure can
            // print the offending line.
            EXPECT_FALSE(nlohmann::json::parse(object, nullptr, false).is_discarded()) << object;
        }
        // There is no result here, and kAll prints the request and reply fields together.
        const std::string text(room.data(), format_text(d, kAll, room));
        EXPECT_TRUE(one_printable_line(text)) << text;
        const std::string object(room.data(), format_json(d, kAll, room));
        EXPECT_TRUE(one_printable_line(object)) << object;
        EXPECT_FALSE(nlohmann::json::parse(object, nullptr, false).is_discarded()) << object;
    }
}

// A field the library logs as a signed number shows its sign, in text and
// in JSON, at its full width and at the edges of its range.
TEST(Format, SignedFieldsShowTheirSign)
{
    const auto code = [](std::string_view name) {
        const Command *c = find(name);
        return c != nullptr ? c->code : kNoCode;
    };
    struct Case {
        Bytes bytes;
        unsigned parts;
        const char *text;
        const char *json; // the fields
    };
    const Case cases[] = {
        {cat({le32(code("Set_Video_Luma")), le32(2), le32(0xfffffffb), le32(0xffffffff)}), kRequest,
         "Set_Video_Luma plane=2 brightness=-5 contrast=-1", R"({"plane":2,"brightness":-5,"contrast":-1})"},
        {cat({le32(code("Set_Osd_Luma")), le32(1), le32(0x7fffffff), le32(0x80000000)}), kRequest,
         "Set_Osd_Luma plane=1 brightness=2147483647 contrast=-2147483648",
         R"({"plane":1,"brightness":2147483647,"contrast":-2147483648})"},
        {cat({le32(code("Get_Video_Luma")), le32(0), le32(0xffffff9c), le32(0xfffffff6)}), kReply,
         "Get_Video_Luma brightness=-100 contrast=-10", R"({"brightness":-100,"contrast":-10})"},
        {cat({le32(code("Get_Osd_Luma")), le32(0), le32(7), le32(0xfffffffe)}), kReply,
         "Get_Osd_Luma brightness=7 contrast=-2", R"({"brightness":7,"contrast":-2})"},
        {cat({le32(code("Set_DispOutputRatio")), le32(0xffffffff), le32(0xfffffffe), le32(0x10)}), kRequest,
         "Set_DispOutputRatio id=-1 mode=-2 param=0x10", R"({"id":-1,"mode":-2,"param":16})"},
        {cat({le32(code("SetDispSpanMode")), le32(0), le32(0xffffffff)}), kRequest, "SetDispSpanMode disp=0x0 mode=-1",
         R"({"disp":0,"mode":-1})"},
        {cat({le32(code("GetDispSpanMode")), le32(1), le32(0xfffffffd)}), kReply, "GetDispSpanMode mode=-3",
         R"({"mode":-3})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const Decoded d = decode_bytes(IPC_SVC_DISP, c.bytes);
        ASSERT_NE(d.command, nullptr);
        EXPECT_EQ(to_text(d, c.parts), c.text);
        EXPECT_EQ(to_json(d, c.parts)["fields"], nlohmann::json::parse(c.json));
        char line[kLineRoom];
        format_json(d, c.parts, line);
        EXPECT_EQ(nlohmann::json::parse(line)["fields"], nlohmann::json::parse(c.json)) << line;
    }
}

// A double that is no finite number is null in JSON, as JSON has neither
// NaN nor infinity, and as the C library spells it in text; in a message and
// in a call's request and reply.
TEST(Format, ADoubleThatIsNotFiniteIsNullInJson)
{
    const uint32_t set = find("SetSaturation")->code, get = find("GetSaturation")->code;
    const struct {
        uint64_t bits;
        const char *text;
    } values[] = {
        {0x7ff0000000000000, "inf"},  {0xfff0000000000000, "-inf"}, {0x7ff8000000000000, "nan"},
        {0xfff8000000000000, "-nan"}, {0x7ff0000000000001, "nan"},  {0x7fefffffffffffff, nullptr},
    };
    for (const auto &v : values) {
        SCOPED_TRACE(v.bits);
        const Bytes request = cat({le32(set), zeros(4), le64(v.bits), le32(1), zeros(4)});
        const Decoded d = decode_bytes(IPC_SVC_DISP, request);
        ASSERT_NE(d.command, nullptr);
        const bool finite = v.text == nullptr;
        if (!finite) {
            EXPECT_EQ(to_text(d), std::string("SetSaturation disp=0x1 saturation=") + v.text);
        }
        char line[kLineRoom];
        format_json(d, kAll, line);
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        EXPECT_EQ(nlohmann::json::parse(line)["fields"]["saturation"].is_null(), !finite) << line;

        const Bytes query = cat({le32(get), zeros(4), le64(0), le32(1), zeros(4)});
        const Bytes reply = cat({le32(get), zeros(4), le64(v.bits), le32(1), zeros(4)});
        format_call_json(Call{42, IPC_SVC_DISP, query, reply, 0}, line);
        ASSERT_TRUE(nlohmann::json::accept(line)) << line;
        EXPECT_EQ(nlohmann::json::parse(line)["reply"]["saturation"].is_null(), !finite) << line;
    }
}

TEST(Values, ReadLittleEndianAtTheirWidthAndSign)
{
    // The numbers in each Field are offset, then width. Byte 0 is 254 unsigned and -2 signed, and
    // fe ff read as two signed bytes is -2 again. The final check asks for bytes 6 to 9 of an
    // eight-byte message.
    const Bytes b{0xfe, 0xff, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(unsigned_value(Field{"", 0, 1, Kind::Value, Show::Hex}, b), 0xfeu);
    EXPECT_EQ(signed_value(Field{"", 0, 1, Kind::Value, Show::Signed}, b), -2);
    EXPECT_EQ(signed_value(Field{"", 0, 2, Kind::Value, Show::Signed}, b), -2);
    EXPECT_EQ(unsigned_value(Field{"", 2, 2, Kind::Value, Show::Hex}, b), 0x1234u);
    EXPECT_EQ(unsigned_value(Field{"", 4, 4, Kind::Value, Show::Hex}, b), 0x12345678u);
    EXPECT_EQ(unsigned_value(Field{"", 0, 8, Kind::Value, Show::Hex}, b), 0x123456781234fffeull);
    // A field past the message reads as zero rather than past it.
    EXPECT_EQ(unsigned_value(Field{"", 6, 4, Kind::Value, Show::Hex}, b), 0u);
}

} // namespace
} // namespace dispmw::catalogue
