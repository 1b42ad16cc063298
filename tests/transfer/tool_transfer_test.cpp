// SPDX-License-Identifier: MIT
// Tool transfers against the fake chunk memory device: the calls on the
// device in their order, the chunk's bytes as the tool sees them, the
// message, the log lines, the caller's storage and the result, on every
// outcome; and the bounds that the chunk puts on every length.
#include "dispmw.h"
#include "fake_chunkmem.h"
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <tuple>

namespace dispmw::test {
namespace {

using Kind = FakeChunkMem::Kind;
using Header = std::array<uint32_t, 4>;

FakeChunkMem &chunkmem()
{
    return FakeChunkMem::instance();
}

// The lines for the bounds of the chunk.
const LogLine kChunkTooSmall = error("tool chunk below 16 bytes\n");
const LogLine kWriteTooLong = error("tool write longer than chunk\n");
const LogLine kReadTooLong = error("tool read longer than chunk\n");

// One of the four exports, with what sets it apart.
struct Transfer {
    std::string name;
    uint32_t service;
    std::size_t length_word; // the header word that holds the payload length
    uint32_t chunk_size;     // what it allocates
    std::function<int(uint32_t *header, void *data)> call;

    uint32_t room() const { return chunk_size - 16; }
};
void PrintTo(const Transfer &t, std::ostream *os)
{
    *os << t.name;
}

Transfer panel_write(uint32_t size)
{
    return {"PanelWrite", 12, 2, size, [size](uint32_t *h, void *d) { return MID_DISP_Panel_Tool_WRITE(h, d, size); }};
}
Transfer panel_read(uint32_t size)
{
    return {"PanelRead", 12, 2, size, [size](uint32_t *h, void *d) { return MID_DISP_Panel_Tool_READ(h, d, size); }};
}
Transfer pq_write()
{
    return {"PqWrite", 7, 1, 832, [](uint32_t *h, void *d) { return MID_DISP_PQ_Tool_WRITE(h, d); }};
}
Transfer pq_read()
{
    return {"PqRead", 7, 1, 832, [](uint32_t *h, void *d) { return MID_DISP_PQ_Tool_READ(h, d); }};
}

// Headers whose other words would break the chunk if taken for the length:
// a transfer that reads the wrong word is refused or copies far too much.
Header caller_header(const Transfer &t, uint32_t length)
{
    Header h{0xfffffff0u, 0x80000000u, 0xffffffffu, 0x7fffffffu};
    h[t.length_word] = length;
    return h;
}
Header tool_header(const Transfer &t, uint32_t length)
{
    Header h{0xfedcba98u, 0xffffffffu, 0x80000001u, 0x0badf00du};
    h[t.length_word] = length;
    return h;
}

Bytes image(const Header &h)
{
    return cat({le32(h[0]), le32(h[1]), le32(h[2]), le32(h[3])});
}

Bytes pattern(std::size_t n, uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 37 * i);
    return b;
}

// The caller's storage: the header and the buffer at offset 8 of
// sentinel-filled blocks, so that a write beside them shows.
constexpr std::size_t kAt = 8;
struct Caller {
    Sentinel<32> header;
    Sentinel<4096 + 32> data;

