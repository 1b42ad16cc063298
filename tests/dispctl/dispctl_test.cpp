// SPDX-License-Identifier: MIT
// dispctl's commands in-process, against the fake transport and the fake
// chunk memory device: every export is reachable from its
// subcommand and gets exactly the arguments given on the command line (some
// by position, some by name), its outputs come back in the JSON; usage
// errors exit 2 with their message and call nothing; a failed call exits 1;
// batch files stop at their failing line.
//
// The program wraps the two debug exports (-Wl,--wrap), which behave the
// same on the wire, to show that each subcommand calls its own function.
#include "dispctl.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/signatures.h"
#include "debug_calls.h"
#include "dispmw_version.h"
#include "fake_chunkmem.h"
#include "harness.h"
#include "wire/tools.h"

namespace dispmw::test {
namespace {

namespace sig = dispmw::signatures;
using catalogue::Command;
using catalogue::Field;
using catalogue::Kind;
using nlohmann::json;
using sig::Direction;
using sig::Param;
using sig::Signature;
using sig::Type;

// Everything one in-process run leaves behind: its exit status and the full text of both output
// streams.
struct Ran {
    int rc;
    std::string out;
    std::string err;
};

// Runs the whole program on string streams, so a test sees exactly what a shell would. With the
// default input, standard input is at its end from the first read.
Ran dispctl(const std::vector<std::string> &args, const std::string &input = "")
{
    std::istringstream in(input);
    std::ostringstream out, err;
    // The function shares its name with the namespace. A name before :: is looked up among
    // namespaces and types only, so this still finds dispctl::run and does not recurse.
    const int rc = dispctl::run(args, {in, out, err});
    return {rc, out.str(), err.str()};
}

// Splits at newlines. The one that ends the text adds no empty element: "a\nb\n" gives two lines
// and "" gives none, so a size of 1 means exactly one line was printed.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        v.push_back(line);
    return v;
}

// Files a test made, removed when it ends.
std::vector<std::string> &temp_files()
{
    // A static inside the function, so that temp_path can record names from anywhere in a test
    // body while the fixture's TearDown deletes and clears them.
    static std::vector<std::string> files;
    return files;
}

// Names a file without creating it, and records it for removal whether or not it ever comes to
// exist. One name gives one path for the life of the process, so calling it twice with
// "no-such-batch" yields the same text. The process id keeps tests run in parallel apart.
std::string temp_path(std::string_view name)
{
    std::string path = ::testing::TempDir() + "dispctl_test_" + std::to_string(::getpid()) + "_" + std::string(name);
    temp_files().push_back(path);
    return path;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves this helper only: the
// calling test goes on with the failure recorded.
void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

// A file that cannot be opened reads as empty, so a missing --out file shows up as a mismatch of
// contents in the comparison that follows.
Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Blocks are compared as hex text so that a failure prints readable bytes. Each byte gives two
// digits, zero-padded: {0x0d, 0xf0} becomes "0df0". The buffer holds the two digits and the
// terminator.
std::string hex_string(const Bytes &bytes)
{
    std::string s;
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

// An output's name: the option's, with '_' for '-'.
std::string snake(std::string_view option)
{
    std::string name(option);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Test data in which a shifted or truncated copy shows. Bytes step by 7 modulo 256, so none
// repeats within 256, and i >> 8 moves each further block of 256 on by one. With seed 0x21 the
// bytes start 0x21, 0x28, 0x2f, and byte 256 is 0x22 instead of 0x21 again.
Bytes pattern(std::size_t n, uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 8));
    return b;
}

// Adds to the transport's fixture the two other pieces of shared state, the fake chunk device and
// the counters of the debug exports. Each test starts with them cleared and ends with its
// temporary files removed.
class DispctlTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        FakeChunkMem::instance().reset();
        debug_calls() = {};
    }
    void TearDown() override
    {
        // Checked before the reset below: a descriptor or chunk still held here was leaked by one
        // of the test's runs. This applies to every test of the fixture, also those that expect a
        // failed call.
        EXPECT_EQ(FakeChunkMem::instance().open_descriptors(), 0u);
        EXPECT_EQ(FakeChunkMem::instance().live_chunks(), 0u);
        FakeChunkMem::instance().reset();
        for (const std::string &path : temp_files())
            std::remove(path.c_str());
        temp_files().clear();
    }
};

// --- Every export from its subcommand ---

// What one argument is on the command line and what it must become.
struct Argument {
    std::string text;                 // as given ("" for blocks and VideoFca, which have options of their own)
    std::vector<std::string> options; // extra words: --hue 1, --in FILE, ...
    // Besides text and options, make_argument fills just the member that belongs to the
    // parameter's type, and expect_field compares that same one. Integers of 8, 16 and 32 bits
    // share this member.
    uint32_t number = 0;
    double real = 0;
    DispWindow window{};
    VideoFca fca{};
    Bytes bytes; // crop ratios, header image, block
};

// Values with distinct bytes, counting up; every other number in hex.
class Maker {
public:
    // Builds a number from the next width bytes, lowest first: the first take(4) gives 0x14131211,
    // a take(1) after it 0x15. Swapped arguments or swapped bytes therefore never look right by
    // chance. The width may be at most 4, as a shift by 32 is undefined, and the counter wraps
    // after 0xff.
    uint32_t take(std::size_t width)
    {
        uint32_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v |= uint32_t{next_++} << (8 * i);
        return v;
    }
    // The flag flips before it is used, so the first number comes out in hex and the second in
    // decimal: 0x11 as "0x11", then 0x12 as "18". Both spellings get exercised across the
    // parameters without a case for each.
    std::string text(uint32_t v)
    {
        char b[16];
        std::snprintf(b, sizeof b, (hex_ = !hex_) ? "0x%x" : "%u", static_cast<unsigned>(v));
        return b;
    }

private:
    uint8_t next_ = 0x11;
    bool hex_ = false;
};

// Makes one input in both forms, the words for the command line and the value the driver's message
// must carry. Each call draws on the Maker, so the values depend on the order of the calls. The
// index matters for doubles only, to keep two of them apart.
Argument make_argument(const Signature &s, const Param &p, Maker &m, std::size_t index)
{
    Argument a;
    switch (p.type) {
    case Type::U8:
    case Type::U16:
    case Type::U32:
        a.number = m.take(p.type == Type::U8 ? 1 : p.type == Type::U16 ? 2 : 4);
        // A counted-up word would ask for a chunk of hundreds of megabytes. 112 holds the 16-byte
        // header and 96 bytes more, enough for the 40 payload bytes sent and the 48 answered.
        if (p.c_name == "dChunkSize")
            a.number = 112;
        a.text = m.text(a.number);
        break;
    case Type::Double:
        // std::to_string prints six decimals, and 0.8125 is 13/16, so nothing is lost: index 1
        // gives "1.812500", which reads back as exactly 1.8125. A value such as 0.1 would make the
        // later exact comparison depend on rounding.
        a.real = 0.8125 + static_cast<double>(index); // exact in binary and in decimal
        a.text = std::to_string(a.real);
        break;
    case Type::Window:
        // The first coordinate is negative to show that the sign survives. A braced list is
        // evaluated from left to right, so the takes happen in member order. The last member goes
        // through m.text, so that a window is sometimes given a hex member among the decimal ones.
        a.window = {-static_cast<int32_t>(m.take(4)), static_cast<int32_t>(m.take(4)), static_cast<int32_t>(m.take(4)),
                    static_cast<int32_t>(m.take(4))};
        a.text = std::to_string(a.window.dStartX) + "," + std::to_string(a.window.dStartY) + "," +
                 std::to_string(a.window.dResW) + "," + m.text(static_cast<uint32_t>(a.window.dResH));
        break;
    case Type::Crop:
        for (int k = 0; k < 4; ++k)
            a.bytes.push_back(static_cast<uint8_t>(m.take(1)));
        // Four bytes form one comma-separated word. The order in which the m.text calls run is up
        // to the compiler, so which of them are hex may differ, but their values do not.
        a.text = m.text(a.bytes[0]) + "," + m.text(a.bytes[1]) + "," + m.text(a.bytes[2]) + "," + m.text(a.bytes[3]);
        break;
    case Type::Fca: {
        const uint32_t parts[6] = {m.take(2), m.take(2), m.take(2), m.take(1), m.take(1), m.take(2)};
        // The parts stand in the order of VideoFca's members with their widths of 2, 2, 2, 1, 1
        // and 2 bytes. The same order is relied on by kFcaFields below and by the parts array in
        // expect_field.
        a.fca = {uint16_t(parts[0]), uint16_t(parts[1]), uint16_t(parts[2]),
                 uint8_t(parts[3]),  uint8_t(parts[4]),  uint16_t(parts[5])};
        for (std::size_t k = 0; k < 6; ++k) {
            // Six named options instead of one value. The text stays empty, which tells the test
            // to add no word of its own for this parameter.
            a.options.push_back("--" + std::string(sig::kFcaFields[k]));
            a.options.push_back(m.text(parts[k]));
        }
        break;
    }
    case Type::Header: {
        uint32_t words[4] = {m.take(4), m.take(4), m.take(4), m.take(4)};
        // The word that holds the payload's length differs between the tools, so the signature
        // gives its index. It has to match the 40 bytes made for the block below, because a write
        // whose header and payload disagree is refused as a usage error.
        words[s.length_word] = 40; // the WRITE's payload, or what a READ asks for
        a.bytes = cat({le32(words[0]), le32(words[1]), le32(words[2]), le32(words[3])});
        a.text = m.text(words[0]) + "," + m.text(words[1]) + "," + m.text(words[2]) + "," + m.text(words[3]);
        break;
    }
    case Type::Block: {
        // The flip block is given short (it is padded), the records exactly.
        a.bytes = pattern(s.tool() ? 40 : p.block_size == 256 ? 4 : p.block_size, 0x21);
        // Blocks of 16 bytes go on the command line in hex and larger ones through a file, so both
        // ways of giving a block are covered by the run over all exports.
        if (p.block_size == 16) {
            a.options = {"--hex", hex_string(a.bytes)};
        } else {
            const std::string path = temp_path(std::string(s.command) + ".in");
            write_file(path, a.bytes);
            a.options = {"--in", path};
        }
        // Only now, after the 4 bytes have gone to the file: the resize adds 252 zeros to the
        // expected value alone. Done earlier, it would hand the program a full block and the
        // padding would go untested.
        if (p.block_size == 256)
            a.bytes.resize(256);
        break;
    }
    }
    return a;
}

