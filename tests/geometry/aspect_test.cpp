// SPDX-License-Identifier: MIT
// Aspect, span mode, frame rate, source information and the timing formats:
// every byte on the wire, the log lines, the result rule, the outputs at
// their widths, and the reply values the span mode and format queries keep
// from the caller.
#include "command_cases.h"
#include "dispmw.h"
#include "harness.h"

namespace dispmw::test {
namespace {

// Builds tables of wire-level cases and hands them to the shared parameterised suites
// CommandSetterTest and CommandQueryTest. A setter row holds a name, a call, the bytes that must
// be sent and the log lines. A query row adds the reply to plant and the outputs expected in the
// caller's storage, between the sent bytes and the log lines. Reply offsets count from the start
// of the record, whose first four bytes are the command code, while output offsets count from the
// start of OutputStorage, so the two often differ for one value.
std::vector<SetterCase> setter_cases()
{
    // The expected bytes follow record order, not argument order. SetDispAspect(1, 2, 3) must send
    // code 4, then 3 as a word, then the bytes 1 and 2, then two zero bytes that bring the record
    // to 12. Values with the top bit set expose a field that is narrowed, and 0xffffffff goes out
    // unchanged even where the log shows it as -1.
    return {
        // The span mode prints as a signed decimal.
        {"SetDispSpanMode_AllOnes",
         [] { return MID_DISP_SetDispSpanMode(0x01020304, 0xffffffff); },
         cat({le32(53), le32(0x01020304), {0xff, 0xff, 0xff, 0xff}}),
         {debug("Set span mode:=-1\n")}},
        {"SetDispSpanMode_TopBit",
         [] { return MID_DISP_SetDispSpanMode(0xffffffff, 0x80000000); },
         cat({le32(53), le32(0xffffffff), le32(0x80000000)}),
         {debug("Set span mode:=-2147483648\n")}},
        {"SetDispSpanMode_Two",
         [] { return MID_DISP_SetDispSpanMode(0, 2); },
         cat({le32(53), le32(0), le32(2)}),
         {debug("Set span mode:=2\n")}},
        // The last argument comes first in the record.
        {"SetDispAspect_Example",
         [] { return MID_DISP_SetDispAspect(0x1, 0x2, 0x3); },
         {0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00},
         {debug("bExpMode=0x1\n"), debug("bAspectRatio=0x2\n"), debug("dAspectRatioExt=0x3\n")}},
        {"SetDispAspect_HighBits",
         [] { return MID_DISP_SetDispAspect(0xff, 0x80, 0xfedcba98); },
         cat({le32(4), le32(0xfedcba98), {0xff, 0x80, 0, 0}}),
         {debug("bExpMode=0xff\n"), debug("bAspectRatio=0x80\n"), debug("dAspectRatioExt=0xfedcba98\n")}},
        // The rate first, the selector after it; only the rate is logged.
        {"SetDispFrmRate",
         [] { return MID_DISP_SetDispFrmRate(0x3c, 0xa1b2c3d4); },
         cat({le32(23), le32(0x3c), le32(0xa1b2c3d4)}),
         {debug("dFrmRate=0x3c\n")}},
        {"SetDispFrmRate_AllOnes",
         [] { return MID_DISP_SetDispFrmRate(0xffffffff, 0); },
         cat({le32(23), le32(0xffffffff), le32(0)}),
         {debug("dFrmRate=0xffffffff\n")}},
    };
}

// The prefix must be unique for this fixture within a source file. ValuesIn copies the rows, so
// passing a temporary vector is fine.
INSTANTIATE_TEST_SUITE_P(Aspect, CommandSetterTest, ::testing::ValuesIn(setter_cases()), CaseName());

// These rows expect an empty log, and each output must carry the reply's bits unchanged.
std::vector<QueryCase> plain_query_cases()
{
    // Sends a 16-byte record: code 9, the source and eight zero bytes. The halfwords at reply
    // bytes 8, 10 and 12 must land at storage bytes 2, 6 and 10. The two-byte gaps matter: a
    // 32-bit write of the first value would spill into bytes 4 and 5, which no output covers.
    const auto mem_info = [](std::string name, std::function<int(OutputStorage &)> call, uint32_t src_id) {
        return QueryCase{name,
                         std::move(call),
                         cat({le32(9), le32(src_id), zeros(8)}),
                         reply_over(16, {{8, le16(0xffff)}, {10, le16(0x8001)}, {12, le16(0x1234)}}),
                         {{2, le16(0xffff)}, {6, le16(0x8001)}, {10, le16(0x1234)}},
                         {}};
    };
    // Narrow outputs sit apart, as in GetDispAspect with bytes 1 and 3, so that a write that is
    // too wide touches a neighbour.
    return {
        // 20 bytes out, one byte back.
        {"GetSrcAfd",
         [](OutputStorage &s) { return MID_DISP_GetSrcAfd(s.at<uint8_t>(9)); },
         cat({le32(3), zeros(16)}),
         reply_over(20, {{4, {0xff}}}),
         {{9, {0xff}}},
         {}},
        {"GetDispAspect",
         [](OutputStorage &s) { return MID_DISP_GetDispAspect(s.at<uint8_t>(1), s.at<uint8_t>(3), s.at<uint32_t>(8)); },
         cat({le32(5), zeros(8)}),
         reply_over(12, {{4, le32(0x80402010)}, {8, {0xfe, 0x7f}}}),
         {{1, {0xfe}}, {3, {0x7f}}, {8, le32(0x80402010)}},
         {}},
        {"GetCodecSize",
         [](OutputStorage &s) { return MID_DISP_GetCodecSize(0x89abcdef, s.at<uint32_t>(4), s.at<uint32_t>(12)); },
         cat({le32(8), le32(0x89abcdef), zeros(8)}),
         {{8, le32(0xffffffff)}, {12, le32(0x80000001)}},
         {{4, le32(0xffffffff)}, {12, le32(0x80000001)}},
         {}},
        // The three 16-bit values, each at its width; bytes 14 and 15 are not read.
        mem_info(
            "GetSrcMemInfoEx",
            [](OutputStorage &s) {
                // Offsets 2, 6 and 10 must match the outputs listed in mem_info, and the source
                // here must equal the one passed after the lambda.
                return MID_DISP_GetSrcMemInfoEx(0xfedcba98, s.at<uint16_t>(2), s.at<uint16_t>(6), s.at<uint16_t>(10));
            },
            0xfedcba98),
        // The same record with source 0.
        mem_info(
            "GetSrcMemInfo",
            [](OutputStorage &s) {
                // The call takes no source argument, so the 0 passed to mem_info is what bytes 4
                // to 7 must hold.
                return MID_DISP_GetSrcMemInfo(s.at<uint16_t>(2), s.at<uint16_t>(6), s.at<uint16_t>(10));
            },
            0),
        // No range: whatever the driver answers is handed out.
        {"GetDispFrmRate",
         [](OutputStorage &s) { return MID_DISP_GetDispFrmRate(s.at<uint32_t>(8), 0x55aa00ff); },
         cat({le32(24), le32(0), le32(0x55aa00ff)}),
         reply_over(12, {{4, le32(0xffffffff)}}),
         {{8, le32(0xffffffff)}},
         {}},
    };
}

// The span mode and format queries with a value at each end of the range.
std::vector<QueryCase> known_value_cases()
{
    // The mode follows the code and the selector, hence reply byte 8. The empty log also proves
    // that a known mode raises no warning.
    const auto span = [](std::string name, uint32_t mode) {
        return QueryCase{name,
                         [](OutputStorage &s) { return MID_DISP_GetDispSpanMode(0x11223344, s.at<uint32_t>(8)); },
                         cat({le32(54), le32(0x11223344), le32(0)}),
                         {{8, le32(mode)}},
                         {{8, le32(mode)}},
                         {}};
    };
    // There is no selector in this record, so the format comes back at reply byte 4 and moves to
    // storage byte 8.
    const auto atg = [](std::string name, uint32_t format) {
        return QueryCase{name,
                         [](OutputStorage &s) { return MID_DISP_GetATGFormat(s.at<uint32_t>(8)); },
                         cat({le32(42), le32(0)}),
                         {{4, le32(format)}},
                         {{8, le32(format)}},
                         {}};
    };
    // Format and rate type go to separate storage words, 4 and 12. With 4 and 2 in the reply,
    // swapped outputs would fail.
    const auto dtg = [](std::string name, uint32_t format, uint32_t rate_type) {
        return QueryCase{name,
                         [](OutputStorage &s) { return MID_DISP_GetDTGFormat(s.at<uint32_t>(4), s.at<uint32_t>(12)); },
                         cat({le32(43), zeros(8)}),
                         {{4, le32(format)}, {8, le32(rate_type)}},
                         {{4, le32(format)}, {12, le32(rate_type)}},
                         {}};
    };
    // The known ranges are 0 to 3 for the span mode, 0 to 4 for both formats and 0 to 2 for the
    // frame rate type.
    return {
        span("GetDispSpanMode_0", 0),  span("GetDispSpanMode_1", 1),  span("GetDispSpanMode_3", 3),
        atg("GetATGFormat_0", 0),      atg("GetATGFormat_4", 4),      dtg("GetDTGFormat_0_0", 0, 0),
        dtg("GetDTGFormat_4_2", 4, 2), dtg("GetDTGFormat_2_1", 2, 1),
    };
}

// Stray values: a warning, the output as it was, and still success.  The
// storage's sentinel word 0xa5a5a5a5 is itself outside every known range.
std::vector<QueryCase> stray_value_cases()
{
    // The empty output list means that the storage must stay untouched, although the reply does
    // carry the mode.
    const auto span = [](std::string name, uint32_t mode) {
        return QueryCase{name,
                         [](OutputStorage &s) { return MID_DISP_GetDispSpanMode(7, s.at<uint32_t>(8)); },
                         cat({le32(54), le32(7), le32(0)}),
                         {{8, le32(mode)}},
                         {},
                         {warn("unknown span mode\n")}};
    };
    // Same record and reply layout as in the known-value table; only the expected outputs and log
    // differ.
    const auto atg = [](std::string name, uint32_t format) {
        return QueryCase{name,
                         [](OutputStorage &s) { return MID_DISP_GetATGFormat(s.at<uint32_t>(8)); },
                         cat({le32(42), le32(0)}),
                         {{4, le32(format)}},
                         {},
                         {warn("unknown ATG format\n")}};
    };
    // The two values are judged separately, so each row states which outputs survive and which
    // warnings appear.
    const auto dtg = [](std::string name, uint32_t format, uint32_t rate_type, std::vector<Patch> outputs,
                        std::vector<LogLine> lines) {
        return QueryCase{name,
                         [](OutputStorage &s) { return MID_DISP_GetDTGFormat(s.at<uint32_t>(4), s.at<uint32_t>(12)); },
                         cat({le32(43), zeros(8)}),
                         {{4, le32(format)}, {8, le32(rate_type)}},
                         std::move(outputs),
                         std::move(lines)};
    };
    // Each range is tested one past its end: 4, 5 and 3. The values 0x80000000 and 0xffffffff
    // would slip under an upper limit compared as signed numbers. When both DTG values are stray,
    // the format warning comes first.
    return {
        span("GetDispSpanMode_4", 4),
        span("GetDispSpanMode_TopBit", 0x80000000),
        span("GetDispSpanMode_AllOnes", 0xffffffff),
        atg("GetATGFormat_5", 5),
        atg("GetATGFormat_AllOnes", 0xffffffff),
        // A stray format does not keep the frame rate type from the caller.
        dtg("GetDTGFormat_7_2", 7, 2, {{12, le32(2)}}, {warn("unknown DTG format\n")}),
        dtg("GetDTGFormat_4_3", 4, 3, {{4, le32(4)}}, {warn("unknown frame rate type\n")}),
        dtg("GetDTGFormat_5_AllOnes", 5, 0xffffffff, {},
            {warn("unknown DTG format\n"), warn("unknown frame rate type\n")}),
        dtg("GetDTGFormat_AllOnes_0", 0xffffffff, 0, {{12, le32(0)}}, {warn("unknown DTG format\n")}),
        dtg("GetDTGFormat_0_TopBit", 0, 0x80000000, {{4, le32(0)}}, {warn("unknown frame rate type\n")}),
    };
}

// The three query tables share one fixture, so their prefixes must differ.
INSTANTIATE_TEST_SUITE_P(Plain, CommandQueryTest, ::testing::ValuesIn(plain_query_cases()), CaseName());
INSTANTIATE_TEST_SUITE_P(KnownValue, CommandQueryTest, ::testing::ValuesIn(known_value_cases()), CaseName());
// A row has no field for the result, so stray values face the same result check as known ones.
INSTANTIATE_TEST_SUITE_P(StrayValue, CommandQueryTest, ::testing::ValuesIn(stray_value_cases()), CaseName());

} // namespace
} // namespace dispmw::test