    uint32_t *header_words() { return header.at<uint32_t>(kAt); }
    uint8_t *buffer() { return data.at<uint8_t>(kAt); }
    void set_header(const Header &h) { std::memcpy(header_words(), h.data(), sizeof h); }
    void set_data(const Bytes &b) { std::copy(b.begin(), b.end(), buffer()); }
};
// What sentinel storage of this size should hold: `at_kAt` at offset kAt,
// the sentinel everywhere else.
template <std::size_t N>
Bytes with(const Sentinel<N> &, const Bytes &at_kAt)
{
    Bytes b(N, Sentinel<N>::kFill);
    std::copy(at_kAt.begin(), at_kAt.end(), b.begin() + kAt);
    return b;
}

Bytes to_bytes(const FakeChunkMem::Arg &a)
{
    return Bytes(a.begin(), a.end());
}

std::string hex_word(unsigned long v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08lx", v);
    return b;
}

// The device calls as lines, for a readable comparison.
std::string describe(const FakeChunkMem::Event &e)
{
    switch (e.kind) {
    case Kind::Open:
        return "open flags=" + std::to_string(e.flags) + (e.result < 0 ? " failed" : "");
    case Kind::Ioctl:
        return "ioctl " + hex_word(e.request) + " [" + hex(to_bytes(e.arg)) + "] -> " + std::to_string(e.result);
    case Kind::Close:
        return "close -> " + std::to_string(e.result);
    case Kind::Mark:
        return e.label;
    }
    return "?";
}

std::string open_line(bool ok = true)
{
    return "open flags=" + std::to_string(O_RDWR) + (ok ? "" : " failed");
}
std::string alloc_line(uint32_t size, int result = 0)
{
    return "ioctl c024430c [" + hex(cat({zeros(8), le32(size), zeros(24)})) + "] -> " + std::to_string(result);
}
// The free takes the record as the allocation left it.
std::string free_line(const FakeChunkMem::Chunk &c, int result = 0)
{
    const auto addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(c.data));
    return "ioctl 40244303 [" + hex(cat({le32(c.ref), le32(addr), le32(c.size), zeros(24)})) + "] -> " +
           std::to_string(result);
}
const std::string kTransport = "transport";
std::string close_line()
{
    return "close -> 0";
}

class ToolTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        chunkmem().reset();
    }

    // Nothing outlives a call: no descriptor, no chunk.
    void TearDown() override
    {
        EXPECT_EQ(chunkmem().open_descriptors(), 0u) << "a /dev/chunkmem descriptor was left open";
        EXPECT_EQ(chunkmem().live_chunks(), 0u) << "a chunk was left allocated";
        chunkmem().reset();
    }

    // The transport acts as the tool on the chunk that the message names.
    void act_as_tool(std::function<int32_t(FakeChunkMem::Chunk &)> act)
    {
        transport().set_handler([this, act](uint32_t, void *msg, uint32_t length) -> int32_t {
            chunkmem().mark(kTransport);
            transport_message_ = msg;
            FakeChunkMem::Chunk *c = chunkmem().chunk_of_message(msg, length);
            if (c == nullptr || !c->live) {
                ADD_FAILURE() << "the message names no live chunk";
                return -1;
            }
            return act(*c);
        });
    }

    // The message of the latest tool call, where the library keeps it.
    const void *transport_message_ = nullptr;

    std::vector<std::string> journal()
    {
        std::vector<std::string> lines;
        for (const auto &e : chunkmem().events())
            lines.push_back(describe(e));
        return lines;
    }

    // Every ioctl and the close go to the descriptor that open returned.
    void expect_one_descriptor()
    {
        int fd = -1;
        for (const auto &e : chunkmem().events()) {
            if (e.kind == Kind::Open) {
                fd = e.fd;
            } else if (e.kind != Kind::Mark) {
                EXPECT_EQ(e.fd, fd) << describe(e);
            }
        }
    }

    // The single tool message: the chunk's 4-byte dChunkRef on the tool's service.
    void expect_message(const Transfer &t)
    {
        ASSERT_EQ(calls().size(), 1u);
        ASSERT_EQ(chunkmem().chunks().size(), 1u);
        EXPECT_EQ(calls()[0].service, t.service);
        EXPECT_EQ(calls()[0].length, 4u);
        EXPECT_EQ(hex(calls()[0].bytes), hex(le32(chunkmem().chunks()[0].ref)));
    }
};

// ---------------------------------------------------------------------------
// Every outcome of every transfer.

struct Outcome {
    std::string name;
    int open_error = 0;   // non-zero: open fails with this errno
    int alloc_result = 0; // what CHUNK_MEM_ALLOC_NOCACHE returns
    int32_t sent = 0;     // what the tool's transport call returns
    int free_result = 0;  // what CHUNK_MEM_FREE returns
    int result = 0;
    std::vector<LogLine> lines;