// Holds pointers into the table behind sig::signatures() rather than copies, because EveryExport
// subtracts the table's start from its parameter to find the row.
const std::vector<const Signature *> &all_signatures()
{
    static const std::vector<const Signature *> all = [] {
        std::vector<const Signature *> v;
        for (const Signature &s : sig::signatures())
            v.push_back(&s);
        return v;
    }();
    return all;
}

// Finds which parameter a message field belongs to, and which part of it. Requests are looked up
// in fills, replies in reads. A window travels in one field and gives part 0, while the third of
// four crop fields gives part 2. No match gives nullopt, which the callers treat as a failure.
std::optional<std::pair<std::size_t, std::size_t>> source_of(const Signature &s, std::string_view field, bool reply)
{
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const auto names = reply ? s.params[i].reads : s.params[i].fills;
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == field)
                return std::pair{i, k};
    }
    return std::nullopt;
}

// Part k of an argument, as the field carrying it must hold it.
void expect_field(const Param &p, const Argument &a, std::size_t k, const Field &f, std::span<const uint8_t> msg)
{
    // Compares one field of the decoded message with the argument given for it. The part number k
    // matters for Crop and Fca only, whose values are spread over several fields.
    switch (p.type) {
    case Type::U8:
    case Type::U16:
    case Type::U32:
        EXPECT_EQ(catalogue::unsigned_value(f, msg), a.number);
        // The parameter's declared width must also be the field's, otherwise a small value could
        // pass although the range check on the command line allows too much or too little.
        EXPECT_EQ(f.width, p.type == Type::U8 ? 1 : p.type == Type::U16 ? 2 : 4);
        break;
    case Type::Double:
        EXPECT_EQ(catalogue::double_value(f, msg), a.real);
        break;
    case Type::Window: {
        const DispWindow w = catalogue::window_value(f, msg);
        EXPECT_EQ(w.dStartX, a.window.dStartX);
        EXPECT_EQ(w.dStartY, a.window.dStartY);
        EXPECT_EQ(w.dResW, a.window.dResW);
        EXPECT_EQ(w.dResH, a.window.dResH);
        break;
    }
    case Type::Crop:
        EXPECT_EQ(catalogue::unsigned_value(f, msg), a.bytes[k]);
        break;
    case Type::Fca: {
        const uint32_t parts[6] = {a.fca.hue,       a.fca.satsin,     a.fca.satcos,
                                   a.fca.bReserved, a.fca.saturation, a.fca.wReserved};
        EXPECT_EQ(catalogue::unsigned_value(f, msg), parts[k]);
        break;
    }
    case Type::Header:
    case Type::Block:
        // Header and block are compared over the field's own width, so the argument must hold at
        // least that many bytes. The short flip block meets this because make_argument has padded
        // its expected value to 256.
        EXPECT_EQ(hex_string(Bytes(msg.begin() + f.offset, msg.begin() + f.offset + f.width)),
                  hex_string(Bytes(a.bytes.begin(), a.bytes.begin() + f.width)));
        break;
    }
}

// The JSON the output must show for a reply field's bytes.
json expected_output(const Param &p, const Field &f, const Bytes &reply, std::size_t k, json &whole)
{
    // Works out from the raw reply bytes what the JSON output should hold. Crop and Fca outputs
    // arrive one field at a time, so each call adds its part to whole, and the caller compares
    // that once all the parts are in.
    const std::span<const uint8_t> r(reply);
    // The bytes passed in are those of this field alone, while the catalogue gives its place in
    // the whole message. A field at offset 8 must therefore be read at offset 0 here.
    const Field at0{f.name, 0, f.width, f.kind, f.show};
    switch (p.type) {
    case Type::U8:
    case Type::U16:
    case Type::U32:
        // Such an output reports only whether the driver's word is zero, so every other value must
        // come out as 1.
        if (p.convert == sig::Convert::NonZero)
            return catalogue::unsigned_value(at0, r) != 0 ? 1 : 0;
        return catalogue::unsigned_value(at0, r);
    case Type::Double:
        return catalogue::double_value(at0, r);
    case Type::Window: {
        const DispWindow w = catalogue::window_value(at0, r);
        return json::array({w.dStartX, w.dStartY, w.dResW, w.dResH});
    }
    case Type::Crop:
        whole[k] = reply[0];
        return whole;
    case Type::Fca:
        whole[std::string(sig::kFcaFields[k])] = catalogue::unsigned_value(at0, r);
        return whole;
    case Type::Header:
    case Type::Block:
        return hex_string(reply);
    }
    return nullptr;
}

using Reachability = DispctlTest;
// One test for each signature, on the same fixture as the hand-written tests, so the checks for
// leaked chunks and descriptors run after every export.
class EveryExport : public DispctlTest, public ::testing::WithParamInterface<const Signature *> {};

