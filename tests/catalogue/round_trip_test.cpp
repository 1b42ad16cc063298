// SPDX-License-Identifier: MIT
// Every export called once through its signature's thunk, with a distinct
// value in every byte of every argument: the catalogue must decode the
// message the library sends to exactly those arguments (each key and value
// field equal to the argument the signature says fills it, every filler and
// every reply field of the request zero), and for a query the driver's answer,
// distinct in every reply field, must come out of the export as the outputs
// the signature says read those fields.  The tool transfers, whose header and
// payload travel in the chunk, are checked in the chunk.
//
// The program wraps the two debug exports (-Wl,--wrap), which behave the
// same on the wire, to show that each thunk calls its own function.
#include "catalogue/signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "debug_calls.h"
#include "dispmw.h"
#include "exports.h"
#include "fake_chunkmem.h"
#include "harness.h"
#include "wire/services.h"
#include "wire/tools.h"

namespace dispmw::test {
namespace {

using catalogue::Command;
using catalogue::Field;
using catalogue::Kind;
using signatures::Direction;
using signatures::Param;
using signatures::Signature;
using signatures::Type;
using signatures::Value;

// Bytes that never repeat within one call: arguments count up from 0x11,
// replies from 0x81, so no argument byte equals a reply byte or a zero.
class Distinct {
public:
    explicit Distinct(uint8_t first) : next_(first) {}
    Bytes take(std::size_t n)
    {
        // Appended, not written into Bytes(n): GCC 12 -O3 vectorises that loop and then
        // warns falsely (-Wstringop-overflow) of 8-byte stores into the 1 to 4 bytes of a number.
        Bytes b;
        while (b.size() < n)
            b.push_back(next_++);
        return b;
    }
    template <typename T>
    T value()
    {
        const Bytes b = take(sizeof(T));
        T v;
        std::memcpy(&v, b.data(), sizeof v);
        return v;
    }

private:
    uint8_t next_;
};

// A long block (the PQ entry) cannot be unique bytewise; a pattern that no
// other value of the call has will do.
Bytes block_pattern(std::size_t n, uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 8));
    return b;
}

constexpr uint8_t kUnwritten = 0xee; // outputs start as this, so a write shows

template <typename T>
Bytes bytes_of(const T &v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// VideoFca's members as the signature's parts, in order.
struct Member {
    std::size_t offset;
    std::size_t width;
};
constexpr Member kFcaMembers[] = {
    {offsetof(VideoFca, hue), sizeof(VideoFca::hue)},
    {offsetof(VideoFca, satsin), sizeof(VideoFca::satsin)},
    {offsetof(VideoFca, satcos), sizeof(VideoFca::satcos)},
    {offsetof(VideoFca, bReserved), sizeof(VideoFca::bReserved)},
    {offsetof(VideoFca, saturation), sizeof(VideoFca::saturation)},
    {offsetof(VideoFca, wReserved), sizeof(VideoFca::wReserved)},
};

// Part `k` of a value, as the export receives or hands it out, at its width.
Bytes part(const Param &p, const Value &v, std::size_t k)
{
    switch (p.type) {
    case Type::U8:
        return {static_cast<uint8_t>(v.number)};
    case Type::U16:
        return le16(static_cast<uint16_t>(v.number));
    case Type::U32:
        return le32(v.number);
    case Type::Double:
        return bytes_of(v.real);
    case Type::Window:
        return bytes_of(v.window);
    case Type::Fca: {
        const Bytes all = bytes_of(v.fca);
        const Member m = kFcaMembers[k];
        return Bytes(all.begin() + static_cast<std::ptrdiff_t>(m.offset),
                     all.begin() + static_cast<std::ptrdiff_t>(m.offset + m.width));
    }
    case Type::Crop:
        return {v.crop[k]};
    case Type::Header:
        return bytes_of(v.header);
    case Type::Block:
        return Bytes(v.block.begin(), v.block.end());
    }
    return {};
}

Bytes field_bytes(const Field &f, const Bytes &message)
{
    return Bytes(message.begin() + f.offset, message.begin() + f.offset + f.width);
}

// The parameter and part that fill (or read) a field, by the signature.
struct Source {
    std::size_t param;
    std::size_t part;
};
std::optional<Source> source_of(const Signature &s, std::string_view field, bool reply)
{
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const auto names = reply ? s.params[i].reads : s.params[i].fills;
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == field)
                return Source{i, k};
    }
    return std::nullopt;
}