    bool opened() const { return open_error == 0; }
    bool allocated() const { return opened() && alloc_result >= 0; }
    // A READ hands the tool's block over once the exchange succeeded.
    bool delivered() const { return allocated() && sent >= 0; }
};
void PrintTo(const Outcome &o, std::ostream *os)
{
    *os << o.name;
}

std::vector<Outcome> outcomes()
{
    const LogLine open_fail = error("open /dev/chunkmem fail\n");
    const LogLine alloc_fail = error("CHUNK_MEM_ALLOC_NOCACHE fail\n");
    const LogLine free_fail = error("CHUNK_MEM_FREE fail\n");
    return {
        {"Success", 0, 0, 0, 0, 0, {}},
        // Only a negative result fails, on the tool's service and on the device.
        {"PositiveTransportResult", 0, 0, 1, 0, 0, {}},
        {"LargestTransportResult", 0, 0, INT32_MAX, 0, 0, {}},
        {"PositiveIoctlResults", 0, 5, 0, 7, 0, {}},
        {"OpenFails", ENOENT, 0, 0, 0, 1, {open_fail}},
        {"OpenDenied", EACCES, 0, 0, 0, 1, {open_fail}},
        {"AllocFails", 0, -1, 0, 0, 1, {alloc_fail}},
        {"AllocFailsOtherNegative", 0, INT_MIN, 0, 0, 1, {alloc_fail}},
        // A failed exchange logs nothing of its own.
        {"TransportFails", 0, 0, -1, 0, 1, {}},
        {"TransportFailsMostNegative", 0, 0, INT32_MIN, 0, 1, {}},
        {"FreeFails", 0, 0, 0, -1, 1, {free_fail}},
        {"TransportAndFreeFail", 0, 0, -2, -1, 1, {free_fail}},
    };
}

class OutcomeFixture : public ToolTest, public ::testing::WithParamInterface<std::tuple<Transfer, Outcome>> {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        const Outcome &o = std::get<1>(GetParam());
        if (o.open_error != 0)
            chunkmem().fail_open(o.open_error);
        chunkmem().set_alloc_result(o.alloc_result);
        chunkmem().set_free_result(o.free_result);
    }

    // open, alloc, transport, free, close: as far as the outcome gets.
    std::vector<std::string> expected_journal(const Transfer &t)
    {
        const Outcome &o = std::get<1>(GetParam());
        if (!o.opened())
            return {open_line(false)};
        if (!o.allocated())
            return {open_line(), alloc_line(t.chunk_size, o.alloc_result), close_line()};
        if (chunkmem().chunks().size() != 1)
            return {"(one chunk expected)"};
        return {open_line(), alloc_line(t.chunk_size, o.alloc_result), kTransport,
                free_line(chunkmem().chunks()[0], o.free_result), close_line()};
    }
};

class WriteOutcomeTest : public OutcomeFixture {};
class ReadOutcomeTest : public OutcomeFixture {};

TEST_P(WriteOutcomeTest, HandsHeaderAndPayloadOver)
{
    const auto &[t, o] = GetParam();
    const uint32_t length = 24;
    const Header header = caller_header(t, length);
    const Bytes payload = pattern(length, 0x11);
    Caller caller;
    caller.set_header(header);
    caller.set_data(payload);
    const Bytes header_before = caller.header.image();
    const Bytes data_before = caller.data.image();

    Bytes seen;
    // By value: clang 14 cannot capture a structured binding.
    act_as_tool([&, tool_result = o.sent](FakeChunkMem::Chunk &c) {
        seen.assign(c.data, c.data + c.size);
        return tool_result;
    });
    EXPECT_EQ(t.call(caller.header_words(), caller.buffer()), o.result);

    EXPECT_EQ(journal(), expected_journal(t));
    expect_one_descriptor();
    EXPECT_EQ(log(), o.lines);
    if (o.allocated()) {
        expect_message(t);
        // The payload is in the chunk before the tool runs; the rest is untouched.
        EXPECT_EQ(hex(seen), hex(cat({image(header), payload, Bytes(t.room() - length, FakeChunkMem::kFill)})));
    } else {
        EXPECT_TRUE(calls().empty());
    }
    EXPECT_EQ(hex(caller.header.image()), hex(header_before));
    EXPECT_EQ(hex(caller.data.image()), hex(data_before));
}

