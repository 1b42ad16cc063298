// SPDX-License-Identifier: MIT
// Fuzz target: the driver simulator's message handling, one connection's
// packets fed straight to its session (no socket), against a driver with a
// small carve-out.
//
// Input:
//   byte 0       flags: bit 0 the harness greets first (a valid Hello),
//                bit 1 the trace is JSON (else text)
//   byte 1       a chunk the harness allocates first, in 16-byte units (0: none)
//   bytes 2-17   the chunk's first 16 bytes (a tool header)
//   then packets, each a 2-byte little-endian length and that many bytes
//   (the last one takes what is left, a lone last byte is a packet of its
//   own); a length of 0xffff stands for a
//   packet longer than the session takes, its bytes padded with zeros.
//   A tool message (4 bytes on services 7 or 12) that names chunk 0 names
//   the harness's chunk instead, so the fuzzer reaches the tool services.
//
// What must hold for every input (a breach aborts):
//   - every packet gets exactly one reply, a whole frame of our version
//     whose length matches its payload;
//   - a framed request gets its own answer type (Call: Answer, with as many
//     bytes as the call; ChunkAlloc/ChunkFree: ChunkReply with a grant;
//     Control: ControlReply; Hello: HelloReply with the carve-out) or an
//     Error, anything else an Error;
//   - a granted chunk lies within the carve-out;
//   - once the session is over, every chunk it held is back in the pool.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "sim/daemon/chunks.h"
#include "sim/daemon/driver.h"
#include "sim/daemon/session.h"
#include "sim/daemon/trace.h"
#include "sim/protocol.h"
#include "wire/services.h"

using namespace dispmw::sim;

namespace {

constexpr uint64_t kCarveout = 1 << 20;
constexpr std::size_t kPreamble = 18;
constexpr uint16_t kOversized = 0xffff;

struct World {
    Trace text;
    Trace json;
    std::unique_ptr<Driver> text_driver;
    std::unique_ptr<Driver> json_driver;
    uint64_t connection = 0;
};
World *world = nullptr;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_sim: %s\n", what);
        std::abort();
    }
}

std::unique_ptr<Driver> make_driver(Trace &trace)
{
    std::string error;
    std::unique_ptr<ChunkPool> pool = ChunkPool::create(kCarveout, &error);
    check(pool != nullptr, "no carve-out");
    return std::make_unique<Driver>(std::move(pool), true, trace);
}

FrameHeader header_of(std::span<const uint8_t> frame)
{
    FrameHeader h{};
    check(frame.size() >= sizeof h, "a reply shorter than a header");
    std::memcpy(&h, frame.data(), sizeof h);
    check(h.magic == kMagic && h.version == kVersion, "a reply that is not our frame");
    check(h.length == frame.size() - sizeof h, "a reply whose length is not its payload's");
    return h;
}

// The request as the session will read it, if it is one at all.
bool framed(std::span<const uint8_t> packet, FrameHeader *h)
{
    if (packet.size() < sizeof *h)
        return false;
    std::memcpy(h, packet.data(), sizeof *h);
    return h->magic == kMagic && h->version == kVersion && h->length == packet.size() - sizeof *h;
}

void check_reply(const Session::Reply &reply, std::span<const uint8_t> packet, bool truncated, Driver &driver)
{
    const FrameHeader h = header_of(reply.frame);
    FrameHeader request{};
    if (truncated || !framed(packet, &request)) {
        check(h.type == FrameType::Error, "a malformed packet answered without an Error");
        return;
    }
    if (h.type == FrameType::Error)
        return;
    switch (request.type) {
    case FrameType::Hello:
        check(h.type == FrameType::HelloReply && reply.carveout, "Hello not answered with the carve-out");
        break;
    case FrameType::Call:
        check(h.type == FrameType::Answer && h.length == request.length, "a call's answer of another length");
        break;
    case FrameType::ChunkAlloc:
    case FrameType::ChunkFree: {
        check(h.type == FrameType::ChunkReply && h.length == sizeof(ChunkGrant), "a chunk request without a grant");
        ChunkGrant g;
        std::memcpy(&g, reply.frame.data() + sizeof h, sizeof g);
        if (request.type == FrameType::ChunkAlloc && h.arg == 0)
            check(g.ref != 0 && g.offset + g.size <= driver.chunks().size(), "a chunk outside the carve-out");
        break;
    }
    case FrameType::Control:
        check(h.type == FrameType::ControlReply, "a control line answered with another frame");
        break;
    default:
        check(false, "a frame that is no request was not refused");
    }
}