// One call's arguments: a distinct value in every input, the sentinel in
// every output, and the storage that blocks point to.
struct Arguments {
    std::vector<Value> values;
    std::vector<Bytes> blocks;
};

Arguments distinct_arguments(const Signature &s)
{
    Arguments a;
    a.values.resize(s.params.size());
    a.blocks.resize(s.params.size());
    Distinct next(0x11);
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param &p = s.params[i];
        Value &v = a.values[i];
        if (!p.input()) {
            v.number = kUnwritten * 0x01010101u;
            std::memset(&v.window, kUnwritten, sizeof v.window);
            std::memset(&v.fca, kUnwritten, sizeof v.fca);
            std::memset(&v.real, kUnwritten, sizeof v.real);
            v.crop.fill(kUnwritten);
        }
        switch (p.type) {
        case Type::U8:
        case Type::U16:
        case Type::U32:
            if (p.input()) {
                const std::size_t width = p.type == Type::U8 ? 1 : p.type == Type::U16 ? 2 : 4;
                const Bytes b = next.take(width);
                v.number = 0;
                std::memcpy(&v.number, b.data(), width);
            }
            break;
        case Type::Double:
            if (p.input())
                v.real = next.value<double>();
            break;
        case Type::Window:
            if (p.input())
                v.window = next.value<DispWindow>();
            break;
        case Type::Fca:
            if (p.input())
                v.fca = next.value<VideoFca>();
            break;
        case Type::Crop:
            if (p.input())
                std::memcpy(v.crop.data(), next.take(4).data(), 4);
            break;
        case Type::Header:
        case Type::Block:
            break; // the tool and block tests give their own
        }
    }
    return a;
}

const std::vector<const Signature *> &all_signatures()
{
    static const std::vector<const Signature *> all = [] {
        std::vector<const Signature *> v;
        for (const Signature &s : signatures::signatures())
            v.push_back(&s);
        return v;
    }();
    return all;
}

std::vector<const Signature *> where(bool (*keep)(const Signature &))
{
    std::vector<const Signature *> v;
    for (const Signature *s : all_signatures())
        if (keep(*s))
            v.push_back(s);
    return v;
}

std::string test_name(const ::testing::TestParamInfo<const Signature *> &info)
{
    return std::string(info.param->c_name);
}

class RoundTrip : public ChannelTest, public ::testing::WithParamInterface<const Signature *> {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        FakeChunkMem::instance().reset();
        debug_calls() = {};
    }
    void TearDown() override
    {
        EXPECT_EQ(FakeChunkMem::instance().open_descriptors(), 0u);
        EXPECT_EQ(FakeChunkMem::instance().live_chunks(), 0u);
        FakeChunkMem::instance().reset();
    }

    const Signature &signature() const { return *GetParam(); }

    static void bind_blocks(Arguments &a)
    {
        for (std::size_t i = 0; i < a.values.size(); ++i)
            a.values[i].block = std::span<uint8_t>(a.blocks[i]);
    }
};

// --- Commands on the display service, the PQ entry and the debug record ---

bool sends_record(const Signature &s)
{
    return !s.message.empty() && !s.tool();
}

using RecordRoundTrip = RoundTrip;