TEST_P(ReadOutcomeTest, TakesTheToolsBlock)
{
    const auto &[t, o] = GetParam();
    // The caller's length word says 8, the tool's says 40: the tool's counts.
    const Header sent = caller_header(t, 8);
    const Header answer = tool_header(t, 40);
    const Bytes payload = pattern(40, 0x5b);
    Caller caller;
    caller.set_header(sent);

    Bytes seen;
    act_as_tool([&, tool_result = o.sent](FakeChunkMem::Chunk &c) {
        seen.assign(c.data, c.data + c.size);
        std::memcpy(c.data, answer.data(), 16);
        std::copy(payload.begin(), payload.end(), c.data + 16);
        return tool_result;
    });
    EXPECT_EQ(t.call(caller.header_words(), caller.buffer()), o.result);

    EXPECT_EQ(journal(), expected_journal(t));
    expect_one_descriptor();
    EXPECT_EQ(log(), o.lines);
    if (o.allocated()) {
        expect_message(t);
        // Only the header goes in; the payload area is the tool's.
        EXPECT_EQ(hex(seen), hex(cat({image(sent), Bytes(t.room(), FakeChunkMem::kFill)})));
    } else {
        EXPECT_TRUE(calls().empty());
    }
    if (o.delivered()) {
        EXPECT_EQ(hex(caller.header.image()), hex(with(caller.header, image(answer))));
        EXPECT_EQ(hex(caller.data.image()), hex(with(caller.data, payload)));
    } else {
        EXPECT_EQ(hex(caller.header.image()), hex(with(caller.header, image(sent))));
        EXPECT_EQ(hex(caller.data.image()), hex(Sentinel<4096 + 32>().image()));
    }
}