void send_hello(Session &session)
{
    std::vector<uint8_t> packet(sizeof(FrameHeader) + sizeof(HelloPayload));
    FrameHeader h;
    h.type = FrameType::Hello;
    h.length = sizeof(HelloPayload);
    std::memcpy(packet.data(), &h, sizeof h);
    const Session::Reply reply = session.handle_bytes(packet);
    check(header_of(reply.frame).type == FrameType::HelloReply, "the harness's Hello refused");
}

uint32_t allocate(Session &session, uint32_t size)
{
    FrameHeader h;
    h.type = FrameType::ChunkAlloc;
    h.arg = static_cast<int32_t>(size);
    const Session::Reply reply = session.handle_bytes(std::span(reinterpret_cast<const uint8_t *>(&h), sizeof h));
    const FrameHeader answer = header_of(reply.frame);
    check(answer.type == FrameType::ChunkReply, "the harness's chunk refused");
    ChunkGrant g;
    std::memcpy(&g, reply.frame.data() + sizeof answer, sizeof g);
    return answer.arg == 0 ? g.ref : 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    world = new World;
    std::string error;
    check(world->text.open("/dev/null", Trace::Format::Text, &error), "no /dev/null");
    check(world->json.open("/dev/null", Trace::Format::Json, &error), "no /dev/null");
    world->text_driver = make_driver(world->text);
    world->json_driver = make_driver(world->json);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < kPreamble)
        return 0;
    Driver &driver = (data[0] & 2) != 0 ? *world->json_driver : *world->text_driver;
    // Each input starts from a fresh driver state.
    driver.model().reset();
    driver.blocks().reset();
    driver.faults().clear();

    const Peer peer{static_cast<long>(getpid()), static_cast<uint32_t>(geteuid()), ++world->connection};
    {
        Session session(driver, peer);
        uint32_t chunk = 0;
        if ((data[0] & 1) != 0) {
            send_hello(session);
            if (data[1] != 0) {
                chunk = allocate(session, 16u * data[1]);
                std::span<uint8_t> bytes;
                if (chunk != 0 && driver.chunks().find(chunk, peer.pid, &bytes) == ChunkPool::Access::Held)
                    std::memcpy(bytes.data(), data + 2, std::min<std::size_t>(16, bytes.size()));
            }
        }

        std::size_t at = kPreamble;
        std::vector<uint8_t> packet;
        while (at < size) {
            // A byte too few for a length is a packet of its own.
            uint16_t length = 1;
            if (size - at >= 2) {
                std::memcpy(&length, data + at, 2);
                at += 2;
            }
            const bool oversized = length == kOversized;
            const std::size_t take = oversized ? size - at : std::min<std::size_t>(length, size - at);
            packet.assign(data + at, data + at + take);
            at += take;
            if (oversized)
                packet.resize(session.buffer().size() + 1);

            FrameHeader h{};
            if (chunk != 0 && framed(packet, &h) && h.type == FrameType::Call && h.length == 4 &&
                (h.arg == IPC_SVC_PQ || h.arg == IPC_SVC_PANEL_TOOL)) {
                uint32_t ref = 0;
                std::memcpy(&ref, packet.data() + sizeof h, 4);
                if (ref == 0)
                    std::memcpy(packet.data() + sizeof h, &chunk, 4);
            }
            const bool truncated = packet.size() > session.buffer().size();
            const Session::Reply reply = session.handle_bytes(packet);
            check_reply(reply, packet, truncated, driver);
            if (reply.close)
                break;
        }
    }
    check(driver.chunks().usage().chunks == 0, "a closed session left chunks held");
    return 0;
}
