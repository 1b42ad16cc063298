// SPDX-License-Identifier: MIT
#include "sim/daemon/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "common/eintr.h"
#include "sim/protocol.h"

namespace dispmw::sim {
namespace {

// Turns each received packet into a driver call and a frame to send back, and runs that exchange
// on a socket. serve() receives straight into the session's buffer, handle() checks and dispatches
// the frame found there, and send_reply() sends the Reply. A Reply holds spans, not bytes: they
// point into in_ for an Answer and into out_ for the other frames, so it must be sent before the
// next packet is received or handled. No other request reaches the driver until a Hello has been
// accepted.
constexpr std::size_t kHeader = sizeof(FrameHeader);

} // namespace

// in_ gets its full size here and is not resized later, so its size doubles as the receive limit
// in serve() and handle().
Session::Session(Driver &driver, const Peer &peer)
    : driver_(driver), peer_(peer), in_(kHeader + kMaxRequestPayload), scratch_(std::make_unique<Driver::Scratch>())
{
    out_.reserve(kHeader + 4096);
}

Session::~Session()
{
    // greeted_ tells the driver whether this peer was ever announced through driver_.greeted(),
    // since a connection may end before its Hello.
    driver_.closed(peer_, greeted_);
}

// Builds a one-packet reply in out_, over the previous one. The payload must not lie in out_
// itself, because the resize may move that storage before the copy.
Session::Reply Session::frame(FrameType type, int32_t arg, std::span<const uint8_t> payload, bool carveout)
{
    FrameHeader h;
    h.type = type;
    h.arg = arg;
    h.length = static_cast<uint32_t>(payload.size());
    out_.resize(kHeader + payload.size());
    std::memcpy(out_.data(), &h, kHeader);
    // An empty span may hold a null pointer, which memcpy() must not be given even for zero bytes.
    if (!payload.empty())
        std::memcpy(out_.data() + kHeader, payload.data(), payload.size());
    return Reply{out_, carveout, false};
}

// A reply longer than one part goes as ControlPart frames of
// kMaxPartPayload bytes, the whole length in each one's arg, and the
// ControlReply with the rest.
Session::Reply Session::control_reply(Status status)
{
    const std::span<const uint8_t> text(reinterpret_cast<const uint8_t *>(control_.data()), control_.size());
    if (text.size() <= kMaxPartPayload)
        return frame(FrameType::ControlReply, static_cast<int32_t>(status), text);
    // Rounds up: a text of 2 * kMaxPartPayload + 1 bytes gives 3 frames, two full ControlPart
    // frames and a ControlReply with the last byte. The text is longer than one part here, so
    // there are at least two.
    const std::size_t count = (text.size() + kMaxPartPayload - 1) / kMaxPartPayload;
    // out_ gets its final size before a span into it is taken; a resize inside the loop could move
    // the bytes that parts_ and last point to.
    out_.resize(count * kHeader + text.size());
    parts_.clear();
    std::size_t at = 0;
    std::span<const uint8_t> last;
    for (std::size_t i = 0; i < count; ++i) {
        const std::span<const uint8_t> piece =
            text.subspan(i * kMaxPartPayload)
                .first(std::min<std::size_t>(kMaxPartPayload, text.size() - i * kMaxPartPayload));
        FrameHeader h;
        const bool final = i + 1 == count;
        h.type = final ? FrameType::ControlReply : FrameType::ControlPart;
        h.arg = final ? static_cast<int32_t>(status) : static_cast<int32_t>(text.size());
        h.length = static_cast<uint32_t>(piece.size());
        std::memcpy(out_.data() + at, &h, kHeader);
        std::memcpy(out_.data() + at + kHeader, piece.data(), piece.size());
        const std::span<const uint8_t> whole(out_.data() + at, kHeader + piece.size());
        if (final)
            last = whole;
        else
            parts_.push_back(whole);
        at += whole.size();
    }
    return Reply{last, false, false, parts_};
}

Session::Reply Session::greeting_overdue(std::chrono::milliseconds waited)
{
    return error(Status::Refused, true, "no Hello within %lld ms: the connection is closed",
                 static_cast<long long>(waited.count()));
}

// The driver hears of the refusal in the same words as the peer. With `close` false the session
// stays usable and the peer may send its next frame.
Session::Reply Session::error(Status status, bool close, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf() returns the length the whole text would have had: a message of 300 bytes gives n
    // = 300 but length 255, the part that fits before the NUL. A formatting failure gives an empty
    // text.
    const std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof text - 1);
    driver_.refused(peer_, std::string_view(text, length));
    Reply r = frame(FrameType::Error, static_cast<int32_t>(status),
                    std::span(reinterpret_cast<const uint8_t *>(text), length));
    r.close = close;
    return r;
}

Session::Reply Session::handle_bytes(std::span<const uint8_t> packet)
{
    // A packet that does not fit is cut and reported as truncated, just as recvmsg() does with
    // MSG_TRUNC, so both ways in meet the same refusal.
    const std::size_t n = std::min(packet.size(), in_.size());
    if (n != 0)
        std::memcpy(in_.data(), packet.data(), n);
    return handle(n, packet.size() > in_.size());
}