std::string outcome_name(const ::testing::TestParamInfo<std::tuple<Transfer, Outcome>> &p)
{
    return std::get<0>(p.param).name + "_" + std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(Tools, WriteOutcomeTest,
                         ::testing::Combine(::testing::Values(panel_write(64), pq_write()),
                                            ::testing::ValuesIn(outcomes())),
                         outcome_name);
INSTANTIATE_TEST_SUITE_P(Tools, ReadOutcomeTest,
                         ::testing::Combine(::testing::Values(panel_read(64), pq_read()),
                                            ::testing::ValuesIn(outcomes())),
                         outcome_name);

// ---------------------------------------------------------------------------
// Lengths against the chunk.

// A length case: the transfer, the length word, and whether it fits.
struct LengthCase {
    std::string name;
    Transfer transfer;
    uint32_t length;
    bool fits;
};
void PrintTo(const LengthCase &c, std::ostream *os)
{
    *os << c.name;
}

// The same lengths for both directions: the edges of the room in a small
// panel chunk, a page-sized one and one that holds the header alone, and in
// the PQ tool's 832-byte chunk.
std::vector<LengthCase> length_cases(Transfer (*panel)(uint32_t), Transfer (*pq)())
{
    return {
        {"PanelZero", panel(64), 0, true},
        {"PanelRoom", panel(64), 48, true},
        {"PanelRoomPlusOne", panel(64), 49, false},
        {"PanelAll", panel(64), 0xffffffffu, false},
        {"PanelPageRoom", panel(4096), 4080, true},
        {"PanelPageRoomPlusOne", panel(4096), 4081, false},
        {"PanelHeaderOnlyZero", panel(16), 0, true},
        {"PanelHeaderOnlyOne", panel(16), 1, false},
        {"PqZero", pq(), 0, true},
        {"PqRoom", pq(), 816, true},
        {"PqRoomPlusOne", pq(), 817, false},
        {"PqAll", pq(), 0xffffffffu, false},
    };
}

class WriteLengthTest : public ToolTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(WriteLengthTest, FitsTheChunkOrIsRefusedBeforeOpening)
{
    const LengthCase &c = GetParam();
    const Transfer &t = c.transfer;
    const Header header = caller_header(t, c.length);
    const Bytes payload = pattern(c.fits ? c.length : 0, 0x2d);
    Caller caller;
    caller.set_header(header);
    caller.set_data(payload);

    Bytes seen;
    act_as_tool([&](FakeChunkMem::Chunk &c2) {
        seen.assign(c2.data, c2.data + c2.size);
        return 0;
    });
    // A zero-length WRITE reads no payload at all, not even from a null buffer.
    void *data = c.length == 0 ? nullptr : caller.buffer();
    const int result = t.call(caller.header_words(), data);

    if (c.fits) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(log().empty());
        expect_message(t);
        EXPECT_EQ(hex(seen), hex(cat({image(header), payload, Bytes(t.room() - c.length, FakeChunkMem::kFill)})));
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(log(), std::vector<LogLine>{kWriteTooLong});
        EXPECT_TRUE(journal().empty());
        EXPECT_TRUE(calls().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, WriteLengthTest, ::testing::ValuesIn(length_cases(panel_write, pq_write)),
                         [](const auto &p) { return p.param.name; });

class ReadLengthTest : public ToolTest, public ::testing::WithParamInterface<LengthCase> {};

// The tool's length word decides; one beyond the chunk hands over nothing.
TEST_P(ReadLengthTest, ToolsLengthFitsTheChunkOrNothingIsHandedOver)
{
    const LengthCase &c = GetParam();
    const Transfer &t = c.transfer;
    const Header sent = caller_header(t, 0);
    const Header answer = tool_header(t, c.length);
    const Bytes payload = pattern(t.room(), 0x77);
    Caller caller;
    caller.set_header(sent);
    const Bytes header_before = caller.header.image();
    const Bytes data_before = caller.data.image();

    act_as_tool([&](FakeChunkMem::Chunk &chunk) {
        // The tool fills the whole chunk, to its last byte.
        std::memcpy(chunk.data, answer.data(), 16);
        std::copy(payload.begin(), payload.end(), chunk.data + 16);
        return 0;
    });
    const int result = t.call(caller.header_words(), caller.buffer());

    ASSERT_EQ(chunkmem().chunks().size(), 1u);
    EXPECT_EQ(journal(), (std::vector<std::string>{open_line(), alloc_line(t.chunk_size), kTransport,
                                                   free_line(chunkmem().chunks()[0]), close_line()}));
    if (c.fits) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(log().empty());
        EXPECT_EQ(hex(caller.header.image()), hex(with(caller.header, image(answer))));
        EXPECT_EQ(hex(caller.data.image()), hex(with(caller.data, Bytes(payload.begin(), payload.begin() + c.length))));
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(log(), std::vector<LogLine>{kReadTooLong});
        EXPECT_EQ(hex(caller.header.image()), hex(header_before));
        EXPECT_EQ(hex(caller.data.image()), hex(data_before));
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ReadLengthTest, ::testing::ValuesIn(length_cases(panel_read, pq_read)),
                         [](const auto &p) { return p.param.name; });

// A refused READ still frees the chunk; a failing free adds its own line.
TEST_F(ToolTest, RefusedReadWithFailingFreeLogsBoth)
{
    chunkmem().set_free_result(-1);
    const Transfer t = pq_read();
    act_as_tool([&](FakeChunkMem::Chunk &chunk) {
        const Header answer = tool_header(t, 817);
        std::memcpy(chunk.data, answer.data(), 16);
        return 0;
    });
    Caller caller;
    EXPECT_EQ(t.call(caller.header_words(), caller.buffer()), 1);
    EXPECT_EQ(log(), (std::vector<LogLine>{kReadTooLong, error("CHUNK_MEM_FREE fail\n")}));
    EXPECT_EQ(hex(caller.header.image()), hex(Sentinel<32>().image()));
    EXPECT_EQ(hex(caller.data.image()), hex(Sentinel<4096 + 32>().image()));
    ASSERT_EQ(chunkmem().chunks().size(), 1u);
    EXPECT_EQ(journal(), (std::vector<std::string>{open_line(), alloc_line(832), kTransport,
                                                   free_line(chunkmem().chunks()[0], -1), close_line()}));
}

// ---------------------------------------------------------------------------
// The panel tool's chunk size.

struct ChunkSizeCase {
    std::string name;
    uint32_t size;
};
void PrintTo(const ChunkSizeCase &c, std::ostream *os)
{
    *os << c.name;
}

using SizeParam = std::tuple<bool, ChunkSizeCase>; // READ?, size

Transfer panel(const SizeParam &p)
{
    const uint32_t size = std::get<1>(p).size;
    return std::get<0>(p) ? panel_read(size) : panel_write(size);
}

std::string size_name(const ::testing::TestParamInfo<SizeParam> &p)
{
    return (std::get<0>(p.param) ? "Read" : "Write") + std::get<1>(p.param).name;
}

class PanelChunkSizeTest : public ToolTest, public ::testing::WithParamInterface<SizeParam> {};

// Any size from 16 on is allocated exactly, the header always fitting.
TEST_P(PanelChunkSizeTest, AllocatesExactlyTheSizeAsked)
{
    const Transfer t = panel(GetParam());
    Caller caller;
    caller.set_header(caller_header(t, 0));
    act_as_tool([](FakeChunkMem::Chunk &) { return 0; });
    EXPECT_EQ(t.call(caller.header_words(), caller.buffer()), 0);
    EXPECT_TRUE(log().empty());
    ASSERT_EQ(chunkmem().chunks().size(), 1u);
    EXPECT_EQ(chunkmem().chunks()[0].size, t.chunk_size);
    EXPECT_EQ(journal(), (std::vector<std::string>{open_line(), alloc_line(t.chunk_size), kTransport,
                                                   free_line(chunkmem().chunks()[0]), close_line()}));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, PanelChunkSizeTest,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(ChunkSizeCase{"HeaderOnly", 16}, ChunkSizeCase{"OddSize", 17},
                                         ChunkSizeCase{"Small", 100}, ChunkSizeCase{"Page", 4096},
                                         ChunkSizeCase{"PagePlusOne", 4097}, ChunkSizeCase{"Large", 1u << 20})),
    size_name);

class PanelChunkTooSmallTest : public ToolTest, public ::testing::WithParamInterface<SizeParam> {};

// A chunk that cannot hold the header is refused before the device is opened.
TEST_P(PanelChunkTooSmallTest, RefusedBeforeOpening)
{
    const Transfer t = panel(GetParam());
    Caller caller;
    caller.set_header(caller_header(t, 0));
    const Bytes header_before = caller.header.image();
    EXPECT_EQ(t.call(caller.header_words(), caller.buffer()), 1);
    EXPECT_EQ(log(), std::vector<LogLine>{kChunkTooSmall});
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(hex(caller.header.image()), hex(header_before));
    EXPECT_EQ(hex(caller.data.image()), hex(Sentinel<4096 + 32>().image()));
}

INSTANTIATE_TEST_SUITE_P(Tools, PanelChunkTooSmallTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(ChunkSizeCase{"Fifteen", 15}, ChunkSizeCase{"Four", 4},
                                                              ChunkSizeCase{"Zero", 0})),
                         size_name);