TEST_P(RecordRoundTrip, TheCatalogueReadsBackEveryArgumentAndTheExportHandsOutEveryReplyField)
{
    const Signature &s = signature();
    const Command *command = s.catalogue_command();
    ASSERT_NE(command, nullptr) << "no catalogue command named " << s.message;
    EXPECT_NE(std::find(command->exports.begin(), command->exports.end(), s.c_name), command->exports.end())
        << command->name << " does not list " << s.c_name << " among its exports";

    Arguments args = distinct_arguments(s);
    for (std::size_t i = 0; i < s.params.size(); ++i)
        if (s.params[i].type == Type::Block)
            args.blocks[i] = block_pattern(s.params[i].block_size, 0x21);
    bind_blocks(args);
    // The arguments as passed: an in/out block is the driver's answer afterwards.
    Arguments passed = args;
    bind_blocks(passed);

    // The driver's answer: a distinct value in every reply field, in range
    // where the export checks the range, with a zero low byte where it hands
    // out whether the word is non-zero (so a copied byte would show).
    Distinct next_reply(0x81);
    std::vector<Patch> reply;
    for (const Field &f : command->fields) {
        if (f.kind != Kind::Reply)
            continue;
        const std::optional<Source> to = source_of(s, f.name, true);
        ASSERT_TRUE(to) << "no output of " << s.c_name << " receives reply field " << f.name;
        const Param &p = s.params[to->param];
        Bytes b = f.width > 16 ? block_pattern(f.width, 0x93) : next_reply.take(f.width);
        if (p.highest != signatures::kUnchecked) {
            b = zeros(f.width);
            b[0] = static_cast<uint8_t>(p.highest);
        }
        if (p.convert == signatures::Convert::NonZero)
            b[0] = 0;
        if (s.message == "PQ_Entry")
            b[wire::kPqEntryReadCaseByte] = 0; // the read case: the answer goes back to the caller
        reply.push_back({f.offset, b});
    }
    transport().answer(0, reply);

    const std::optional<int> result = signatures::call(s, args.values);
    ASSERT_TRUE(result) << "the thunk refused its own arguments";
    EXPECT_EQ(*result, 0);

    ASSERT_EQ(calls().size(), 1u) << s.c_name << " must make exactly one exchange";
    const Message &sent = calls()[0];
    const catalogue::Decoded d = catalogue::decode(sent.service, sent.bytes.data(), sent.bytes.size());
    ASSERT_EQ(d.command, command) << "sent " << hex(sent.bytes) << " on service " << sent.service << ": "
                                  << catalogue::describe(d.problem);

    // The request: every key and value field is the argument that fills it.
    for (const Field &f : command->fields) {
        SCOPED_TRACE(std::string("field ") + std::string(f.name));
        const Bytes got = field_bytes(f, sent.bytes);
        if (f.kind == Kind::Filler) {
            EXPECT_EQ(got, zeros(f.width));
            continue;
        }
        if (f.kind == Kind::Reply) {
            // On the display service a query sends its reply fields as zero.
            if (command->service == IPC_SVC_DISP) {
                EXPECT_EQ(got, zeros(f.width));
            }
            continue;
        }
        const auto fixed =
            std::find_if(s.fixed.begin(), s.fixed.end(), [&](const signatures::Fixed &x) { return x.field == f.name; });
        if (fixed != s.fixed.end()) {
            EXPECT_EQ(catalogue::unsigned_value(f, d.bytes), fixed->value);
            EXPECT_FALSE(source_of(s, f.name, false)) << "a fixed field is filled by no argument";
            continue;
        }
        const std::optional<Source> from = source_of(s, f.name, false);
        ASSERT_TRUE(from) << "no argument of " << s.c_name << " fills " << f.name;
        const Param &p = s.params[from->param];
        EXPECT_TRUE(p.input());
        Bytes want = part(p, passed.values[from->param], from->part);
        if (p.type == Type::Block)
            want.resize(f.width); // of a block, the field holds its first bytes
        EXPECT_EQ(hex(got), hex(want)) << "argument " << p.c_name;
    }

    // Every field a parameter names exists with the kind its direction says.
    for (const Param &p : s.params) {
        for (std::string_view name : p.fills) {
            const Field *f = command->field(name);
            ASSERT_NE(f, nullptr) << p.c_name << " fills " << name << ", which " << command->name << " lacks";
            EXPECT_TRUE(f->kind == Kind::Key || f->kind == Kind::Value) << name;
        }
        for (std::string_view name : p.reads) {
            const Field *f = command->field(name);
            ASSERT_NE(f, nullptr) << p.c_name << " reads " << name << ", which " << command->name << " lacks";
            EXPECT_EQ(f->kind, Kind::Reply) << name;
        }
    }

    // The reply: every reply field is the output that reads it.
    for (const Patch &patch : reply) {
        const auto f = std::find_if(command->fields.begin(), command->fields.end(),
                                    [&](const Field &x) { return x.kind == Kind::Reply && x.offset == patch.offset; });
        SCOPED_TRACE(std::string("reply field ") + std::string(f->name));
        const Source to = *source_of(s, f->name, true);
        const Param &p = s.params[to.param];
        const Bytes want = p.convert == signatures::Convert::NonZero ? Bytes{1} : patch.bytes;
        EXPECT_EQ(hex(part(p, args.values[to.param], to.part)), hex(want)) << "output " << p.c_name;
    }

    // An output that reads no reply field is written by no one.
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param &p = s.params[i];
        if (p.direction == Direction::Out && p.reads.empty())
            ADD_FAILURE() << "output " << p.c_name << " reads no reply field";
    }

    // The two debug exports are told apart by the calls their thunks make
    // (the write's own call of the read stays inside the library).
    if (s.message == "SDBG_CMD") {
        const bool write = s.c_name == "MID_DISP_SDBG_CMD_WRITE";
        EXPECT_EQ(debug_calls().read, write ? 0 : 1);
        EXPECT_EQ(debug_calls().write, write ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, RecordRoundTrip, ::testing::ValuesIn(where(sends_record)), test_name);

// --- The two exports that answer without the driver ---

TEST_F(ChannelTest, TheLocalExportsAnswerWithoutTheDriver)
{
    const struct {
        std::string_view name;
        uint32_t answer;
    } cases[] = {{"get-version", 0}, {"get-deint-enable", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name));
        const Signature *s = signatures::find(c.name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->catalogue_command(), nullptr);
        EXPECT_EQ(s->has_result, s->c_name != "MID_DISP_GetVersion");
        ASSERT_EQ(s->params.size(), 1u);
        Value out;
        out.number = 0xeeeeeeeeu;
        const std::optional<int> r = signatures::call(*s, std::span(&out, 1));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, 0);
        EXPECT_EQ(out.number, c.answer);
        EXPECT_TRUE(calls().empty());
    }
}

