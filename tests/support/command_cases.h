// SPDX-License-Identifier: MIT
// Table-driven checks shared by the command tests.  A test file lists its
// cases -- the call, the record it must send, the lines it must write, what
// the driver answers and what the caller must then hold -- and instantiates
// CommandSetterTest or CommandQueryTest with them; the checks live here once:
//
//   setters: the record goes out once on the display service, every line is
//            already written when the transport is called; any non-zero
//            transport result gives 1 and the error line after those lines;
//            whatever the driver writes back is not read.
//   queries: the request goes out once with its reply fields zero and no line
//            before it; on success the outputs hold the reply at their widths
//            and nothing else in the caller's storage changes; on failure
//            nothing changes and the error line is the only line.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace dispmw::test {

// Transport results that must all fail a display command.
inline constexpr int32_t kFailures[] = {1, -1, 2, INT32_MIN, INT32_MAX};

// The service every display command goes out on.
inline constexpr uint32_t kDisplayService = 9;

struct SetterCase {
    std::string name;
    std::function<int()> call;
    Bytes record;
    std::vector<LogLine> lines; // all written before sending, in this order
    bool silent = false;        // a failure gives 1 with no error line
};

// Outputs live inside sentinel-filled storage, so that a write outside an
// output's width, or to the wrong output, shows.
using OutputStorage = Sentinel<48>;

struct QueryCase {
    std::string name;
    std::function<int(OutputStorage &)> call;
    Bytes request;                   // the keys, every reply field zero
    std::vector<Patch> reply;        // what the driver writes back over it
    std::vector<Patch> outputs;      // what the storage then holds; the rest untouched
    std::vector<LogLine> lines = {}; // written after a successful exchange
    // The reply writes every byte an output is taken from, so the outputs
    // must not change when the driver first fills the whole record with junk.
    // False where the zeroed request fields are themselves the answer.
    bool reply_covers_outputs = true;
};

void PrintTo(const SetterCase &c, std::ostream *os);
void PrintTo(const QueryCase &c, std::ostream *os);

// Names the instantiated tests after their cases.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
};

// The image of untouched storage with `outputs` written over it.
Bytes storage_with(const std::vector<Patch> &outputs);

// A reply that first fills the whole `length`-byte record with a stray byte,
// then writes the fields that count.
std::vector<Patch> reply_over(std::size_t length, std::vector<Patch> fields);

// A fixture whose fake driver also notes which lines were already written
// when the library handed it the message.
class CommandTest : public ChannelTest {
protected:
    // The handler refers to this fixture: it must not outlive it.
    void TearDown() override { transport().set_handler(nullptr); }

    // The next call: note the log, write `writes` over the message, return `result`.
    void answer_noting_log(int32_t result, std::vector<Patch> writes = {});
    // Exactly one message went out, on the display service, holding `record`.
    void expect_sent_once(const Bytes &record);

    std::vector<LogLine> logged_at_send_;
};

class CommandSetterTest : public CommandTest, public ::testing::WithParamInterface<SetterCase> {};

class CommandQueryTest : public CommandTest, public ::testing::WithParamInterface<QueryCase> {
protected:
    // The answers a query is tried with: its reply as given, and, where the
    // reply covers every output, the same reply laid over junk in every byte
    // of the record (the code and the keys included), so that an output read
    // from the wrong offset or at the wrong width picks up junk.
    struct Reply {
        const char *label;
        std::vector<Patch> writes;
    };
    static std::vector<Reply> replies(const QueryCase &c);
};

} // namespace dispmw::test