// Follows one export all the way: build its command line from the signature, prepare a driver's
// answer, run, decode the message that was sent and compare it with the arguments, then compare
// the JSON with the answer. A new export is covered by its table entry, without a test of its own.
TEST_P(EveryExport, ItsSubcommandCallsItWithTheArgumentsGivenAndShowsWhatItAnswers)
{
    const Signature &s = *GetParam();
    // The parameter points into the table itself, so the difference is its row. Odd rows are
    // called by their C name and even ones by their command.
    const std::size_t row = static_cast<std::size_t>(GetParam() - sig::signatures().data());
    // Every other command by its C name.
    std::vector<std::string> args = {std::string(row % 2 ? s.c_name : s.command), "--json"};
    std::vector<Argument> given(s.params.size());
    Maker maker;
    std::size_t input = 0;
    std::string out_path;
    for (std::size_t i = 0; i < s.params.size(); ++i)
        if (s.params[i].type == Type::Block && s.params[i].direction == Direction::Out) {
            // Where a block comes back it goes to a file, because its bytes are compared there and
            // not in the JSON.
            out_path = temp_path(std::string(s.command) + ".out");
            args.insert(args.end(), {"--out", out_path});
        }
    // Positional ones in the command line's order: keys first.
    for (const std::size_t i : sig::argument_order(s)) {
        // argument_order gives indexes into the C parameter list. The values are made in
        // command-line order but stored by C position, which is how source_of refers to them
        // later.
        const Param &p = s.params[i];
        given[i] = make_argument(s, p, maker, i);
        args.insert(args.end(), given[i].options.begin(), given[i].options.end());
        // Blocks and VideoFca have no text and are fully given by their options. They are left out
        // of the count, so the switching between position and name runs over the remaining inputs
        // alone.
        if (!given[i].text.empty()) {
            // Even inputs by position, odd ones by name.
            if (input++ % 2 == 0)
                args.push_back(given[i].text);
            else
                args.insert(args.end(), {"--" + std::string(p.option), given[i].text});
        }
    }

    // The driver's answer, distinct in every reply field (in range where
    // the export checks it, low byte zero where it hands out `word != 0`).
    const Command *command = s.catalogue_command();
    std::vector<Patch> reply;
    if (command != nullptr && !s.tool()) {
        // Replies count up from 0x81 and arguments from 0x11, so an output that merely echoes an
        // argument is unlikely to pass for the driver's answer.
        uint8_t next = 0x81;
        for (const Field &f : command->fields) {
            if (f.kind != Kind::Reply)
                continue;
            // Every reply field in the catalogue must be handed to some parameter. A field that no
            // signature reads fails here, before the program is run.
            const auto to = source_of(s, f.name, true);
            ASSERT_TRUE(to) << f.name;
            const Param &p = s.params[to->first];
            Bytes b = f.width > 16 ? pattern(f.width, 0x93) : Bytes(f.width);
            if (f.width <= 16)
                for (uint8_t &x : b)
                    x = next++;
            // Where the export checks the range, the reply is the highest value it accepts, so the
            // test also shows that the limit itself is still let through.
            if (p.highest != sig::kUnchecked) {
                b = zeros(f.width);
                b[0] = static_cast<uint8_t>(p.highest);
            }
            // The other bytes stay non-zero. A first field of four bytes, 81 82 83 84, becomes 00
            // 82 83 84, which is 0x84838200: an export that looked at the low byte alone would
            // answer 0 where 1 is expected.
            if (p.convert == sig::Convert::NonZero)
                b[0] = 0;
            if (s.message == "PQ_Entry")
                b[wire::kPqEntryReadCaseByte] = 0;
            reply.push_back({f.offset, b});
        }
    }
    // 48 stands in words 1 and 2 because one tool keeps the payload's length in word 1 and the
    // other in word 2. One answer then serves both, and the outer words show that the header came
    // back whole.
    const std::array<uint32_t, 4> tool_header = {0xa1a2a3a4u, 48, 48, 0xb1b2b3b4u};
    const Bytes tool_payload = pattern(48, 0x55);
    Bytes chunk_seen;
    transport().set_handler([&](uint32_t, void *msg, uint32_t length) -> int32_t {
        if (s.tool()) {
            // A tool's message carries no payload itself, so the fake device is asked which chunk
            // it refers to. Without one the handler answers -1, and the test then fails on the
            // exit status instead of following a null pointer.
            FakeChunkMem::Chunk *c = FakeChunkMem::instance().chunk_of_message(msg, length);
            if (c == nullptr)
                return -1;
            // Request and answer share the chunk, so what was sent must be copied before the
            // answer is written over it.
            chunk_seen.assign(c->data, c->data + c->size);
            std::memcpy(c->data, tool_header.data(), sizeof tool_header);
            std::memcpy(c->data + wire::kToolHeaderSize, tool_payload.data(), tool_payload.size());
            return 0;
        }
        for (const Patch &p : reply)
            std::memcpy(static_cast<uint8_t *>(msg) + p.offset, p.bytes.data(), p.bytes.size());
        return 0;
    });

    const Ran ran = dispctl(args);
    ASSERT_EQ(ran.rc, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    const json answer = json::parse(ran.out);
    EXPECT_EQ(answer["command"], std::string(s.command));
    EXPECT_EQ(answer["function"], std::string(s.c_name));
    // The JSON tells an export without a result (null) from one that succeeded (0).
    EXPECT_EQ(answer["result"], s.has_result ? json(0) : json(nullptr));

    // No catalogue command means the library answers by itself. Nothing may reach the transport,
    // and the answer is a constant in the export's first parameter: 0 for the version, 1
    // otherwise.
    if (command == nullptr) {
        EXPECT_TRUE(calls().empty());
        const Param &p = s.params[0];
        EXPECT_EQ(answer["outputs"][snake(p.option)], s.c_name == "MID_DISP_GetVersion" ? 0 : 1);
        return;
    }
    ASSERT_EQ(calls().size(), 1u);
    const Message &sent = calls()[0];
    // The message is read back through the catalogue, which knows the layout independently of the
    // export's own code. Comparing the Command pointers then proves that the right message was
    // sent before any of its fields is looked at.
    const catalogue::Decoded d = catalogue::decode(sent.service, sent.bytes.data(), sent.bytes.size());
    ASSERT_EQ(d.command, command) << catalogue::describe(d.problem);

    // The arguments as given, field by field.
    for (const Field &f : command->fields) {
        SCOPED_TRACE(std::string("field ") + std::string(f.name));
        // Keys and values are what the caller supplies. Reply fields are checked further down,
        // against the JSON.
        if (f.kind != Kind::Key && f.kind != Kind::Value)
            continue;
        // Some fields are filled in by the export with a constant and have no parameter. They must
        // hold that constant, and looking for their source below would fail.
        if (const auto fixed = std::find_if(s.fixed.begin(), s.fixed.end(), [&](auto &x) { return x.field == f.name; });
            fixed != s.fixed.end()) {
            EXPECT_EQ(catalogue::unsigned_value(f, d.bytes), fixed->value);
            continue;
        }
        if (s.tool())
            continue; // the chunk's word: the library's, not an argument
        const auto from = source_of(s, f.name, false);
        ASSERT_TRUE(from);
        expect_field(s.params[from->first], given[from->first], from->second, f, d.bytes);
    }

    // The answer, output by output.
    const json &outputs = answer["outputs"];
    if (s.tool()) {
        for (std::size_t i = 0; i < s.params.size(); ++i) {
            const Param &p = s.params[i];
            if (p.type == Type::Header) {
                ASSERT_GE(chunk_seen.size(), wire::kToolHeaderSize);
                // The header must arrive word for word. For a READ this relies on the Maker's last
                // word not being zero, because a zero there is replaced by dispctl, as
                // AToolReadSetsTheReadBackWordWhenTheCallerLeftItZero shows.
                EXPECT_EQ(hex_string(Bytes(chunk_seen.begin(), chunk_seen.begin() + 16)), hex_string(given[i].bytes));
                if (p.output()) {
                    EXPECT_EQ(outputs["header"], json(tool_header));
                }
            } else if (p.type == Type::Block && p.input()) {
                EXPECT_EQ(hex_string(Bytes(chunk_seen.begin() + 16, chunk_seen.begin() + 16 + 40)),
                          hex_string(given[i].bytes));
            } else if (p.type == Type::Block) {
                // The file holds the 48 bytes of payload and nothing of the 16-byte header, which
                // is reported in the JSON instead.
                EXPECT_EQ(hex_string(read_file(out_path)), hex_string(tool_payload)) << "the payload in --out";
            }
        }
        return;
    }
    // One slot for each parameter, by its C position, so a signature with more than eight
    // parameters needs a longer array. The slots start as objects for VideoFca's named members.
    // Crop slots are turned into arrays below, since the JSON library throws when an object is
    // indexed by number.
    json whole[8];
    for (std::size_t i = 0; i < 8; ++i)
        whole[i] = json::object();
    for (std::size_t i = 0; i < s.params.size(); ++i)
        if (s.params[i].type == Type::Crop)
            whole[i] = json::array({0, 0, 0, 0});
    for (const Patch &patch : reply) {
        // A patch keeps only its offset, which is enough to find its field again among the
        // command's replies. That the field has a parameter was asserted when the patch was made,
        // so source_of is dereferenced without a check.
        const auto f = std::find_if(command->fields.begin(), command->fields.end(),
                                    [&](const Field &x) { return x.kind == Kind::Reply && x.offset == patch.offset; });
        const auto to = *source_of(s, f->name, true);
        const Param &p = s.params[to.first];
        const json want = expected_output(p, *f, patch.bytes, to.second, whole[to.first]);
        // A value in a single field can be compared at once. The dumped text is compared because
        // the JSON library counts 1 and 1.0 as equal, and the program's output should differ
        // between them.
        if (p.type != Type::Crop && p.type != Type::Fca) {
            EXPECT_EQ(outputs[snake(p.option)].dump(), want.dump()) << "output " << p.c_name;
        }
    }
    // Crop and VideoFca outputs are complete only after the loop over all patches, so they are
    // compared here, once each.
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param &p = s.params[i];
        if (p.output() && (p.type == Type::Crop || p.type == Type::Fca)) {
            EXPECT_EQ(outputs[snake(p.option)].dump(), whole[i].dump());
        }
    }
    if (s.message == "SDBG_CMD") {
        const bool write = s.c_name == "MID_DISP_SDBG_CMD_WRITE";
        EXPECT_EQ(debug_calls().read, write ? 0 : 1);
        EXPECT_EQ(debug_calls().write, write ? 1 : 0);
    }
}

// GoogleTest accepts letters, digits and underscores in a test's name. The C name qualifies, while
// the command, with its dashes, would not.
std::string test_name(const ::testing::TestParamInfo<const Signature *> &param)
{
    return std::string(param.param->c_name);
}

INSTANTIATE_TEST_SUITE_P(Exports, EveryExport, ::testing::ValuesIn(all_signatures()), test_name);