// --- Tool transfers: the header and payload in the chunk, the chunk's word as the message ---

bool transfers(const Signature &s)
{
    return s.tool();
}

using ToolRoundTrip = RoundTrip;

TEST_P(ToolRoundTrip, TheHeaderAndPayloadTravelInTheChunkTheMessageNames)
{
    const Signature &s = signature();
    const Command *command = s.catalogue_command();
    ASSERT_NE(command, nullptr);
    const bool read =
        std::any_of(s.params.begin(), s.params.end(), [](const Param &p) { return p.direction == Direction::Out; });
    const auto word = static_cast<std::size_t>(s.length_word);
    const uint32_t chunk_size = s.chunk_size != 0 ? s.chunk_size : 112;

    Arguments args = distinct_arguments(s);
    std::size_t header = 0, payload = 0;
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param &p = s.params[i];
        EXPECT_TRUE(p.fills.empty() && p.reads.empty()) << p.c_name << " travels in the chunk, not the message";
        if (p.type == Type::Header)
            header = i;
        else if (p.type == Type::Block)
            payload = i;
        else if (p.c_name == "dChunkSize")
            args.values[i].number = chunk_size;
    }
    constexpr uint32_t kSent = 40, kAnswered = 56;
    args.values[header].header = {0x11121314u, 0x21222324u, 0x31323334u, 0x41424344u};
    args.values[header].header[word] = kSent;
    args.blocks[payload] = read ? Bytes(wire::tool_payload_room(chunk_size), kUnwritten) : block_pattern(kSent, 0x31);
    bind_blocks(args);
    const std::array<uint32_t, 4> sent_header = args.values[header].header;

    const std::array<uint32_t, 4> tool_header = [&] {
        std::array<uint32_t, 4> h{0x81828384u, 0x91929394u, 0xa1a2a3a4u, 0xb1b2b3b4u};
        h[word] = kAnswered;
        return h;
    }();
    const Bytes tool_payload = block_pattern(kAnswered, 0x71);
    Bytes seen; // the chunk as the tool found it
    uint32_t seen_size = 0;
    transport().set_handler([&](uint32_t, void *msg, uint32_t length) -> int32_t {
        FakeChunkMem::Chunk *c = FakeChunkMem::instance().chunk_of_message(msg, length);
        if (c == nullptr || !c->live) {
            ADD_FAILURE() << "the message names no live chunk";
            return -1;
        }
        seen_size = c->size;
        seen.assign(c->data, c->data + c->size);
        if (read) {
            std::memcpy(c->data, tool_header.data(), sizeof tool_header);
            std::memcpy(c->data + wire::kToolHeaderSize, tool_payload.data(), tool_payload.size());
        }
        return 0;
    });

    const std::optional<int> result = signatures::call(s, args.values);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0);

    ASSERT_EQ(calls().size(), 1u);
    const Message &sent = calls()[0];
    const catalogue::Decoded d = catalogue::decode(sent.service, sent.bytes.data(), sent.bytes.size());
    ASSERT_EQ(d.command, command) << catalogue::describe(d.problem);
    ASSERT_FALSE(FakeChunkMem::instance().chunks().empty());
    EXPECT_EQ(catalogue::unsigned_value(*command->field("chunk"), d.bytes), FakeChunkMem::instance().chunks()[0].ref);
    EXPECT_EQ(seen_size, chunk_size);

    ASSERT_GE(seen.size(), wire::kToolHeaderSize);
    EXPECT_EQ(hex(Bytes(seen.begin(), seen.begin() + wire::kToolHeaderSize)), hex(bytes_of(sent_header)));
    if (read) {
        EXPECT_EQ(args.values[header].header, tool_header);
        const Bytes &out = args.blocks[payload];
        EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + kAnswered)), hex(tool_payload));
        EXPECT_EQ(out[kAnswered], kUnwritten) << "a byte beyond the tool's length was written";
    } else {
        EXPECT_EQ(hex(Bytes(seen.begin() + wire::kToolHeaderSize, seen.begin() + wire::kToolHeaderSize + kSent)),
                  hex(args.blocks[payload]));
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, ToolRoundTrip, ::testing::ValuesIn(where(transfers)), test_name);

