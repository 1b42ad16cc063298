// SPDX-License-Identifier: MIT
// The table of every export: it names exactly the functions the public
// header declares, and each row makes the one exchange it claims, writes
// no more than its output width, nothing on failure, and leaves no
// descriptor or chunk behind.  The no-heap test, the concurrency test and
// the fuzz targets rely on all of it.
#include "exports.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_chunkmem.h"
#include "harness.h"

namespace dispmw::test {
namespace {

using quality::Caller;
using quality::Channel;
using quality::Export;

std::vector<std::string> header_declarations()
{
    std::ifstream in(DISPMW_PUBLIC_HEADER);
    EXPECT_TRUE(in) << "cannot read " << DISPMW_PUBLIC_HEADER;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The same reading of the header as the exported-symbol check's.
    const std::regex decl(R"(DISPMW_API[ \t\n]+[a-z_0-9 \t]+[ \t\n*]+(MID_[A-Za-z0-9_]+)[ \t]*\()");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1].str());
    return names;
}

std::string joined(const std::vector<std::string> &names)
{
    std::ostringstream os;
    for (const std::string &n : names)
        os << "\n  " << n;
    return os.str();
}

TEST(ExportTable, NamesExactlyTheHeaderDeclarations)
{
    const std::vector<std::string> declared = header_declarations();
    ASSERT_FALSE(declared.empty());

    std::vector<std::string> rows;
    for (const Export &e : quality::exports())
        rows.emplace_back(e.name);
    const std::set<std::string> row_set(rows.begin(), rows.end());
    EXPECT_EQ(row_set.size(), rows.size()) << "a function has two rows";

    const std::set<std::string> declared_set(declared.begin(), declared.end());
    std::vector<std::string> missing, extra;
    std::set_difference(declared_set.begin(), declared_set.end(), row_set.begin(), row_set.end(),
                        std::back_inserter(missing));
    std::set_difference(row_set.begin(), row_set.end(), declared_set.begin(), declared_set.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "declared in the header but not in the table:" << joined(missing);
    EXPECT_TRUE(extra.empty()) << "in the table but not declared in the header:" << joined(extra);
}

std::vector<const Export *> all_rows()
{
    std::vector<const Export *> rows;
    for (const Export &e : quality::exports())
        rows.push_back(&e);
    return rows;
}

bool is_tool(const Export &e)
{
    return e.channel == Channel::ToolRead || e.channel == Channel::ToolWrite;
}

class ExportRowTest : public ChannelTest, public ::testing::WithParamInterface<const Export *> {
protected:
    static constexpr uint8_t kTag = 0x3c;
    static constexpr uint8_t kFill = 0xa5;

    void SetUp() override
    {
        ChannelTest::SetUp();
        FakeChunkMem::instance().reset();
    }

    Caller fresh() const
    {
        Caller c;
        c.prepare(kTag, kFill, Caller::default_tool_length(kTag));
        return c;
    }

    // A driver that answers `result` and writes `fill` over every byte of
    // the message it may answer in (the tool messages carry only the chunk's
    // name, which the library frees by afterwards).
    void answer(int32_t result, uint8_t fill)
    {
        transport().set_handler([result, fill](uint32_t service, void *msg, uint32_t length) {
            const std::size_t from = service == 9 ? 4 : 0;
            if (length > 4 || (service != 12 && service != 7))
                std::memset(static_cast<uint8_t *>(msg) + from, fill, length - from);
            return result;
        });
    }

    void expect_nothing_held()
    {
        EXPECT_EQ(FakeChunkMem::instance().open_descriptors(), 0u);
        EXPECT_EQ(FakeChunkMem::instance().live_chunks(), 0u);
    }
};

TEST_P(ExportRowTest, MakesTheExchangeItsRowGivesAndWritesOnlyItsOutputs)
{
    const Export &e = *GetParam();
    answer(0, 0xc3);
    Caller c = fresh();
    const Caller before = c;
    EXPECT_EQ(e.call(c), 0);

    if (e.channel == Channel::Local) {
        EXPECT_TRUE(calls().empty());
    } else {
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].service, e.service);
        EXPECT_EQ(calls()[0].length, e.length);
    }
    // Every byte after the command code is an argument (the tag) or zero,
    // or the fixed selector 1 of a non-Ex form: what lets the concurrency
    // test tell whose record it sees.
    if (e.service == 9) {
        const Bytes &sent = calls()[0].bytes;
        for (std::size_t i = 4; i < sent.size(); ++i)
            EXPECT_TRUE(sent[i] == 0 || sent[i] == kTag || (i == 4 && sent[i] == 1))
                << "byte " << i << " is " << int(sent[i]);
    }
    if (is_tool(e)) {
        // The message names the chunk that holds the caller's header.
        FakeChunkMem::Chunk *chunk =
            FakeChunkMem::instance().find(calls()[0].bytes[0] | calls()[0].bytes[1] << 8 | calls()[0].bytes[2] << 16 |
                                          uint32_t(calls()[0].bytes[3]) << 24);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->size, e.service == 12 ? c.chunk_size : quality::kPqChunkBytes);
        EXPECT_EQ(std::memcmp(c.header, before.header, sizeof c.header), 0);
    }
    expect_nothing_held();
    const Bytes untouched(sizeof c.out - e.out_width, kFill);
    EXPECT_EQ(hex(Bytes(c.out + e.out_width, c.out + sizeof c.out)), hex(untouched))
        << "written beyond the row's output width";
    EXPECT_EQ(std::memcmp(c.in, before.in, sizeof c.in), 0) << "an input block was written";
}

TEST_P(ExportRowTest, FailureWritesNoOutput)
{
    const Export &e = *GetParam();
    answer(-1, 0xc3);
    Caller c = fresh();
    const Caller before = c;
    EXPECT_EQ(e.call(c), e.channel == Channel::Local ? 0 : 1);
    if (e.channel != Channel::Local) {
        EXPECT_EQ(hex(Bytes(c.out, c.out + sizeof c.out)), hex(Bytes(sizeof c.out, kFill)));
        EXPECT_EQ(std::memcmp(c.header, before.header, sizeof c.header), 0);
        EXPECT_EQ(std::memcmp(c.payload, before.payload, sizeof c.payload), 0);
        EXPECT_EQ(std::memcmp(c.pq_entry, before.pq_entry, sizeof c.pq_entry), 0);
    }
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(EveryExport, ExportRowTest, ::testing::ValuesIn(all_rows()),
                         [](const auto &p) { return std::string(p.param->name); });

} // namespace
} // namespace dispmw::test