Session::Reply Session::handle(std::size_t length, bool truncated)
{
    // The checks build on each other: the header is read only once the length covers it, and the
    // version and length fields are believed only after the magic matched.
    if (truncated || length > in_.size())
        return error(Status::BadFrame, false, "frame longer than %zu bytes", in_.size());
    if (length < kHeader)
        return error(Status::BadFrame, false, "short frame: %zu bytes, a header is %zu", length, kHeader);
    FrameHeader h;
    // Copied out, not cast in place: the byte buffer promises no alignment for a FrameHeader, and
    // Call changes this copy for its answer.
    std::memcpy(&h, in_.data(), kHeader);
    if (h.magic != kMagic)
        return error(Status::BadFrame, false, "not a dispsim frame (magic 0x%08x)", h.magic);
    if (h.version != kVersion)
        return error(Status::BadVersion, true, "dispsimd speaks protocol version %u, the client version %u",
                     unsigned{kVersion}, unsigned{h.version});
    // The sizes must be equal, so the payload span below covers exactly the bytes received. The
    // subtraction cannot wrap, since length is at least kHeader here.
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
        // A repeated Hello is answered again, but neither announces the peer a second time nor
        // changes takes_parts_.
        if (!greeted_) {
            HelloPayload hello;
            std::memcpy(&hello, payload.data(), sizeof hello);
            takes_parts_ = (hello.flags & kHelloTakesParts) != 0;
            driver_.greeted(peer_);
        }
        greeted_ = true;
        HelloReplyPayload reply{driver_.chunks().size()};
        // This is the only reply that asks send_reply() to pass the carve-out's descriptor.
        return frame(FrameType::HelloReply, static_cast<int32_t>(Status::Ok),
                     std::span(reinterpret_cast<const uint8_t *>(&reply), sizeof reply), true);
    }
    case FrameType::Call: {
        // The buffer has room for the longest control line, so a call needs this tighter limit of
        // its own.
        if (payload.size() > kMaxCallPayload)
            return error(Status::BadFrame, false, "call of %zu bytes, at most %u", payload.size(), kMaxCallPayload);
        const int32_t result = driver_.call(peer_, static_cast<uint32_t>(h.arg), payload, *scratch_);
        // The answer goes back from where the call came: no copy.
        h.type = FrameType::Answer;
        h.arg = result;
        std::memcpy(in_.data(), &h, kHeader);
        // Only the type and arg differ from the request's header; h.length stays, so an answer is
        // as long as its call.
        return Reply{std::span(in_.data(), length), false, false};
    }
    case FrameType::ChunkAlloc: {
        ChunkGrant grant;
        const int32_t result = driver_.allocate_chunk(peer_, static_cast<uint32_t>(h.arg), &grant, *scratch_);
        // The reply has one shape for success and failure: the result in arg and a ChunkGrant as
        // payload. frame() copies the local grant, so it may go out of scope.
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
        // The line points into in_ and has no terminating NUL; its length is the payload's.
        const std::string_view line(reinterpret_cast<const char *>(payload.data()), payload.size());
        Status status = driver_.control(peer_, line, &control_);
        // The driver has already handled the command, so these checks replace only its text and
        // status and undo nothing. Above kMaxFramePayload each client is refused; between
        // kMaxPartPayload and that limit, only one whose Hello did not set kHelloTakesParts.
        if (control_.size() > kMaxFramePayload) {
            control_ = "the reply of " + std::to_string(control_.size()) + " bytes is larger than a frame (" +
                       std::to_string(kMaxFramePayload) + ")";
            status = Status::Refused;
        } else if (control_.size() > kMaxPartPayload && !takes_parts_) {
            control_ = "the reply of " + std::to_string(control_.size()) + " bytes needs more than one packet, " +
                       "and this client does not join parts: use a client of this build";
            status = Status::Refused;
        }
        return control_reply(status);
    }
    // These types go from daemon to client only. A type number that matches no case at all ends at
    // the same error below.
    case FrameType::ControlPart:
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
    // The zero timeout asks for the present state without waiting. POLLIN alone does not count as
    // gone: the peer may just have a packet queued.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

bool send_packet(int fd, std::span<const uint8_t> packet)
{
    return common::retry_eintr([&] { return send(fd, packet.data(), packet.size(), MSG_NOSIGNAL); }) >= 0;
}

bool send_reply(int fd, const Session::Reply &r, int carveout_fd)
{
    for (const std::span<const uint8_t> part : r.parts)
        if (!send_packet(fd, part))
            return false;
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
    return common::retry_eintr([&] { return sendmsg(fd, &msg, MSG_NOSIGNAL); }) >= 0;
}

// Whether a packet (or the peer's end) is there before `due`.
bool wait_for_packet(int fd, std::chrono::steady_clock::time_point due)
{
    for (;;) {
        // Rounded up, so that 0.4 ms left still waits 1 ms; rounding down would give 0 and end the
        // wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // The cap keeps the cast within an int, and the loop waits out the rest: 90 s left becomes
        // a poll of 60 s and then one of 30 s.
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r > 0 || (r < 0 && errno != EINTR))
            return true; // recvmsg() tells what came
    }
}

} // namespace

void serve(Driver &driver, int fd, const Peer &peer, std::chrono::milliseconds greeting_timeout)
{
    using Clock = std::chrono::steady_clock;
    Session session(driver, peer);
    const Clock::time_point greeting_due = Clock::now() + greeting_timeout;
    for (;;) {
        // Until the Hello, a silent peer is waited for only so long.
        if (!session.greeted() && !wait_for_packet(fd, greeting_due)) {
            (void)send_reply(fd, session.greeting_overdue(greeting_timeout), -1);
            break;
        }
        const std::span<uint8_t> buffer = session.buffer();
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // No room for control data: descriptors a peer passes are not installed.
        const ssize_t n = common::retry_eintr([&] { return recvmsg(fd, &msg, MSG_CMSG_CLOEXEC); });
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