// --- The table as a whole ---

TEST(SignatureTable, NamesEveryExportOnceAndEveryOneIsCalledByOneOfTheTests)
{
    std::set<std::string> table, exported;
    for (const Signature &s : signatures::signatures()) {
        EXPECT_TRUE(table.insert(std::string(s.c_name)).second) << s.c_name << " twice";
        const bool tested = sends_record(s) || transfers(s) || s.message.empty();
        EXPECT_TRUE(tested) << s.c_name << " is reached by none of the round trips";
        EXPECT_EQ(s.command, signatures::command_name(s.c_name));
        // An option is named after the field it travels in, else by the C name's rule.
        for (const Param &p : s.params) {
            const auto fields = p.fills.empty() ? p.reads : p.fills;
            if (!fields.empty()) {
                EXPECT_EQ(p.option, signatures::field_option_name(fields, p.c_name)) << s.c_name << " " << p.c_name;
            } else if (p.c_name != "pData" && s.c_name != "MID_DISP_GetDeintEnable") {
                EXPECT_EQ(p.option, signatures::option_name(p.c_name)) << s.c_name << " " << p.c_name;
            }
        }
    }
    // The export table of the quality checks is held to the public header.
    std::set<std::string> local, silent;
    for (const quality::Export &e : quality::exports()) {
        exported.insert(e.name);
        if (e.channel == quality::Channel::Local)
            local.insert(e.name);
    }
    EXPECT_EQ(table, exported);
    EXPECT_EQ(exported.size(), quality::exports().size()) << "an export twice in the export table";
    // Only the local exports send nothing.
    for (const Signature *s : where([](const Signature &s) { return s.message.empty(); }))
        silent.emplace(s->c_name);
    EXPECT_EQ(silent, local);
}

