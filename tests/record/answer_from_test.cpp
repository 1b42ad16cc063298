// SPDX-License-Identifier: MIT
// dispsimd --answer-from's matching on its own: by service, command and
// keys, in recorded order per key, the recorded failure given back, the
// unmatched counted or refused, and a tool READ's payload cut to the chunk
// it comes in.
#include "sim/daemon/answer_from.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"

namespace {

using dispmw::sim::AnswerFrom;
namespace catalogue = dispmw::catalogue;

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char two[3];
    for (const uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// A message of `name` with its key fields set (by name) and the rest zero.
std::vector<uint8_t> message(const char *name, std::initializer_list<std::pair<const char *, uint32_t>> fields)
{
    const catalogue::Command *c = catalogue::find(name);
    EXPECT_NE(c, nullptr) << name;
    std::vector<uint8_t> m(c->length);
    std::memcpy(m.data(), &c->code, sizeof c->code);
    for (const auto &[field, value] : fields) {
        const catalogue::Field *f = c->field(field);
        EXPECT_NE(f, nullptr) << field;
        std::memcpy(m.data() + f->offset, &value, std::min<std::size_t>(f->width, sizeof value));
    }
    return m;
}

class AnswerFromTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("answer_from_test." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A recording of these calls: {service, request, reply, result, chunk json}.
    struct Call {
        uint32_t service;
        std::vector<uint8_t> request;
        std::vector<uint8_t> reply;
        int32_t result;
        std::string chunk; // `,"chunk":{...}` or empty
    };
    std::unique_ptr<AnswerFrom> load(const std::vector<Call> &calls, bool strict)
    {
        const std::filesystem::path file = dir_ / "rec";
        std::ofstream out(file);
        out << R"({"format":"dispmw-recording","version":"1.0","pid":7})"
            << "\n";
        uint64_t n = 0;
        for (const Call &c : calls)
            out << R"({"n":)" << ++n << R"(,"pid":7,"service":)" << c.service << R"(,"request":")" << hex(c.request)
                << R"(","reply":")" << hex(c.reply) << R"(","result":)" << c.result << c.chunk << "}\n";
        out << R"({"pid":7,"end":{"how":"exit"}})"
            << "\n";
        out.close();
        std::string error;
        std::unique_ptr<AnswerFrom> a = AnswerFrom::load(file.string(), strict, &error);
        EXPECT_NE(a, nullptr) << error;
        return a;
    }

    static std::optional<AnswerFrom::Answer> ask(AnswerFrom &a, std::vector<uint8_t> &m)
    {
        const catalogue::Decoded d = catalogue::decode(9, m.data(), m.size());
        return a.answer(9, d.command, m, {});
    }

    std::filesystem::path dir_;
};

TEST_F(AnswerFromTest, MatchesByKeysInRecordedOrderPerKey)
{
    // GetDispWin keyed by mask and display: two recorded for display 0, one for display 1.
    std::vector<uint8_t> d0 = message("GetDispWin", {{"mask", 1}, {"disp", 0}});
    std::vector<uint8_t> d1 = message("GetDispWin", {{"mask", 1}, {"disp", 1}});
    std::vector<uint8_t> first = message("GetDispWin", {{"mask", 1}, {"disp", 0}});
    std::vector<uint8_t> second = first;
    std::vector<uint8_t> other = d1;
    first[first.size() - 4] = 0x11; // different window heights in each answer
    second[second.size() - 4] = 0x22;
    other[other.size() - 4] = 0x33;
    const std::unique_ptr<AnswerFrom> a =
        load({{9, d0, first, 0, ""}, {9, d0, second, -1, ""}, {9, d1, other, 0, ""}}, false);
    ASSERT_NE(a, nullptr);

    std::vector<uint8_t> m = d1; // display 1 first: its own recorded call, not the first one
    auto r = ask(*a, m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->recorded, 3u);
    EXPECT_EQ(m, other);
    m = d0;
    r = ask(*a, m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0);
    EXPECT_EQ(m, first);
    m = d0;
    r = ask(*a, m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, -1); // the recorded failure, given back
    EXPECT_EQ(m, second);
    m = d0;
    EXPECT_FALSE(ask(*a, m)); // none left of that key: the model's
    EXPECT_EQ(m, d0);
    std::vector<uint8_t> unknown = message("GetSrcWin", {{"mask", 1}});
    EXPECT_FALSE(ask(*a, unknown));
    const nlohmann::json s = a->status_json();
    EXPECT_EQ(s["matched"], 3);
    EXPECT_EQ(s["unmatched"], 2);
    EXPECT_EQ(s["left"], 0);
}

