// SPDX-License-Identifier: MIT
#include "harness.h"

#include <cstdio>

// Plays the driver's side of the IPC and records what is sent and logged. Each IPC_FunctionCall
// goes to the one FakeTransport, which stores the message, then lets the handler or the next
// scripted answer reply in place. Log lines reach the one LogCapture through capture. Both objects
// outlive a single test, so ChannelTest::SetUp empties them first.
extern "C" int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength)
{
    return dispmw::test::FakeTransport::instance().call(dService, pMsg, dLength);
}

namespace dispmw::test {

Bytes le16(uint16_t v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
Bytes le64(uint64_t v)
{
    // Low word first: 0x0102030405060708 gives 08 07 06 05 04 03 02 01.
    return cat({le32(uint32_t(v)), le32(uint32_t(v >> 32))});
}
Bytes zeros(std::size_t n)
{
    return Bytes(n, 0);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string hex(const Bytes &bytes)
{
    std::string out;
    // Holds the longest piece: a space, two hex digits and the terminating NUL.
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", bytes[i]);
        out += b;
    }
    return out;
}

FakeTransport &FakeTransport::instance()
{
    static FakeTransport fake;
    return fake;
}

void FakeTransport::reset()
{
    answers_.clear();
    next_ = 0;
    handler_ = nullptr;
    calls_.clear();
}

int32_t FakeTransport::call(uint32_t service, void *msg, uint32_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(msg);
    // Copied before anything can write to msg, so calls() keeps the request, not the reply.
    calls_.push_back({service, length, Bytes(bytes, bytes + length)});
    // A handler returns early, so next_ stays put and no scripted answer is used up.
    if (handler_)
        return handler_(service, msg, length);
    if (next_ >= answers_.size())
        return 0;
    const Answer &a = answers_[next_++];
    for (const Patch &p : a.writes) {
        // A patch beyond the message is a fault in the test, not in the library.
        if (p.offset + p.bytes.size() > length) {
            ADD_FAILURE() << "reply patch at " << p.offset << " runs past the " << length << "-byte message";
            // Only this patch is dropped; later ones still apply and the scripted result is
            // returned.
            continue;
        }
        std::memcpy(static_cast<uint8_t *>(msg) + p.offset, p.bytes.data(), p.bytes.size());
    }
    return a.result;
}

void ChannelTest::SetUp()
{
    LogCapture::start();
    FakeTransport::instance().reset();
}

} // namespace dispmw::test