TEST(SignatureTable, CommandAndOptionNamesFollowTheRule)
{
    const struct {
        std::string_view c_name, command;
    } commands[] = {
        {"MID_DISP_SetSrcWin", "set-src-win"},
        {"MID_DISP_GetDispSpanMode", "get-disp-span-mode"},
        {"MID_TVD_SetHue", "tvd-set-hue"},
        {"MID_PQ_Entry", "pq-entry"},
        {"MID_DISP_SetSrcWin_and_SetDispWin", "set-src-win-and-set-disp-win"},
        {"MID_DISP_GetATGFormat", "get-atg-format"},
        {"MID_DISP_SetSupFrontPanelLayerON", "set-sup-front-panel-layer-on"},
        {"MID_DISP_SetSupFrontPanelLayerOFF", "set-sup-front-panel-layer-off"},
        {"MID_DISP_Panel_Tool_READ", "panel-tool-read"},
        {"MID_DISP_SDBG_CMD_READ", "sdbg-cmd-read"},
        {"MID_DISP_Set_HomeUIEnable", "set-home-ui-enable"},
        {"MID_DISP_SetG2dBackgroundLayer", "set-g2d-background-layer"},
        {"MID_DISP_Set_CVBS_DAC_Switch", "set-cvbs-dac-switch"},
    };
    for (const auto &c : commands) {
        EXPECT_EQ(signatures::command_name(c.c_name), c.command);
        const Signature *s = signatures::find(c.command);
        ASSERT_NE(s, nullptr) << c.command;
        EXPECT_EQ(s, signatures::find(c.c_name));
    }
    const struct {
        std::string_view c_name, option;
    } options[] = {
        {"bSrcPlaneMask", "src-plane-mask"},
        {"dDispId", "disp-id"},
        {"pdSysMode", "sys-mode"},
        {"pstWin", "win"},
        {"stSrcWin", "src-win"},
        {"pwMemInfo0", "mem-info0"},
        {"window", "window"},
        {"ratio_mode", "ratio-mode"},
        {"pSaturation", "saturation"},
        {"pdATGFormat", "atg-format"},
        {"dReserved", "reserved"},
        {"pData", "data"},
    };
    for (const auto &o : options)
        EXPECT_EQ(signatures::option_name(o.c_name), o.option);
}

// dReserved is in the signature but reaches nowhere: a change of it
// changes nothing on the wire.
TEST_F(ChannelTest, AnArgumentThatFillsNoFieldLeavesTheMessageAsItWas)
{
    const Signature *s = signatures::find("enable-osd-scaling");
    ASSERT_NE(s, nullptr);
    const std::optional<std::size_t> reserved = s->param("reserved");
    ASSERT_TRUE(reserved);
    EXPECT_TRUE(s->params[*reserved].fills.empty());
    Arguments a = distinct_arguments(*s);
    ASSERT_TRUE(signatures::call(*s, a.values));
    a.values[*reserved].number = ~a.values[*reserved].number;
    ASSERT_TRUE(signatures::call(*s, a.values));
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(hex(calls()[0].bytes), hex(calls()[1].bytes));
}