// ---------------------------------------------------------------------------
// One record: the allocation fills it, the message is its dChunkRef in place,
// and the free takes it back as the exchange left it.

class RecordTest : public ToolTest, public ::testing::WithParamInterface<Transfer> {};

TEST_P(RecordTest, MessageIsTheAllocatedRecordsFirstWord)
{
    const Transfer &t = GetParam();
    Caller caller;
    caller.set_header(caller_header(t, 0));
    const void *message = nullptr;
    act_as_tool([&](FakeChunkMem::Chunk &) {
        message = transport_message_;
        return 0;
    });
    EXPECT_EQ(t.call(caller.header_words(), caller.buffer()), 0);
    const auto &events = chunkmem().events();
    ASSERT_EQ(events.size(), 5u);
    ASSERT_EQ(events[1].request, FakeChunkMem::kAlloc);
    ASSERT_EQ(events[3].request, FakeChunkMem::kFree);
    EXPECT_EQ(message, events[1].address) << "the message is dChunkRef inside the allocated record";
    EXPECT_EQ(events[3].address, events[1].address) << "the free takes the same record";
}

INSTANTIATE_TEST_SUITE_P(Tools, RecordTest, ::testing::Values(panel_write(64), panel_read(64), pq_write(), pq_read()),
                         [](const auto &p) { return p.param.name; });

