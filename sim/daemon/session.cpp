// SPDX-License-Identifier: MIT
#include "sim/daemon/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "sim/protocol.h"

namespace dispmw::sim {
namespace {

constexpr std::size_t kHeader = sizeof(FrameHeader);

} // namespace

Session::Session(Driver &driver, const Peer &peer)
    : driver_(driver), peer_(peer), in_(kHeader + kMaxRequestPayload), scratch_(std::make_unique<Driver::Scratch>())
{
    out_.reserve(kHeader + 4096);
}

Session::~Session()
{
    driver_.closed(peer_, greeted_);
}

Session::Reply Session::frame(FrameType type, int32_t arg, std::span<const uint8_t> payload, bool carveout)
{
    FrameHeader h;
    h.type = type;
    h.arg = arg;
    h.length = static_cast<uint32_t>(payload.size());
    out_.resize(kHeader + payload.size());
    std::memcpy(out_.data(), &h, kHeader);
    if (!payload.empty())
        std::memcpy(out_.data() + kHeader, payload.data(), payload.size());
    return Reply{out_, carveout, false};
}

Session::Reply Session::error(Status status, bool close, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof text - 1);
    driver_.refused(peer_, std::string_view(text, length));
    Reply r = frame(FrameType::Error, static_cast<int32_t>(status),
                    std::span(reinterpret_cast<const uint8_t *>(text), length));
    r.close = close;
    return r;
}

Session::Reply Session::handle_bytes(std::span<const uint8_t> packet)
{
    const std::size_t n = std::min(packet.size(), in_.size());
    if (n != 0)
        std::memcpy(in_.data(), packet.data(), n);
    return handle(n, packet.size() > in_.size());
}

Session::Reply Session::handle(std::size_t length, bool truncated)
{
    if (truncated || length > in_.size())
        return error(Status::BadFrame, false, "frame longer than %zu bytes", in_.size());
    if (length < kHeader)
        return error(Status::BadFrame, false, "short frame: %zu bytes, a header is %zu", length, kHeader);
    FrameHeader h;
    std::memcpy(&h, in_.data(), kHeader);
    if (h.magic != kMagic)
        return error(Status::BadFrame, false, "not a dispsim frame (magic 0x%08x)", h.magic);
    if (h.version != kVersion)
        return error(Status::BadVersion, true, "dispsimd speaks protocol version %u, the client version %u",
                     unsigned{kVersion}, unsigned{h.version});
    if (h.length != length - kHeader)
        return error(Status::BadFrame, false, "frame length says %u bytes, the frame carries %zu", h.length,
                     length - kHeader);
    const std::span<uint8_t> payload(in_.data() + kHeader, h.length);
    if (!greeted_ && h.type != FrameType::Hello)
        return error(Status::BadFrame, false, "Hello must come first (got frame type %u)",
                     unsigned{static_cast<uint16_t>(h.type)});

    switch (h.type) {
    case FrameType::Hello: {
        if (payload.size() != sizeof(HelloPayload))
            return error(Status::BadFrame, false, "Hello of %zu bytes, not %zu", payload.size(), sizeof(HelloPayload));
        if (!greeted_)
            driver_.greeted(peer_);
        greeted_ = true;
        HelloReplyPayload reply{driver_.chunks().size()};
        return frame(FrameType::HelloReply, static_cast<int32_t>(Status::Ok),
                     std::span(reinterpret_cast<const uint8_t *>(&reply), sizeof reply), true);
    }
    case FrameType::Call: {
        if (payload.size() > kMaxCallPayload)
            return error(Status::BadFrame, false, "call of %zu bytes, at most %u", payload.size(), kMaxCallPayload);
        const int32_t result = driver_.call(peer_, static_cast<uint32_t>(h.arg), payload, *scratch_);
        // The answer goes back from where the call came: no copy.
        h.type = FrameType::Answer;
        h.arg = result;
        std::memcpy(in_.data(), &h, kHeader);
        return Reply{std::span(in_.data(), length), false, false};
    }
    case FrameType::ChunkAlloc: {
        ChunkGrant grant;
        const int32_t result = driver_.allocate_chunk(peer_, static_cast<uint32_t>(h.arg), &grant, *scratch_);
        return frame(FrameType::ChunkReply, result, std::span(reinterpret_cast<const uint8_t *>(&grant), sizeof grant));
    }
    case FrameType::ChunkFree: {
        if (payload.size() != sizeof(ChunkGrant))
            return error(Status::BadFrame, false, "ChunkFree of %zu bytes, not %zu", payload.size(),
                         sizeof(ChunkGrant));
        ChunkGrant grant;
        std::memcpy(&grant, payload.data(), sizeof grant);
        const int32_t result = driver_.free_chunk(peer_, grant, *scratch_);
        return frame(FrameType::ChunkReply, result, std::span(reinterpret_cast<const uint8_t *>(&grant), sizeof grant));
    }
    case FrameType::Control: {
        const std::string_view line(reinterpret_cast<const char *>(payload.data()), payload.size());
        Status status = driver_.control(peer_, line, &control_);
        if (control_.size() > kMaxFramePayload) {
            control_ = "the reply is larger than a frame";
            status = Status::Refused;
        }
        return frame(FrameType::ControlReply, static_cast<int32_t>(status),
                     std::span(reinterpret_cast<const uint8_t *>(control_.data()), control_.size()));
    }
    case FrameType::HelloReply:
    case FrameType::Answer:
    case FrameType::ChunkReply:
    case FrameType::ControlReply:
    case FrameType::Error:
        break;
    }
    return error(Status::BadFrame, false, "unexpected frame type %u", unsigned{static_cast<uint16_t>(h.type)});
}

namespace {

// recv() gives 0 both for an empty packet and at the end: only the peer's
// hang-up tells them apart.
bool peer_gone(int fd)
{
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

bool send_reply(int fd, const Session::Reply &r, int carveout_fd)
{
    iovec iov{const_cast<uint8_t *>(r.frame.data()), r.frame.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (r.carveout) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &carveout_fd, sizeof(int));
    }
    for (;;) {
        if (sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

void serve(Driver &driver, int fd, const Peer &peer)
{
    Session session(driver, peer);
    for (;;) {
        const std::span<uint8_t> buffer = session.buffer();
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // No room for control data: descriptors a peer passes are not installed.
        const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n == 0 && peer_gone(fd)))
            break;
        const Session::Reply reply = session.handle(static_cast<std::size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0);
        if (!send_reply(fd, reply, driver.chunks().fd()) || reply.close)
            break;
    }
    // The peer learns at once that it was let go; the descriptor itself is
    // the owner's to close.
    shutdown(fd, SHUT_RDWR);
}

} // namespace dispmw::sim