TEST_F(Reachability, ListShowsEveryCommandOnceWithItsFunctionAndFamily)
{
    const Ran ran = dispctl({"list"});
    ASSERT_EQ(ran.rc, 0);
    const std::vector<std::string> got = lines(ran.out);
    ASSERT_EQ(got.size(), sig::signatures().size());
    std::size_t i = 0;
    for (const Signature &s : sig::signatures()) {
        std::istringstream words(got[i++]);
        std::string command, function, family, extra;
        words >> command >> function >> family;
        EXPECT_EQ(command, s.command);
        EXPECT_EQ(function, s.c_name);
        EXPECT_EQ(family, sig::family_name(s.family));
        EXPECT_FALSE(words >> extra);
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(Reachability, HelpNamesEveryParameterWithItsWidthAndMeaning)
{
    for (const Signature &s : sig::signatures()) {
        SCOPED_TRACE(std::string(s.command));
        const Ran by_flag = dispctl({std::string(s.command), "--help"});
        const Ran by_help = dispctl({"help", std::string(s.c_name)});
        ASSERT_EQ(by_flag.rc, 0);
        ASSERT_EQ(by_help.rc, 0);
        // The command's --help and help with the C name must print the same text, so the lines are
        // searched in one of them only.
        EXPECT_EQ(by_flag.out, by_help.out);
        EXPECT_EQ(by_flag.err, "");
        for (const Param &p : s.params) {
            // The name to look for depends on how the parameter appears: an input block as "--in
            // FILE", an output block as "=HEX", VideoFca by its first member, other outputs with
            // underscores, and plain inputs by their option.
            std::string name = p.type == Type::Block ? (p.input() ? "--in FILE" : "=HEX") : std::string(p.option);
            if (p.type == Type::Fca)
                name = "hue";
            else if (p.output() && p.type != Type::Block)
                std::replace(name.begin(), name.end(), '-', '_');
            const std::string meaning(p.meaning);
            bool found = false;
            // Name, meaning and type must stand together on one line. Finding them scattered over
            // the text would not show that they describe the same parameter.
            for (const std::string &l : lines(by_flag.out))
                found = found || (l.find(name) != std::string::npos && l.find(meaning) != std::string::npos &&
                                  (p.type == Type::Fca || p.type == Type::Block ||
                                   l.find(std::string(sig::type_name(p.type))) != std::string::npos));
            EXPECT_TRUE(found) << "no line names " << p.c_name << " with its width and meaning:\n" << by_flag.out;
        }
    }
    const Ran general = dispctl({"--help"});
    EXPECT_EQ(general.rc, 0);
    EXPECT_NE(general.out.find("usage: dispctl"), std::string::npos);
    EXPECT_EQ(dispctl({"help"}).out, general.out);
}

// --- Usage errors: exit 2, one message on standard error, nothing called ---

TEST_F(DispctlTest, UsageErrorsExit2WithTheirMessageAndCallNothing)
{
    // An empty but readable batch file, so that the case mixing -f with a command is refused for
    // the mixing and not for a file that cannot be opened.
    const std::string batch = temp_path("usage.batch");
    write_file(batch, {});
    // Each case breaks one rule, mostly by the smallest step: 300 for 8 bits, 65536 for 16,
    // 2147483648 for a signed 32, and 514 hex digits for 257 bytes where 256 fit. The message is
    // matched as a prefix, so a limit or a system error text may follow it.
    const struct {
        std::vector<std::string> args;
        std::string message; // what follows "dispctl: "
    } cases[] = {
        {{"set-bg-color", "300", "0", "0"}, "set-bg-color: --comp0: 300 does not fit in 8 bits (at most 255)"},
        {{"set-bg-color", "1", "2"}, "set-bg-color: missing COMP2"},
        {{"set-bg-color", "1", "2", "3", "4"}, "set-bg-color: too many arguments, from '4' on"},
        {{"set-bg-color", "--comp1", "2", "1", "0x100"}, "set-bg-color: --comp2: 0x100 does not fit in 8 bits"},
        {{"set-sys-mode", "0x100000000"}, "set-sys-mode: --value: 0x100000000 does not fit in 32 bits"},
        {{"set-sys-mode", "-1"}, "set-sys-mode: --value: '-1' is not a number"},
        {{"set-sys-mode", "1O"}, "set-sys-mode: --value: '1O' is not a number"},
        {{"enable-osd-scaling", "1", "2", "3", "4", "65536", "6"},
         "enable-osd-scaling: --w: 65536 does not fit in 16 bits"},
        {{"set-src-win", "3", "0,0,1920"}, "set-src-win: --win: '0,0,1920' is not a window x,y,w,h"},
        {{"set-src-win", "3", "0,0,1920,2147483648"}, "set-src-win: --win h: 2147483648 does not fit in a signed"},
        {{"set-saturation", "0", "half"}, "set-saturation: --saturation: 'half' is not a number"},
        {{"set-ext-scan-info", "1", "2", "1,2,3,256"}, "set-ext-scan-info: --crop value 3: 256 does not fit"},
        {{"set-video-fca", "1", "--saturation", "256"}, "set-video-fca: --saturation: 256 does not fit in 8 bits"},
        {{"pq-entry", "--hex", "0011"}, "pq-entry: the record is 832 bytes, not 2"},
        {{"sdbg-cmd-read", "--hex", "001"}, "sdbg-cmd-read: --hex: odd number of hex digits"},
        {{"sdbg-cmd-read", "--hex", "zz112233445566778899aabbccddeeff"},
         "sdbg-cmd-read: --hex: 'zz' is not a hex byte"},
        {{"sdbg-cmd-read"}, "sdbg-cmd-read: give the block with --in FILE or --hex HEX"},
        {{"direct-flip-buffer-ex", "1", "2", "3", "--hex", std::string(514, '0')},
         "direct-flip-buffer-ex: the block holds at most 256 bytes, not 257"},
        {{"pq-tool-write", "0,16,0,0", "--hex", "00"},
         "pq-tool-write: the header's word 1 gives 16 payload bytes, the payload holds 1"},
        {{"panel-tool-write", "--chunk-size", "64", "--in", temp_path("no-such-file")},
         "panel-tool-write: --in: cannot read"},
        {{"panel-tool-read", "0,0,0,0", "0xffffffff"}, "panel-tool-read: a chunk of more than"},
        {{"panel-tool-read", "0,0,0,0"}, "panel-tool-read: missing CHUNK-SIZE"},
        // CLI11's own complaints, in dispctl's words, with a suggestion where one is near.
        {{"set-src-win", "3", "0,0,1,1", "--in", "x"}, "set-src-win: no option '--in'"},
        {{"get-sys-mode", "--bogus"}, "get-sys-mode: no option '--bogus'"},
        {{"set-hue", "--hu", "3"}, "set-hue: no option '--hu'; did you mean '--hue'?"},
        {{"set-hue", "--disp"}, "set-hue: --disp needs a value"},
        {{"sdbg-cmd-read", "--in", "a", "--hex", "00"}, "sdbg-cmd-read: give --in or --hex, not both"},
        {{"set-hu", "0", "5"}, "no command 'set-hu'; did you mean 'set-hue'?"},
        {{"bogus-command"}, "no command 'bogus-command' (dispctl list shows them all)"},
        {{"--format", "oct", "get-sys-mode"}, "--format: 'oct' is neither dec nor hex"},
        {{"dump", "--disp", "0,x"}, "dump: dump --disp: 'x' is not a number"},
        {{"help", "bogus-command"}, "help: no command 'bogus-command'"},
        {{}, "no command given (dispctl --help shows the usage)"},
        {{"-f", batch, "set-sys-mode", "1"}, "-f FILE takes its commands from FILE, not from the command line"},
        {{"--keep-going", "set-sys-mode", "1"}, "--keep-going goes with -f FILE"},
        {{"-f", temp_path("no-such-batch")}, "-f " + temp_path("no-such-batch") + ": cannot read it: "},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a.substr(0, 40) + " ";
        // Words are cut to 40 characters for the trace, otherwise the 514 digits of the long block
        // would fill it.
        SCOPED_TRACE("dispctl " + shown);
        const Ran ran = dispctl(c.args);
        EXPECT_EQ(ran.rc, 2);
        EXPECT_EQ(ran.out, "");
        // rfind with position 0 looks at the start only, so this asks whether the text begins with
        // the message, without searching the rest.
        EXPECT_EQ(ran.err.rfind("dispctl: " + c.message, 0), 0u) << ran.err;
        EXPECT_EQ(lines(ran.err).size(), 1u) << ran.err;
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(FakeChunkMem::instance().events().empty()) << "a usage error reached the chunk device";
}

// --- Numbers: one strict spelling each ---

// The first (up to eight) bytes of a field of a command's record, as the
// catalogue places it: a window's x is its low 32 bits.
uint64_t field_of(const Bytes &record, std::string_view command, std::string_view field)
{
    const Command *c = catalogue::find(command);
    const Field *f = c != nullptr ? c->field(field) : nullptr;
    // A command, field or record that does not fit gives all ones instead of reading beyond the
    // message.
    if (f == nullptr || f->offset + f->width > record.size())
        return ~uint64_t{0};
    Field first = *f;
    // Wider fields are cut to 8 bytes, the most that fits the result. For a 16-byte window that
    // leaves x and y, and the mask in the table of places then keeps x.
    first.width = std::min<uint16_t>(first.width, 8);
    return catalogue::unsigned_value(first, record);
}

TEST_F(DispctlTest, NumbersAreTakenInOneSpellingOnlyAndAnythingElseIsAUsageErrorNamingTheArgument)
{
    // Each spelling in the place of one argument; `value` is what the
    // record's field must then hold (its bit pattern), or nullopt for a
    // spelling that is refused.
    const struct {
        std::string_view kind;
        std::vector<std::string> before, after;
        std::string_view command, field, what;
        uint64_t mask;
    } places[] = {
        {"u32", {"set-sys-mode"}, {}, "SetSysMode", "value", "--value", 0xffffffff},
        {"i32", {"set-src-win", "3"}, {}, "SetSrcWin", "win", "--win x", 0xffffffff},
        {"double", {"set-saturation", "0"}, {}, "SetSaturation", "saturation", "--saturation", ~uint64_t{0}},
    };
    // Hex is read as a bit pattern and decimal as a value: for the signed kind 0x80000000 is
    // accepted, while 2147483648 is refused. The expected doubles are their IEEE 754 bits, such as
    // 0x4039000000000000 for 25, so that the comparison is exact and covers the sign.
    const struct {
        std::string_view kind;
        std::string text;
        std::optional<uint64_t> value;
    } cases[] = {
        {"u32", "0", 0},
        {"u32", "7", 7},
        {"u32", "10", 10},
        {"u32", "4294967295", 0xffffffff},
        {"u32", "0x0", 0},
        {"u32", "0x1f", 0x1f},
        {"u32", "0xFF", 0xff},
        {"u32", "0x00000010", 0x10},
        {"u32", "08", std::nullopt},  // not octal, and not silently decimal
        {"u32", "010", std::nullopt}, // the same
        {"u32", "00", std::nullopt},
        {"u32", "0X1", std::nullopt}, // a small x only
        {"u32", "0x", std::nullopt},
        {"u32", "x1", std::nullopt},
        {"u32", "0x-1", std::nullopt},
        {"u32", "0x+1", std::nullopt},
        {"u32", "0x1g", std::nullopt},
        {"u32", "+1", std::nullopt},
        {"u32", "-1", std::nullopt},
        {"u32", "-0", std::nullopt},
        {"u32", " 1", std::nullopt},
        {"u32", "1 ", std::nullopt},
        {"u32", "1O", std::nullopt},
        {"u32", "1e3", std::nullopt},
        {"u32", "1.0", std::nullopt},
        {"u32", "nan", std::nullopt},
        {"u32", "", std::nullopt},
        {"u32", "4294967296", std::nullopt},
        {"u32", "0x100000000", std::nullopt},
        {"u32", "99999999999999999999999", std::nullopt},
        {"i32", "-16", 0xfffffff0},
        {"i32", "0", 0},
        {"i32", "-0", 0},
        {"i32", "2147483647", 0x7fffffff},
        {"i32", "-2147483648", 0x80000000},
        {"i32", "0xffffffff", 0xffffffff},
        {"i32", "0x80000000", 0x80000000},
        {"i32", "2147483648", std::nullopt},
        {"i32", "-2147483649", std::nullopt},
        {"i32", "08", std::nullopt},
        {"i32", "-08", std::nullopt},
        {"i32", "-0x1", std::nullopt},
        {"i32", "0X1", std::nullopt},
        {"i32", "+5", std::nullopt},
        {"i32", "--1", std::nullopt},
        {"i32", "1-", std::nullopt},
        {"i32", "-", std::nullopt},
        {"double", "0.75", 0x3fe8000000000000},
        {"double", "-0.5", 0xbfe0000000000000},
        {"double", "1", 0x3ff0000000000000},
        {"double", "0", 0},
        {"double", "1e-3", 0x3f50624dd2f1a9fc},
        {"double", "2.5E1", 0x4039000000000000},
        {"double", "nan", std::nullopt}, // the saturation is finite
        {"double", "NaN", std::nullopt},
        {"double", "-nan", std::nullopt},
        {"double", "inf", std::nullopt},
        {"double", "-inf", std::nullopt},
        {"double", "infinity", std::nullopt},
        {"double", "1e999", std::nullopt},
        {"double", "0x1p3", std::nullopt},
        {"double", "00.5", std::nullopt},
        {"double", "+1", std::nullopt},
        {"double", "1.5x", std::nullopt},
        {"double", "1,5", std::nullopt},
        {"double", " 1", std::nullopt},
        {"double", "", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto *place =
            std::find_if(std::begin(places), std::end(places), [&](const auto &p) { return p.kind == c.kind; });
        ASSERT_NE(place, std::end(places));
        std::vector<std::string> args = place->before;
        // By name after '=', so that a spelling with a '-' in front is a
        // value (an empty one by position: CLI11 wants a value after '=');
        // a window's x is the first of four.
        const std::string option(place->what.substr(0, place->what.find(' ')));
        // For the signed kind the text is completed to a whole window: "-16" becomes "-16,0,1,1"
        // and is passed as "--win=-16,0,1,1". The option is the part of what before the space,
        // while error messages are expected to name "--win x" in full.
        const std::string text = c.kind == "i32" ? c.text + ",0,1,1" : c.text;
        args.push_back(text.empty() ? text : option + "=" + text);
        args.insert(args.end(), place->after.begin(), place->after.end());
        SCOPED_TRACE(std::string(c.kind) + " '" + c.text + "'");
        transport().reset();
        const Ran ran = dispctl(args);
        if (c.value) {
            EXPECT_EQ(ran.rc, 0) << ran.err;
            ASSERT_EQ(calls().size(), 1u);
            EXPECT_EQ(field_of(calls()[0].bytes, place->command, place->field) & place->mask, *c.value);
        } else {
            EXPECT_EQ(ran.rc, 2);
            EXPECT_EQ(ran.out, "");
            // The message must name the command and the argument, down to the member of the
            // window. The reason after the last colon is left open, since it differs from spelling
            // to spelling.
            EXPECT_EQ(ran.err.rfind("dispctl: " + args[0] + ": " + std::string(place->what) + ": ", 0), 0u) << ran.err;
            EXPECT_EQ(lines(ran.err).size(), 1u) << ran.err;
            EXPECT_TRUE(calls().empty());
        }
    }
    // The same rule wherever a number is taken: lists, VideoFca members.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"set-bg-color", "08", "0", "0"},
             {"set-ext-scan-info", "1", "2", "1,2,03,4"},
             {"set-video-fca", "1", "--hue", "0X12"},
             {"pq-tool-read", "0,0,0,00", "--out", "-"},
         }) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        EXPECT_EQ(dispctl(args).rc, 2);
    }
    // The transport was last reset before the final case of the table above. That case is refused
    // and sends nothing, so the count is still zero here. If an accepted spelling were put last,
    // its call would be counted too.
    EXPECT_TRUE(calls().empty());
}

// --- Results and outputs ---

TEST_F(DispctlTest, AFailedCallExits1AndSaysWhichFunctionFailed)
{
    // In-process the fake is the transport, with nothing in front of it to
    // see the driver's result: the library's answer is all there is.
    transport().answer(-1);
    Ran ran = dispctl({"get-sys-mode"});
    EXPECT_EQ(ran.rc, 1);
    EXPECT_EQ(ran.out, "");
    // The driver's -1 appears as 1 because the library turns it into its own result. The driver's
    // number is known only when note_driver_result has been called, as in the next test.
    EXPECT_EQ(ran.err, "dispctl: MID_DISP_GetSysMode: answered 1\n");

    transport().answer(1);
    ran = dispctl({"MID_DISP_GetSysMode", "--json"});
    EXPECT_EQ(ran.rc, 1);
    const json answer = json::parse(ran.out);
    // The whole object is compared, which also shows that a failed call has an "error" member and
    // no "outputs".
    EXPECT_EQ(answer, json::parse(R"({"command":"get-sys-mode","function":"MID_DISP_GetSysMode","result":1,
                                      "error":"answered 1"})"));
}

// The program's IPC_FunctionCall reports each result (as the fake does
// here): a failure names the driver's own, by the service's rule -- a tool
// transfer fails on a negative result only.
TEST_F(DispctlTest, AFailureNamesTheDriversResult)
{
    const struct {
        std::vector<std::string> args;
        int32_t result;
        std::string err;
    } cases[] = {
        {{"set-hue", "0", "5"}, -5, "dispctl: MID_DISP_SetHue: the driver answered -5 (EIO: input/output error)\n"},
        {{"get-sys-mode"}, 1, "dispctl: MID_DISP_GetSysMode: the driver answered 1\n"},
        {{"set-sys-mode", "1"}, -77, "dispctl: MID_DISP_SetSysMode: the driver answered -77\n"},
        {{"pq-tool-read", "0,0,0,1", "--out", "-"},
         -22,
         "dispctl: MID_DISP_PQ_Tool_READ: the driver answered -22 (EINVAL: a malformed message: unknown service or "
         "code, or a wrong length)\n"},
        // A selector of nothing the driver has: the selectors given, as the trace shows them.
        {{"set-disp-win", "0", "0x1", "0,0,1280,720"},
         -19,
         "dispctl: MID_DISP_SetDispWin: the driver answered -19 (ENODEV: the selector addresses nothing this TV "
         "has): mask=0x0 disp=0x1\n"},
        {{"get-hue", "7", "--format", "dec"},
         -19,
         "dispctl: MID_DISP_GetHue: the driver answered -19 (ENODEV: the selector addresses nothing this TV has): "
         "disp=7\n"},
        {{"get-sys-mode"},
         -107,
         "dispctl: MID_DISP_GetSysMode: the driver answered -107 (ENOTCONN, from the IPC stand-in: no simulator "
         "reachable)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        transport().reset();
        transport().set_handler([&](uint32_t service, void *, uint32_t) {
            dispctl::note_driver_result(service, c.result);
            return c.result;
        });
        const Ran ran = dispctl(c.args);
        EXPECT_EQ(ran.rc, 1);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_EQ(calls().size(), 1u) << "the tool transfer reached the driver once";
}

TEST_F(DispctlTest, OutputsAreNameValueLinesInParameterOrder)
{
    // Each reply is a set of little-endian patches laid over the message. In the aspect case 70000
    // is 0x11170, and the bytes 7 and 255 come out as 0x7 and 0xff. In the sdbg case 0xcafef00d
    // replaces the first four bytes by 0d f0 fe ca, and the rest of the record stays as sent.
    const struct {
        std::vector<std::string> args;
        std::vector<Patch> reply;
        std::string out;
    } cases[] = {
        // Named and shown as the trace shows the field: hex where it shows hex.
        {{"get-sys-mode"}, {{4, le32(2)}}, "value=0x2\n"},
        {{"get-hue", "0"}, {{4, le32(51)}}, "hue=0x33\n"},
        {{"--format", "dec", "get-hue", "0"}, {{4, le32(51)}}, "hue=51\n"},
        {{"get-codec-size", "0"}, {{8, cat({le32(1920), le32(1080)})}}, "size0=1920\nsize1=1080\n"},
        {{"get-codec-size", "--format", "hex", "0"},
         {{8, cat({le32(1920), le32(1080)})}},
         "size0=0x780\nsize1=0x438\n"},
        {{"get-disp-output-ratio", "1", "0"}, {{8, le32(uint32_t(-2))}}, "mode=-2\n"},
        {{"get-src-win", "3"}, {{4, cat({le32(uint32_t(-16)), le32(8), le32(720), le32(480)})}}, "win=-16,8,720,480\n"},
        {{"get-dmix-plane"}, {{4, cat({le32(0x100), le32(1), le32(2), le32(3), le32(4)})}}, "fmt=0x100\nwin=1,2,3,4\n"},
        {{"get-disp-aspect"}, {{4, le32(70000)}, {8, {7, 255}}}, "exp_mode=0x7\nratio=0xff\nratio_ext=0x11170\n"},
        {{"get-ext-scan-info", "1"}, {{8, {1, 2, 3, 255}}}, "crop=0x1,0x2,0x3,0xff\n"},
        {{"get-saturation", "0"}, {{8, le64(0x3fe0000000000000)}}, "saturation=0.5\n"},
        {{"get-video-fca", "2"},
         {{8, cat({le16(300), le16(0x1234), le16(0xfedc), {9, 200}, le16(0xbeef)})}},
         "hue=300\nsatsin=0x1234\nsatcos=0xfedc\nreserved0=0x9\nsaturation=200\nreserved1=0xbeef\n"},
        {{"get-vpp2-background-layer"}, {{4, le32(0x100)}}, "enable=0x1\n"},
        {{"get-disp-span-mode", "0"}, {{8, le32(3)}}, "mode=3\n"},
        // Out of range: the export leaves the output alone, and dispctl says so.
        {{"get-disp-span-mode", "0"}, {{8, le32(4)}}, "mode=unknown\n"},
        {{"get-dtg-format"}, {{4, cat({le32(7), le32(2)})}}, "format=unknown\nrate_type=2\n"},
        {{"sdbg-cmd-write", "--hex", "00112233445566778899aabbccddeeff"},
         {{0, le32(0xcafef00d)}},
         "record=0df0feca445566778899aabbccddeeff\n"},
        {{"set-sys-mode", "2"}, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        transport().reset();
        transport().answer(0, c.reply);
        const Ran ran = dispctl(c.args);
        EXPECT_EQ(ran.rc, 0) << ran.err;
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, "");
    }
    transport().reset();
    transport().answer(0, {{8, le32(4)}});
    const Ran ran = dispctl({"get-disp-span-mode", "0", "--json"});
    // What the text output calls "unknown" is null in JSON, so a reader never has to tell a word
    // from a number.
    EXPECT_EQ(json::parse(ran.out)["outputs"], json::parse(R"({"mode":null})"));
}

TEST_F(DispctlTest, GetVersionHasNoResultAndExits0)
{
    const Ran ran = dispctl({"get-version", "--json"});
    EXPECT_EQ(ran.rc, 0);
    EXPECT_EQ(json::parse(ran.out),
              json::parse(R"({"command":"get-version","function":"MID_DISP_GetVersion","result":null,
                             "outputs":{"version":0}})"));
}

// A READ's buffer is the chunk's room: a tool that reports more is refused
// by the library, and the buffer is never written beyond it.
TEST_F(DispctlTest, AReadTakesWhatTheToolReportsUpToTheChunk)
{
    uint32_t reported = 0;
    transport().set_handler([&](uint32_t, void *msg, uint32_t length) -> int32_t {
        FakeChunkMem::Chunk *c = FakeChunkMem::instance().chunk_of_message(msg, length);
        const uint32_t header[4] = {1, 2, reported, 4};
        std::memcpy(c->data, header, sizeof header);
        std::memset(c->data + 16, 0xab, c->size - 16);
        return 1; // a positive result is success on a tool's service
    });
    reported = 16;
    Ran ran = dispctl({"panel-tool-read", "9,9,9,9", "32"});
    EXPECT_EQ(ran.rc, 0) << ran.err;
    std::string data;
    for (int i = 0; i < 16; ++i)
        data += "ab";
    EXPECT_EQ(ran.out, "header=0x1,0x2,0x10,0x4\npayload=" + data + "\n"); // as the trace shows a header
    reported = 16;
    EXPECT_EQ(dispctl({"--format", "dec", "panel-tool-read", "9,9,9,9", "32"}).out,
              "header=1,2,16,4\npayload=" + data + "\n");
    reported = 17;
    ran = dispctl({"panel-tool-read", "9,9,9,9", "--chunk-size", "32"});
    EXPECT_EQ(ran.rc, 1);
    EXPECT_EQ(ran.out, "");
}

TEST_F(DispctlTest, BlocksComeFromFilesOrStandardInputAndGoToFilesOrStandardOutput)
{
    Bytes tool_payload = pattern(100, 3);
    transport().set_handler([&](uint32_t, void *msg, uint32_t length) -> int32_t {
        FakeChunkMem::Chunk *c = FakeChunkMem::instance().chunk_of_message(msg, length);
        // This tool has its length in word 1. The panel tool in the test above reports it in word
        // 2.
        const uint32_t header[4] = {0, 100, 0, 0};
        std::memcpy(c->data, header, sizeof header);
        std::memcpy(c->data + 16, tool_payload.data(), tool_payload.size());
        return 0;
    });
    // A WRITE from standard input; its header defaults to the payload's length.
    const Bytes payload = pattern(70, 9);
    Ran ran = dispctl({"pq-tool-write", "--in", "-"}, std::string(payload.begin(), payload.end()));
    EXPECT_EQ(ran.rc, 0) << ran.err;
    ASSERT_FALSE(FakeChunkMem::instance().chunks().empty());
    // A READ to standard output: the payload alone.
    ran = dispctl({"pq-tool-read", "0,0,0,0", "--out", "-"});
    EXPECT_EQ(ran.rc, 0) << ran.err;
    // The output is the raw payload and nothing else: no "payload=" name, no hex and no newline,
    // so that it can be piped into a file.
    EXPECT_EQ(ran.out, std::string(tool_payload.begin(), tool_payload.end()));
    // The payload and the JSON would both need standard output, so the combination is a usage
    // error, with exit status 2.
    EXPECT_EQ(dispctl({"pq-tool-read", "0,0,0,0", "--out", "-", "--json"}).rc, 2);
}

// --out is a file of ours, written whole after the call: a full device
// fails the exit (its write is checked before the status is chosen) and is
// still the device; a link or a directory is refused before the call; a
// failed call leaves the file as it was; our own file is replaced, 0600.
TEST_F(DispctlTest, OutIsWrittenWholeAndAFullDiskIsAFailure)
{
    std::string dir = ::testing::TempDir() + "dispctl_out_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const Bytes payload = pattern(100, 3);
    transport().set_handler([&](uint32_t, void *msg, uint32_t length) -> int32_t {
        FakeChunkMem::Chunk *c = FakeChunkMem::instance().chunk_of_message(msg, length);
        const uint32_t header[4] = {0, 100, 0, 0};
        std::memcpy(c->data, header, sizeof header);
        std::memcpy(c->data + 16, payload.data(), payload.size());
        return 0;
    });
    const std::string mine = dir + "/mine", link = dir + "/link", full = dir + "/full";
    std::ofstream(mine) << "old";
    ASSERT_EQ(::chmod(mine.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);

    Ran ran = dispctl({"pq-tool-read", "0,0,0,0", "--out", link});
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: pq-tool-read: --out: cannot write " + link +
                           ": is a symbolic link: not followed, give the file it names\n");
    ran = dispctl({"pq-tool-read", "0,0,0,0", "--out", dir});
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: pq-tool-read: --out: cannot write " + dir + ": is a directory\n");
    EXPECT_TRUE(calls().empty()) << "called before the refusal";

    transport().reset();
    transport().answer(-1);
    EXPECT_EQ(dispctl({"pq-tool-read", "0,0,0,0", "--out", mine}).rc, 1);
    EXPECT_EQ(hex_string(read_file(mine)), hex_string(Bytes{'o', 'l', 'd'})) << "a failed call wrote it";
    transport().reset();
    transport().set_handler([&](uint32_t, void *msg, uint32_t length) -> int32_t {
        FakeChunkMem::Chunk *c = FakeChunkMem::instance().chunk_of_message(msg, length);
        const uint32_t header[4] = {0, 100, 0, 0};
        std::memcpy(c->data, header, sizeof header);
        std::memcpy(c->data + 16, payload.data(), payload.size());
        return 0;
    });
    ran = dispctl({"pq-tool-read", "0,0,0,0", "--out", mine});
    EXPECT_EQ(ran.rc, 0) << ran.err;
    EXPECT_EQ(hex_string(read_file(mine)), hex_string(payload));
    struct stat st {};
    ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0) << std::strerror(errno);
        ran = dispctl({"pq-tool-read", "0,0,0,0", "--out", full});
        EXPECT_EQ(ran.rc, 2);
        EXPECT_EQ(ran.err, "dispctl: pq-tool-read: --out: cannot write " + full + ": write: No space left on device\n");
        ASSERT_EQ(::lstat(full.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(1, 7));
    }
    for (const std::string &p : {link, mine, full})
        std::remove(p.c_str());
    EXPECT_EQ(::rmdir(dir.c_str()), 0) << "a file was left beside";
}

TEST_F(DispctlTest, AWriteWithoutAHeaderSendsZerosAndThePayloadsLength)
{
    Bytes chunk;
    transport().set_handler([&](uint32_t, void *msg, uint32_t length) -> int32_t {
        const FakeChunkMem::Chunk *c = FakeChunkMem::instance().chunk_of_message(msg, length);
        // Copied while the call is under way, since the chunk belongs to the library and may be
        // gone once the run returns. The 16 header bytes and the 3 of the payload are all that is
        // compared.
        chunk.assign(c->data, c->data + 16 + 3);
        return 0;
    });
    // The chunk size by position: the header, left out, takes no number.
    const Ran ran = dispctl({"panel-tool-write", "64", "--hex", "a1b2c3"});
    EXPECT_EQ(ran.rc, 0) << ran.err;
    // The header made up for the caller is 0, 0, 3, 0: all zeros but for the payload's length in
    // word 2, followed at once by the three bytes given.
    EXPECT_EQ(hex(chunk), hex(cat({le32(0), le32(0), le32(3), le32(0), {0xa1, 0xb2, 0xc3}})));
    ASSERT_EQ(FakeChunkMem::instance().chunks().size(), 1u);
    // 64 was the only positional word. It ended up as the chunk's size, so the omitted header did
    // not claim it.
    EXPECT_EQ(FakeChunkMem::instance().chunks()[0].size, 64u);
}

// --- -v ---

TEST_F(DispctlTest, VerboseLowersTheLogMinimumToDebug)
{
    // The minimum priority belongs to the whole process, so it is set to a known value first. The
    // run without -v then shows that dispctl leaves it alone, and the second that -v is what
    // lowers it.
    __android_log_set_minimum_priority(ANDROID_LOG_INFO);
    EXPECT_EQ(dispctl({"set-sys-mode", "1"}).rc, 0);
    EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_INFO);
    EXPECT_EQ(dispctl({"set-sys-mode", "1", "-v"}).rc, 0);
    EXPECT_EQ(__android_log_get_minimum_priority(), ANDROID_LOG_DEBUG);
}

// --- Batch files ---

TEST_F(DispctlTest, ABatchIsCheckedWholeBeforeItsFirstLineRuns)
{
    const std::string file = temp_path("stop.batch");
    const std::string text = "# bring-up\n"
                             "set-sys-mode 2\n"
                             "\n"
                             "set-src-win   0x3 '-16,8,720,480'   # quoted\n"
                             "set-bg-color 300 0 0\n"
                             "set-sys-mode 3\n";
    write_file(file, Bytes(text.begin(), text.end()));
    // A usage error anywhere runs nothing, --keep-going or not.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-f", file}, {"--keep-going", "-f", file}}) {
        transport().reset();
        const Ran ran = dispctl(args);
        EXPECT_EQ(ran.rc, 2);
        EXPECT_EQ(ran.err, "dispctl: -f " + file +
                               ": line 5: set-bg-color: --comp0: 300 does not fit in 8 bits (at most 255)\n"
                               "dispctl: -f " +
                               file + ": nothing was run: line 5 is wrong\n");
        EXPECT_TRUE(calls().empty());
    }
    // Every wrong line is named, and in JSON each is an object of its own.
    transport().reset();
    Ran ran = dispctl({"--json", "-f", "-"}, "set-sys-mode 2\nset-hu 1 2\nget-sys-mode\nset-sys-mode --value\n");
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: -f -: line 2: no command 'set-hu'; did you mean 'set-hue'?\n"
                       "dispctl: -f -: line 4: set-sys-mode: --value needs a value\n"
                       "dispctl: -f -: nothing was run: 2 lines are wrong, the first is line 2\n");
    ASSERT_EQ(lines(ran.out).size(), 2u) << ran.out;
    EXPECT_EQ(json::parse(lines(ran.out)[0])["line"], 2);
    EXPECT_EQ(json::parse(lines(ran.out)[1])["line"], 4);
    EXPECT_TRUE(calls().empty());

    // Right, it runs line by line; a failed call stops it unless --keep-going.
    const std::string good = temp_path("good.batch");
    const std::string good_text = "set-sys-mode 2\nset-src-win 0x3 '-16,8,720,480'\nset-sys-mode 3\n";
    write_file(good, Bytes(good_text.begin(), good_text.end()));
    transport().reset();
    transport().answer(0);
    transport().answer(-1);
    ran = dispctl({"-f", good});
    EXPECT_EQ(ran.rc, 1);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].bytes, cat({le32(6), le32(uint32_t(-16)), le32(8), le32(720), le32(480), {3, 0, 0, 0}}));
    transport().reset();
    transport().answer(0);
    transport().answer(-1);
    ran = dispctl({"--keep-going", "-f", good});
    EXPECT_EQ(ran.rc, 1);
    EXPECT_EQ(calls().size(), 3u) << "--keep-going runs the line after the failure";

    // From standard input, with a failed call: exit 1 and the line.
    transport().reset();
    transport().answer(0);
    transport().answer(-1);
    ran = dispctl({"--json", "-f", "-"}, "set-sys-mode 2\nget-sys-mode\nset-sys-mode 3\n");
    EXPECT_EQ(ran.rc, 1);
    EXPECT_EQ(ran.err, "dispctl: -f -: line 2: MID_DISP_GetSysMode: answered 1\n");
    EXPECT_EQ(lines(ran.out).size(), 2u) << "one JSON object per line run";
    EXPECT_EQ(json::parse(lines(ran.out)[1])["result"], 1);
    EXPECT_EQ(calls().size(), 2u);

    // Quotes that do not close, and a batch line that asks for a batch.
    transport().reset();
    ran = dispctl({"-f", "-"}, "set-sys-mode \"2\n");
    EXPECT_EQ(ran.err, "dispctl: -f -: line 1: unterminated \" quote\n"
                       "dispctl: -f -: nothing was run: line 1 is wrong\n");
    ran = dispctl({"-f", "-"}, "set-sys-mode 1\n-f other\n");
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: -f -: line 2: -f and --keep-going are not for the lines of a batch file\n"
                       "dispctl: -f -: nothing was run: line 2 is wrong\n");
    ran = dispctl({"-f", "-"}, "sdbg-cmd-read --in -\n");
    EXPECT_EQ(ran.err, "dispctl: -f -: line 1: sdbg-cmd-read: --in -: standard input holds the batch\n"
                       "dispctl: -f -: nothing was run: line 1 is wrong\n");
    EXPECT_TRUE(calls().empty());
}