// call() refuses what the thunk would overrun: a block short of what the
// export reads or writes, or a wrong number of values.
TEST_F(ChannelTest, CallRefusesValuesTheExportWouldOverrun)
{
    const Signature *entry = signatures::find("pq-entry");
    ASSERT_NE(entry, nullptr);
    Bytes record(wire::kPqEntryLength - 1);
    Value v;
    v.block = record;
    EXPECT_FALSE(signatures::call(*entry, std::span(&v, 1)));
    EXPECT_FALSE(signatures::call(*entry, {}));

    const Signature *read = signatures::find("panel-tool-read");
    ASSERT_NE(read, nullptr);
    Value args[3];
    args[2].number = 64; // a chunk of 64 leaves 48 bytes for the payload
    Bytes small(47);
    args[1].block = small;
    EXPECT_EQ(signatures::block_bytes(*read, 1, args), 48u);
    EXPECT_FALSE(signatures::call(*read, args));
    const Signature *write = signatures::find("pq-tool-write");
    ASSERT_NE(write, nullptr);
    Value wargs[2];
    wargs[0].header[1] = 48; // the PQ tool's length word
    wargs[1].block = small;
    EXPECT_EQ(signatures::block_bytes(*write, 1, wargs), 48u);
    EXPECT_FALSE(signatures::call(*write, wargs));
    EXPECT_TRUE(calls().empty()) << "a refused call reached the transport";
}

// A tool call's header is settled by the table, for dispctl and the Python
// module alike: a READ left at direction 0 reads back, a WRITE's length word
// is the payload's or must agree with it.
TEST(SignatureTable, ToolHeadersAreSettledBeforeTheCall)
{
    struct Case {
        const char *name;
        const char *command;
        std::array<uint32_t, 4> header;
        bool header_given;
        std::size_t payload;
        std::array<uint32_t, 4> settled;
        std::string why;
    };
    const Case cases[] = {
        {"a READ left at 0 reads back", "panel-tool-read", {5, 0, 0, 0}, true, 0, {5, 0, 0, signatures::kToolRead}, ""},
        {"a READ's own direction stays", "pq-tool-read", {5, 0, 0, 7}, true, 0, {5, 0, 0, 7}, ""},
        {"a WRITE without a header", "panel-tool-write", {9, 0, 0, 0}, false, 100, {9, 0, 100, 0}, ""},
        {"a WRITE whose header agrees", "pq-tool-write", {9, 4, 0, 0}, true, 4, {9, 4, 0, 0}, ""},
        {"a WRITE whose header does not",
         "panel-tool-write",
         {9, 0, 8, 0},
         true,
         4,
         {9, 0, 8, 0},
         "the header's word 2 gives 8 payload bytes, the payload holds 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Signature *s = signatures::find(c.command);
        ASSERT_NE(s, nullptr);
        std::vector<Value> args(s->params.size());
        for (std::size_t i = 0; i < s->params.size(); ++i)
            if (s->params[i].type == signatures::Type::Header)
                args[i].header = c.header;
        EXPECT_EQ(signatures::settle_tool_header(*s, args, c.payload, c.header_given), c.why);
        for (std::size_t i = 0; i < s->params.size(); ++i) {
            if (s->params[i].type == signatures::Type::Header) {
                EXPECT_EQ(args[i].header, c.settled);
            }
        }
    }
    // Any other export: nothing to settle.
    const Signature *hue = signatures::find("set-hue");
    ASSERT_NE(hue, nullptr);
    std::vector<Value> args(hue->params.size());
    EXPECT_EQ(signatures::settle_tool_header(*hue, args, 4, true), "");
}

} // namespace
} // namespace dispmw::test