// ---------------------------------------------------------------------------
// One call, one chunk: consecutive transfers share nothing.

TEST_F(ToolTest, EveryCallOpensAndAllocatesAfresh)
{
    act_as_tool([](FakeChunkMem::Chunk &) { return 0; });
    Caller caller;
    caller.set_header(caller_header(pq_write(), 4));
    EXPECT_EQ(MID_DISP_PQ_Tool_WRITE(caller.header_words(), caller.buffer()), 0);
    EXPECT_EQ(MID_DISP_PQ_Tool_READ(caller.header_words(), caller.buffer()), 0);
    caller.set_header(caller_header(panel_write(32), 4));
    EXPECT_EQ(MID_DISP_Panel_Tool_WRITE(caller.header_words(), caller.buffer(), 32), 0);
    ASSERT_EQ(chunkmem().chunks().size(), 3u);
    ASSERT_EQ(calls().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(hex(calls()[i].bytes), hex(le32(chunkmem().chunks()[i].ref)));
    std::size_t opens = 0, closes = 0;
    for (const auto &e : chunkmem().events()) {
        opens += e.kind == Kind::Open;
        closes += e.kind == Kind::Close;
    }
    EXPECT_EQ(opens, 3u);
    EXPECT_EQ(closes, 3u);
}

// A process may run with its standard input closed: the device then comes
// back as descriptor 0, a valid descriptor that the transfer uses and closes.
TEST_F(ToolTest, DescriptorZeroIsAValidDevice)
{
    const int saved_stdin = ::dup(0);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(::close(0), 0);

    act_as_tool([](FakeChunkMem::Chunk &) { return 0; });
    Caller caller;
    caller.set_header(caller_header(panel_write(64), 8));
    const int write_result = MID_DISP_Panel_Tool_WRITE(caller.header_words(), caller.buffer(), 64);
    const int read_result = MID_DISP_Panel_Tool_READ(caller.header_words(), caller.buffer(), 64);
    const bool zero_free_after = ::fcntl(0, F_GETFD) < 0; // closed again

    ASSERT_EQ(::dup2(saved_stdin, 0), 0);
    ::close(saved_stdin);

    EXPECT_EQ(write_result, 0);
    EXPECT_EQ(read_result, 0);
    EXPECT_TRUE(zero_free_after) << "descriptor 0 was left open";
    EXPECT_EQ(log(), std::vector<LogLine>{});
    std::size_t on_zero = 0;
    for (const auto &e : chunkmem().events()) {
        if (e.kind == Kind::Mark)
            continue;
        EXPECT_EQ(e.fd, 0) << describe(e);
        on_zero += e.fd == 0;
    }
    EXPECT_EQ(on_zero, 2u * 4u); // open, alloc, free, close, twice
    EXPECT_EQ(calls().size(), 2u);
}

} // namespace
} // namespace dispmw::test