// --- One argument order, one name for one thing ---

TEST_F(DispctlTest, KeysComeFirstByPositionAndTheCOrderStaysReachableByName)
{
    // set-hue's C order is (hue, id): by position the display comes first.
    const std::vector<std::vector<std::string>> same = {
        {"set-hue", "5", "0"},
        {"set-hue", "--disp", "5", "--hue", "0"},
        {"set-hue", "--hue", "0", "--disp", "5"},
        {"MID_DISP_SetHue", "--hue", "0", "5"},
    };
    // All four spellings must give the same message. The values 5 and 0 differ, so if position
    // followed the C order the first spelling would decode as disp=0x0 hue=0x5.
    for (const std::vector<std::string> &args : same) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        transport().reset();
        const Ran ran = dispctl(args);
        EXPECT_EQ(ran.rc, 0) << ran.err;
        ASSERT_EQ(calls().size(), 1u);
        const catalogue::Decoded d = catalogue::decode(calls()[0].service, calls()[0].bytes.data(), 12);
        EXPECT_EQ(catalogue::to_text(d), "SetHue disp=0x5 hue=0x0");
    }
    // Several keys: mask, then disp; the value last (C order: mask, rate... here win last).
    transport().reset();
    EXPECT_EQ(dispctl({"set-disp-frm-rate", "1", "60"}).rc, 0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(catalogue::to_text(catalogue::decode(calls()[0].service, calls()[0].bytes.data(), calls()[0].length)),
              "SetDispFrmRate disp=0x1 rate=60");
    transport().reset();
    EXPECT_EQ(dispctl({"set-video-src-to-disp", "1", "2"}).rc, 0);
    EXPECT_EQ(catalogue::to_text(catalogue::decode(calls()[0].service, calls()[0].bytes.data(), calls()[0].length)),
              "SetVideoSrcToDisp disp=0x1 src=0x2");

    // Every command: the keys lead its usage line, mask before disp before src.
    for (const Signature &s : sig::signatures()) {
        SCOPED_TRACE(std::string(s.command));
        // The examples above are backed by the rule itself, checked for each signature: once a
        // value has come, no key may follow, and the ranks of the keys may not fall.
        const std::vector<std::size_t> order = sig::argument_order(s);
        bool values_begun = false;
        int last_rank = -1;
        for (const std::size_t i : order) {
            const Param &p = s.params[i];
            ASSERT_TRUE(p.input());
            const bool is_key = sig::key(s, p);
            if (!is_key)
                values_begun = true;
            EXPECT_FALSE(is_key && values_begun) << p.c_name << " is a key after a value";
            // Lower ranks come first. Keys other than mask, disp and src share rank 3, so their
            // order among themselves is left open, and equal ranks pass the check below.
            const int rank = p.option == "mask" ? 0 : p.option == "disp" ? 1 : p.option == "src" ? 2 : 3;
            if (is_key) {
                EXPECT_LE(last_rank, rank) << p.c_name;
                last_rank = rank;
            }
        }
        std::size_t inputs = 0;
        for (const Param &p : s.params)
            inputs += p.input() ? 1 : 0;
        // Each index was shown above to be an input. Comparing the count with the signature's
        // inputs catches one that argument_order leaves out.
        EXPECT_EQ(order.size(), inputs);
    }
    for (const std::string command : {"set-hue", "get-hue"}) {
        const Ran help = dispctl({command, "--help"});
        const std::vector<std::string> l = lines(help.out);
        ASSERT_GE(l.size(), 5u);
        EXPECT_EQ(l[0].rfind("usage: dispctl " + command + " DISP", 0), 0u) << l[0];
        // The keys lead not only the usage line but also the list of parameters, whose first entry
        // is the fifth line of the help.
        EXPECT_EQ(l[4].rfind("  --disp N", 0), 0u) << help.out;
    }
}