// The last recorded call is said once; a rewind answers from the first again.
TEST_F(AnswerFromTest, AUsedUpRecordingIsSaidOnceAndRewound)
{
    std::vector<uint8_t> hue = message("GetHue", {{"disp", 0}});
    std::vector<uint8_t> answered = hue;
    answered[answered.size() - 4] = 0x34;
    const std::unique_ptr<AnswerFrom> a = load({{9, hue, answered, 0, ""}, {9, hue, hue, -5, ""}}, false);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->just_used_up()); // nothing answered yet
    std::vector<uint8_t> m = hue;
    ASSERT_TRUE(ask(*a, m));
    EXPECT_FALSE(a->just_used_up());
    m = hue;
    ASSERT_TRUE(ask(*a, m));
    EXPECT_TRUE(a->just_used_up());
    EXPECT_FALSE(a->just_used_up()) << "said twice";
    EXPECT_EQ(a->status_json()["used_up"], true);
    EXPECT_NE(a->status_text().find("0 recorded calls left (used up: 'dispsim rewind' starts it again)\n"),
              std::string::npos)
        << a->status_text();
    m = hue;
    EXPECT_FALSE(ask(*a, m));

    a->rewind();
    const nlohmann::json s = a->status_json();
    EXPECT_EQ(s["left"], 2);
    EXPECT_EQ(s["matched"], 0);
    EXPECT_EQ(s["unmatched"], 0);
    m = hue;
    const auto again = ask(*a, m);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->recorded, 1u);
    EXPECT_EQ(m, answered);
    m = hue;
    ASSERT_TRUE(ask(*a, m));
    EXPECT_TRUE(a->just_used_up()) << "said again after a rewind";
}

TEST_F(AnswerFromTest, StrictRefusesWhatItDoesNotHold)
{
    std::vector<uint8_t> hue = message("SetHue", {{"disp", 0}});
    const std::unique_ptr<AnswerFrom> a = load({{9, hue, hue, 0, ""}}, true);
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> m = message("SetHue", {{"disp", 1}});
    const auto r = ask(*a, m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, AnswerFrom::kUnmatched);
    EXPECT_EQ(r->recorded, 0u);
}

TEST_F(AnswerFromTest, AToolReadGetsThePayloadCutToItsChunk)
{
    // Recorded: a panel READ of selector 7 answered with 32 bytes of payload.
    std::vector<uint8_t> before(16, 0);
    before[0] = 7;
    before[12] = 1; // word 3: read
    std::vector<uint8_t> after = before;
    after[8] = 32; // word 2: the length
    for (int i = 0; i < 32; ++i)
        after.push_back(static_cast<uint8_t>(0xa0 + i));
    const std::vector<uint8_t> ref = {1, 0, 0, 0};
    const std::string chunk =
        R"(,"chunk":{"ref":1,"size":4096,"before":")" + hex(before) + R"(","after":")" + hex(after) + R"("})";
    const std::unique_ptr<AnswerFrom> a = load({{12, ref, ref, 0, chunk}, {12, ref, ref, 0, chunk}}, false);
    ASSERT_NE(a, nullptr);
    const catalogue::Command *tool = catalogue::find("Panel_Tool");
    ASSERT_NE(tool, nullptr);

    std::vector<uint8_t> m = {9, 0, 0, 0};
    std::vector<uint8_t> room = before;
    room.resize(64, 0xee);
    auto r = a->answer(12, tool, m, room);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + 48), after);
    EXPECT_EQ(room[48], 0xee);

    std::vector<uint8_t> small = before;
    small.resize(24, 0xee); // a chunk with room for 8 bytes of it
    r = a->answer(12, tool, m, small);
    ASSERT_TRUE(r);
    EXPECT_EQ(small[8], 8); // the length word cut to the room
    EXPECT_EQ(small[16], 0xa0);
    EXPECT_EQ(small[23], 0xa7);

    // A write of the same selector is another key.
    std::vector<uint8_t> write = before;
    write[12] = 0;
    EXPECT_FALSE(a->answer(12, tool, m, write));
}

} // namespace
