// SPDX-License-Identifier: MIT
// Test harness: a scripted fake of the driver IPC transport and a capture of
// the library's log lines through liblog's own logger hook.
//
// The fake defines IPC_FunctionCall in the test program itself; the program
// exports it, so it takes over every call the library makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace dispmw::test {

using Bytes = std::vector<uint8_t>;

// Little-endian byte images of values, for building expected records.
Bytes le16(uint16_t v);
Bytes le32(uint32_t v);
Bytes le64(uint64_t v);
Bytes zeros(std::size_t n);
// Concatenates pieces: cat({le32(6), le32(-16), ...}).
Bytes cat(std::initializer_list<Bytes> parts);
std::string hex(const Bytes &bytes);

// One message as the library handed it to the transport.
struct Message {
    uint32_t service = 0;
    uint32_t length = 0;
    Bytes bytes; // `length` bytes, as they were when the call was made
};

// What the fake does on one call: write `writes` over the message (the
// driver's reply), then return `result`.
struct Patch {
    std::size_t offset;
    Bytes bytes;
};
struct Answer {
    int32_t result = 0;
    std::vector<Patch> writes;
};

class FakeTransport {
public:
    using Handler = std::function<int32_t(uint32_t service, void *msg, uint32_t length)>;

    static FakeTransport &instance();

    void reset();
    // Answers are used in order, one per call; with none left a call returns 0.
    void script(Answer answer) { answers_.push_back(std::move(answer)); }
    void answer(int32_t result, std::vector<Patch> writes = {}) { script({result, std::move(writes)}); }
    // Replaces the scripted answers: the handler acts as the driver.
    void set_handler(Handler handler) { handler_ = std::move(handler); }

    const std::vector<Message> &calls() const { return calls_; }

    int32_t call(uint32_t service, void *msg, uint32_t length);

private:
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    Handler handler_;
    std::vector<Message> calls_;
};

// Lines at DEBUG, INFO, WARN and ERROR under the library's tag.
inline LogLine debug(std::string text)
{
    return log_debug(std::move(text));
}
inline LogLine info(std::string text)
{
    return log_info(std::move(text));
}
inline LogLine warn(std::string text)
{
    return log_warn(std::move(text));
}
inline LogLine error(std::string text)
{
    return log_error(std::move(text));
}

// Storage filled with a sentinel byte, to show which bytes an output wrote.
template <std::size_t N>
struct Sentinel {
    static constexpr uint8_t kFill = 0xa5;
    alignas(8) uint8_t bytes[N];
    Sentinel() { std::memset(bytes, kFill, N); }
    template <typename T>
    T *at(std::size_t offset)
    {
        return reinterpret_cast<T *>(bytes + offset);
    }
    Bytes image() const { return Bytes(bytes, bytes + N); }
};

// Resets the fake transport and the log capture before each test.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override;

    FakeTransport &transport() { return FakeTransport::instance(); }
    const std::vector<Message> &calls() { return transport().calls(); }
    std::vector<LogLine> log() { return LogCapture::lines(); }
};

} // namespace dispmw::test