// The field a parameter travels in names it: across all the commands each
// catalogue field has one option name, and each option name one field.
TEST(DispctlNames, NoTwoCommandsNameOneThingTwoWays)
{
    // The relation is kept in both directions, because each can break alone: one field under two
    // option names, or one option name used for two fields. Sets drop the repeats, so a size of 1
    // means agreement over all commands.
    std::map<std::string, std::set<std::string>> options_of_field, fields_of_option;
    const auto link = [&](const std::string &field, const std::string &option) {
        options_of_field[field].insert(option);
        fields_of_option[option].insert(field);
    };
    for (const Signature &s : sig::signatures()) {
        for (const Param &p : s.params) {
            // An input is named by the field it is sent in, and one that is only an output by the
            // field it is read from. A parameter that is both counts by the field it fills.
            const auto fields = p.fills.empty() ? p.reads : p.fills;
            if (p.type == Type::Fca) {
                // Given and shown member by member, under the members' names.
                for (std::size_t k = 0; k < fields.size(); ++k)
                    link(std::string(fields[k]), std::string(sig::kFcaFields[k]));
                continue;
            }
            if (fields.empty()) {
                // A parameter in no field gets a placeholder that no catalogue field can equal, so
                // that its option name still takes part in the check.
                link("(none: " + std::string(p.c_name) + ")", std::string(p.option));
                continue;
            }
            // The parts of one value (crop0 to crop3) are one thing.
            std::string parts;
            for (std::string_view f : fields) {
                // Each part points to the shared option, but in the other direction the parts are
                // entered as one joined name. An option for crop0 to crop3 thus gets the single
                // entry "crop0,crop1,crop2,crop3" and not four, which would count as a clash.
                options_of_field[std::string(f)].insert(std::string(p.option));
                // Two appends: GCC 12 -O3 warns falsely (-Wrestrict, bug 105329) on "," + a string.
                if (!parts.empty())
                    parts += ',';
                parts += f;
            }
            fields_of_option[std::string(p.option)].insert(parts);
            // The name is the field's own, as the trace prints it.
            if (fields.size() == 1) {
                EXPECT_EQ(snake(p.option), fields[0]) << s.c_name << " " << p.c_name;
            }
        }
    }
    for (const auto &[field, options] : options_of_field)
        EXPECT_EQ(options.size(), 1u) << "field " << field << " has " << options.size() << " option names";
    for (const auto &[option, fields] : fields_of_option) {
        // A parameter in no field keeps its own name, which no field uses;
        // the tool header and chunk size are the same thing in each transfer.
        std::set<std::string> real;
        for (const std::string &f : fields)
            if (!f.starts_with("(none: "))
                real.insert(f);
        // An option name stands either for fields throughout or for none throughout. A mixture
        // would mean that one word has two meanings.
        EXPECT_TRUE(real.empty() || real.size() == fields.size()) << "--" << option << " names a field and none";
        EXPECT_LE(real.size(), 1u) << "--" << option << " names " << real.size() << " fields";
    }
    // The keys in particular: one word each, as the trace and the state say.
    for (const std::string_view key : {"mask", "disp", "src"})
        EXPECT_EQ(options_of_field.at(std::string(key)), std::set<std::string>{std::string(key)});
}

