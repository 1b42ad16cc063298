// SPDX-License-Identifier: MIT
// The simulator's framing: what the host stand-ins and the control tool say
// to dispsimd, and what it answers, over an AF_UNIX SOCK_SEQPACKET socket.
//
// One packet is one frame: a fixed header, then `length` bytes of payload.
// Every frame starts with the magic and the protocol version, so a peer of
// another version is told so (Status::BadVersion) instead of misread.  All
// integers are in the host's byte order: both ends run on one machine.
//
// A connection opens with Hello; the daemon answers HelloReply and passes
// the carve-out's memfd with it (SCM_RIGHTS), which the client maps once.
// Then, in any order, one request and its answer at a time:
//   Call          service in `arg`, the message as payload
//                 -> Answer: the result in `arg`, the message as the driver left it
//   ChunkAlloc    the size in `arg`
//                 -> ChunkReply: result in `arg` (0 or negative), payload ChunkGrant
//   ChunkFree     payload ChunkGrant (as allocated)
//                 -> ChunkReply: result in `arg`
//   Control       a dispsim command line as payload ("state", "fault fail SetSrcWin")
//                 -> ControlReply: Status in `arg`, text (or JSON) as payload
//
// A control reply may be up to kMaxFramePayload bytes, more than one packet
// carries: for SOCK_SEQPACKET the sender's SO_SNDBUF bounds a packet, and an
// unprivileged process cannot raise it past twice net.core.wmem_max (by
// default 2 x 212,992 bytes).  So a client that sets kHelloTakesParts in its
// Hello gets a reply longer than kMaxPartPayload as ControlPart frames (the
// whole reply's length in `arg`, kMaxPartPayload bytes each) and then the
// ControlReply with the rest, and joins them.  A client without the flag (of
// an older build) gets such a reply refused instead, never a lost packet.
#pragma once

#include <cstdint>

namespace dispmw::sim {

inline constexpr uint32_t kMagic = 0x4d495344; // "DSIM"
inline constexpr uint16_t kVersion = 1;

// The largest payload of a frame: the longest driver message is 832 bytes;
// control replies (the whole model as JSON) may be larger.
inline constexpr uint32_t kMaxCallPayload = 4096;
inline constexpr uint32_t kMaxFramePayload = 1u << 20;
// The longest part of a control reply: well inside the default socket buffer.
inline constexpr uint32_t kMaxPartPayload = 64 * 1024;

enum class FrameType : uint16_t {
    Hello = 1,
    HelloReply,
    Call,
    Answer,
    ChunkAlloc,
    ChunkFree,
    ChunkReply,
    Control,
    ControlReply,
    Error,       // the daemon's answer to a frame it cannot take; text payload
    ControlPart, // a part of a long control reply (to a kHelloTakesParts client)
};

enum class Status : int32_t {
    Ok = 0,
    Refused = 1,    // the daemon understood and said no (a bad fault rule, --no-faults)
    BadVersion = 2, // the peer speaks another version
    BadFrame = 3,   // malformed, oversized or out of order
};

struct FrameHeader {
    uint32_t magic = kMagic;
    uint16_t version = kVersion;
    FrameType type{};
    int32_t arg = 0;     // per type: service, result, size or status
    uint32_t length = 0; // payload bytes after the header
};
static_assert(sizeof(FrameHeader) == 16);

// Hello's payload: who the client is.
struct HelloPayload {
    int32_t pid = 0;
    uint32_t flags = 0; // kHello*
};
// The client joins a control reply sent in ControlPart frames.
inline constexpr uint32_t kHelloTakesParts = 1u << 0;

// HelloReply's payload; the carve-out's descriptor travels as SCM_RIGHTS.
struct HelloReplyPayload {
    uint64_t carveout_size = 0;
};

// A chunk as the daemon grants it: the reference the tool services know it
// by, and where it lies in the carve-out.
struct ChunkGrant {
    uint32_t ref = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
};

} // namespace dispmw::sim