// docs/dispctl.md carries the usage of every command; the program makes it.
TEST(DispctlNames, TheManualsUsageTableIsTheProgramsOwn)
{
    std::ifstream doc(std::string(DISPMW_SOURCE_DIR) + "/docs/dispctl.md");
    ASSERT_TRUE(doc.good());
    std::string table;
    bool inside = false;
    for (std::string line; std::getline(doc, line);) {
        if (line == "<!-- dispctl list --usage: begin -->") {
            inside = true;
            continue;
        }
        if (line == "<!-- dispctl list --usage: end -->")
            break;
        if (inside && line != "```" && line != "```sh")
            table += line + "\n";
    }
    std::istringstream in;
    std::ostringstream out, err;
    ASSERT_EQ(dispctl::run({"list", "--usage"}, {in, out, err}), 0);
    EXPECT_EQ(table, out.str()) << "docs/dispctl.md's usage table is stale: run ./run regen";
}

// --- A READ that cannot write ---

TEST_F(DispctlTest, AToolReadSetsTheReadBackWordWhenTheCallerLeftItZero)
{
    // The third column is word 3 of the header as it reaches the tool: a 0 becomes 1, and a 7 is
    // kept.
    const struct {
        std::vector<std::string> args;
        uint32_t word3;
    } cases[] = {
        {{"panel-tool-read", "0x11,0,0,0", "256", "--out", "-"}, 1},
        {{"pq-tool-read", "0x11,0,0,0", "--out", "-"}, 1},
        {{"panel-tool-read", "0x11,0,0,7", "256", "--out", "-"}, 7}, // the caller's own word stays
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // A fresh header for each case, so that a handler which never ran cannot pass on the words
        // of the case before.
        uint32_t header[4] = {};
        transport().reset();
        transport().set_handler([&](uint32_t, void *msg, uint32_t length) -> int32_t {
            FakeChunkMem::Chunk *chunk = FakeChunkMem::instance().chunk_of_message(msg, length);
            std::memcpy(header, chunk->data, sizeof header);
            return 0;
        });
        const Ran ran = dispctl(c.args);
        EXPECT_EQ(ran.rc, 0) << ran.err;
        EXPECT_EQ(header[0], 0x11u);
        EXPECT_EQ(header[3], c.word3);
    }
}

// --- Odd answers ---

// A saturation that is no number: printed as the C library spells it, and
// as null in JSON, which parses back.
TEST_F(DispctlTest, ASaturationThatIsNoNumberIsNullInJson)
{
    // The bit patterns are IEEE 754 doubles: a quiet NaN, then infinity with each sign. The driver
    // can return such values, although the command line refuses them as input.
    const struct {
        uint64_t bits;
        std::string text;
    } cases[] = {
        {0x7ff8000000000000, "saturation=nan\n"},
        {0x7ff0000000000000, "saturation=inf\n"},
        {0xfff0000000000000, "saturation=-inf\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        transport().reset();
        transport().answer(0, {{8, le64(c.bits)}});
        Ran ran = dispctl({"get-saturation", "0"});
        EXPECT_EQ(ran.rc, 0) << ran.err;
        EXPECT_EQ(ran.out, c.text);
        // Queued again because the run in text form has used up the first answer.
        transport().answer(0, {{8, le64(c.bits)}});
        ran = dispctl({"get-saturation", "0", "--json"});
        // JSON has no spelling for NaN or infinity, so the output is first checked to be valid at
        // all. The result stays 0: an odd value is not a failed call.
        ASSERT_TRUE(json::accept(ran.out)) << ran.out;
        const json back = json::parse(ran.out);
        EXPECT_TRUE(back["outputs"]["saturation"].is_null()) << ran.out;
        EXPECT_EQ(back["result"], 0);
    }
}

// --- dump, list, version ---

TEST_F(DispctlTest, DumpCallsEveryQueryForEveryKeyAndShowsTheFailedOnes)
{
    // GetHue of display 1 fails; everything else answers.
    transport().set_handler([](uint32_t, void *msg, uint32_t length) -> int32_t {
        const catalogue::Decoded d = catalogue::decode(IPC_SVC_DISP, msg, length);
        if (d.command != nullptr && d.command->name == "GetHue" &&
            catalogue::unsigned_value(*d.command->field("disp"), d.bytes) == 1)
            return -1;
        return 0;
    });
    Ran ran = dispctl({"dump"});
    EXPECT_EQ(ran.rc, 1) << ran.err; // one failed
    EXPECT_EQ(ran.err, "dispctl: dump: 1 of " + std::to_string(calls().size()) + " queries failed\n");
    const std::string text = ran.out;
    EXPECT_NE(text.find("\nget-hue disp=0x0 hue=0x0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nget-hue disp=0x1 failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("\nget-disp-win mask=0x2 disp=0x1 win=0,0,0,0\n"), std::string::npos) << text;
    // The planes are the main and the sub one (plane 0 addresses none), the OSDs 0 and 1.
    EXPECT_EQ(text.find("get-src-plane-enable-ex plane=0 "), std::string::npos) << text;
    EXPECT_EQ(text.find("get-src-plane-enable-ex plane=1 enable=0x0\nget-src-plane-enable-ex plane=2 enable=0x0\n"), 0u)
        << text;
    EXPECT_NE(text.find("\nget-osd-luma plane=1 "), std::string::npos) << text;
    // Nothing that writes: every message sent is a query's.
    std::set<std::string> sent;
    for (const Message &m : calls()) {
        const catalogue::Decoded d = catalogue::decode(m.service, m.bytes.data(), m.bytes.size());
        ASSERT_NE(d.command, nullptr);
        EXPECT_TRUE(d.command->query()) << d.command->name;
        sent.insert(std::string(d.command->name));
    }
    EXPECT_EQ(lines(text).size(), calls().size());

    transport().reset();
    transport().set_handler([](uint32_t, void *, uint32_t) { return 0; });
    ran = dispctl({"dump", "--json", "--disp", "3", "--mask", "0x4"});
    ASSERT_TRUE(json::accept(ran.out)) << ran.out;
    const json all = json::parse(ran.out);
    ASSERT_TRUE(all.is_array());
    std::set<std::string> dumped;
    for (const json &e : all) {
        dumped.insert(e["command"].get<std::string>());
        if (e["keys"].contains("disp")) {
            EXPECT_EQ(e["keys"]["disp"], 3);
        }
        if (e["keys"].contains("mask")) {
            EXPECT_EQ(e["keys"]["mask"], 4);
        }
    }
    EXPECT_EQ(all.size(), calls().size());
    EXPECT_EQ(dumped.size(), sent.size());
    EXPECT_TRUE(dumped.count("get-hue") && dumped.count("get-sys-mode") && dumped.count("get-video-fca"));

    // Not one query answered (no driver there): exit 2.
    transport().reset();
    transport().set_handler([](uint32_t service, void *, uint32_t) {
        dispctl::note_driver_result(service, -107);
        return -107;
    });
    ran = dispctl({"dump"});
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: dump: " + std::to_string(calls().size()) + " of " + std::to_string(calls().size()) +
                           " queries failed, none answered\n");
}

TEST_F(DispctlTest, VersionListAndCompletionWords)
{
    const std::string version =
        std::string("dispctl ") + DISPMW_PROJECT_VERSION + " (libdispmw " + DISPMW_VERSION_STRING + ")\n";
    EXPECT_EQ(dispctl({"--version"}).out, version);
    EXPECT_EQ(dispctl({"-V"}).out, version);

    const Ran listed = dispctl({"list", "--json"});
    ASSERT_EQ(listed.rc, 0);
    const json all = json::parse(listed.out);
    ASSERT_EQ(all.size(), sig::signatures().size());
    EXPECT_EQ(all[0]["command"], "set-bg-color");
    const Ran usage = dispctl({"list", "--usage"});
    std::size_t i = 0;
    for (const std::string &l : lines(usage.out))
        EXPECT_EQ(all[i++]["usage"], l);

    const std::vector<std::string> commands = lines(dispctl({"__complete"}).out);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "set-hue"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "--version"), commands.end());
    EXPECT_EQ(lines(dispctl({"__complete", "set-hue"}).out),
              (std::vector<std::string>{"--disp", "--hue", "--json", "--help"}));
    EXPECT_TRUE(calls().empty());
}

} // namespace
} // namespace dispmw::test
