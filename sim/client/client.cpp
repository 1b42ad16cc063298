// SPDX-License-Identifier: MIT
// Connecting to dispsimd and the request/answer exchanges of one connection.
#include "sim/client/client.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dispmw::sim {
namespace {

constexpr std::size_t kAnswerRoom = sizeof(FrameHeader) + kMaxCallPayload;

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

void say(std::string *error, std::string text)
{
    if (error != nullptr)
        *error = std::move(text);
}

bool valid_header(const FrameHeader &h, std::size_t received) noexcept
{
    return received >= sizeof h && h.magic == kMagic && h.version == kVersion && h.length == received - sizeof h;
}

ssize_t send_all(int fd, const msghdr &msg) noexcept
{
    ssize_t n;
    do
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

// send() and recv() rather than their msghdr forms where no descriptor
// travels: measurably less work in the kernel per packet.
ssize_t send_packet(int fd, const void *packet, std::size_t length) noexcept
{
    ssize_t n;
    do
        n = ::send(fd, packet, length, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

// One packet; with MSG_TRUNC the result is its whole length, so a packet
// longer than `room` shows as a result beyond it.
ssize_t receive_packet(int fd, void *packet, std::size_t room) noexcept
{
    ssize_t n;
    do
        n = ::recv(fd, packet, room, MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    return n;
}

// One packet; MSG_TRUNC in *flags when it was longer than the room given.
ssize_t receive(int fd, msghdr &msg) noexcept
{
    ssize_t n;
    do
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    return n;
}

// The descriptors a packet carried: the first is kept in *fd, any other is
// closed, so that a confused peer cannot leak descriptors into the process.
void take_descriptors(msghdr &msg, UniqueFd *fd)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            if (fd != nullptr && !*fd)
                fd->reset(received);
            else
                ::close(received);
        }
    }
}

} // namespace

std::string socket_path(std::string_view explicit_path)
{
    if (!explicit_path.empty())
        return std::string(explicit_path);
    if (std::string path = env("DISPSIM_SOCKET"); !path.empty())
        return path;
    if (std::string runtime = env("XDG_RUNTIME_DIR"); !runtime.empty())
        return runtime + "/dispsim/driver";
    return "/tmp/dispsim-" + std::to_string(::getuid()) + "/driver";
}

std::optional<Connection> Connection::open(const std::string &path, std::string *error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        say(error, "socket path \"" + path + "\" is empty or longer than " +
                       std::to_string(sizeof address.sun_path - 1) + " bytes");
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    Connection c;
    c.path_ = path;
    c.socket_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!c.socket_) {
        say(error, std::string("socket: ") + std::strerror(errno));
        return std::nullopt;
    }
    int rc;
    do
        rc = ::connect(c.socket_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        say(error, "no driver simulator at " + path + " (" + std::strerror(errno) + ")");
        return std::nullopt;
    }

    // Room for one answer and, behind it, one request.
    c.buffer_ = std::make_unique<uint8_t[]>(2 * kAnswerRoom);
    const HelloPayload hello{static_cast<int32_t>(::getpid()), kHelloTakesParts};
    // A daemon that turns the client away says why and hangs up at once,
    // maybe before the Hello goes out: the reason may be waiting all the same.
    const bool greeted = c.send_frame(FrameType::Hello, 0, &hello, sizeof hello);
    const int send_error = errno;

    // The greeting's answer carries the carve-out's descriptor, or is an
    // Error with a reason.
    iovec iov{c.buffer_.get(), kAnswerRoom};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(c.socket_.get(), &msg, MSG_CMSG_CLOEXEC | (greeted ? 0 : MSG_DONTWAIT));
    while (n < 0 && errno == EINTR);
    if (!greeted && n <= 0) {
        say(error,
            "dispsimd at " + path + " closed the connection before the greeting (" + std::strerror(send_error) + ")");
        return std::nullopt;
    }
    UniqueFd carveout;
    if (n > 0)
        take_descriptors(msg, &carveout);
    if (n <= 0) {
        say(error, "dispsimd at " + path + " refused the connection: it closed it without a greeting" +
                       (n < 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string()));
        return std::nullopt;
    }

    FrameHeader h{};
    std::memcpy(&h, c.buffer_.get(), std::min<std::size_t>(sizeof h, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) < sizeof h || h.magic != kMagic) {
        say(error, "the peer at " + path + " is not dispsimd (no simulator frame)");
        return std::nullopt;
    }
    const auto text = [&] {
        const std::size_t room = static_cast<std::size_t>(n) - sizeof h;
        return std::string(reinterpret_cast<const char *>(c.buffer_.get() + sizeof h),
                           std::min<std::size_t>(room, h.length));
    };
    if (h.version != kVersion || (h.type == FrameType::Error && h.arg == static_cast<int32_t>(Status::BadVersion))) {
        say(error, "dispsimd at " + path + " speaks protocol version " + std::to_string(h.version) +
                       ", this client version " + std::to_string(kVersion) + ": use a daemon and clients of one build" +
                       (h.type == FrameType::Error && h.length != 0 ? " (" + text() + ")" : std::string()));
        return std::nullopt;
    }
    if (h.type == FrameType::Error) {
        say(error, "dispsimd at " + path + " refused the connection: " + text());
        return std::nullopt;
    }
    if (h.type != FrameType::HelloReply || !valid_header(h, static_cast<std::size_t>(n)) ||
        h.length != sizeof(HelloReplyPayload) || (msg.msg_flags & MSG_TRUNC) != 0) {
        say(error, "dispsimd at " + path + " answered the greeting with a malformed frame");
        return std::nullopt;
    }
    HelloReplyPayload reply{};
    std::memcpy(&reply, c.buffer_.get() + sizeof h, sizeof reply);
    if (!carveout) {
        say(error, "dispsimd at " + path + " sent no carve-out descriptor with its greeting");
        return std::nullopt;
    }
    c.carveout_ = std::move(carveout);
    c.carveout_size_ = reply.carveout_size;
    return c;
}

bool Connection::send_frame(FrameType type, int32_t arg, const void *payload, uint32_t length)
{
    FrameHeader h{};
    h.type = type;
    h.arg = arg;
    h.length = length;
    if (length <= kMaxCallPayload) {
        // Every request but a long control line: one copy into the packet.
        uint8_t *packet = buffer_.get() + kAnswerRoom;
        std::memcpy(packet, &h, sizeof h);
        if (length != 0)
            std::memcpy(packet + sizeof h, payload, length);
        return send_packet(socket_.get(), packet, sizeof h + length) == static_cast<ssize_t>(sizeof h + length);
    }
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(payload), length}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = length != 0 ? 2 : 1;
    return send_all(socket_.get(), msg) == static_cast<ssize_t>(sizeof h + length);
}

void Connection::lost(Failure why) noexcept
{
    failure_ = why;
    // A frame out of step leaves the two ends disagreeing about what answers
    // what: the connection is not used again, like one the daemon closed.
    usable_ = false;
}

int32_t Connection::exchange(FrameType type, int32_t arg, const void *payload, uint32_t length, FrameType expected)
{
    failure_ = Failure::None;
    if (!usable_) {
        failure_ = Failure::NotSent;
        return kDaemonGone;
    }
    if (!send_frame(type, arg, payload, length)) {
        // A packet goes out whole or not at all: the daemon saw nothing.
        lost(Failure::NotSent);
        return kDaemonGone;
    }
    const ssize_t n = receive_packet(socket_.get(), buffer_.get(), kAnswerRoom);
    if (n <= 0) {
        lost(Failure::NoAnswer);
        return kDaemonGone;
    }
    FrameHeader h{};
    std::memcpy(&h, buffer_.get(), std::min<std::size_t>(sizeof h, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > kAnswerRoom || !valid_header(h, static_cast<std::size_t>(n)) ||
        h.type != expected) {
        lost(Failure::BadAnswer);
        return kBadAnswer;
    }
    return static_cast<int32_t>(h.length);
}

int32_t Connection::call(uint32_t service, void *msg, uint32_t length)
{
    if (length > kMaxCallPayload) {
        failure_ = Failure::None;
        return kTooLong;
    }
    const int32_t answered = exchange(FrameType::Call, static_cast<int32_t>(service), msg, length, FrameType::Answer);
    if (answered < 0)
        return answered;
    if (static_cast<uint32_t>(answered) != length) {
        lost(Failure::BadAnswer);
        return kBadAnswer;
    }
    std::memcpy(msg, answer_payload(), length);
    FrameHeader h;
    std::memcpy(&h, buffer_.get(), sizeof h);
    return h.arg;
}

int32_t Connection::alloc_chunk(uint32_t size, ChunkGrant *grant)
{
    const int32_t answered =
        exchange(FrameType::ChunkAlloc, static_cast<int32_t>(size), nullptr, 0, FrameType::ChunkReply);
    if (answered < 0)
        return answered;
    FrameHeader h;
    std::memcpy(&h, buffer_.get(), sizeof h);
    if (h.arg < 0)
        return h.arg;
    ChunkGrant g{};
    if (static_cast<uint32_t>(answered) != sizeof g) {
        lost(Failure::BadAnswer);
        return kBadAnswer;
    }
    std::memcpy(&g, answer_payload(), sizeof g);
    // A grant outside the carve-out would have the caller write elsewhere.
    if (g.size < size || g.offset > carveout_size_ || g.size > carveout_size_ - g.offset) {
        lost(Failure::BadAnswer);
        return kBadAnswer;
    }
    *grant = g;
    return h.arg;
}

int32_t Connection::free_chunk(const ChunkGrant &grant)
{
    const int32_t answered = exchange(FrameType::ChunkFree, 0, &grant, sizeof grant, FrameType::ChunkReply);
    if (answered < 0)
        return answered;
    FrameHeader h;
    std::memcpy(&h, buffer_.get(), sizeof h);
    return h.arg;
}

Status Connection::control(std::string_view line, std::string *reply)
{
    const auto fail = [&](const char *why) {
        if (reply != nullptr)
            *reply = why;
        return Status::BadFrame;
    };
    failure_ = Failure::None;
    if (!usable_)
        return fail("the connection to dispsimd is gone");
    if (line.size() > kMaxFramePayload)
        return fail("the command line is too long");
    if (!send_frame(FrameType::Control, 0, line.data(), static_cast<uint32_t>(line.size()))) {
        lost(Failure::NotSent);
        return fail("dispsimd closed the connection");
    }
    // The reply may be the whole model: each packet's size is learnt, then
    // it is taken; a long reply comes in parts (ControlPart), joined here.
    std::string joined;
    uint32_t total = 0; // of a reply in parts, as its first part says
    for (;;) {
        FrameHeader h{};
        ssize_t n;
        do
            n = ::recv(socket_.get(), &h, sizeof h, MSG_PEEK | MSG_TRUNC);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            lost(Failure::NoAnswer);
            return fail("dispsimd closed the connection");
        }
        if (static_cast<std::size_t>(n) > sizeof h + kMaxFramePayload) {
            lost(Failure::BadAnswer);
            return fail("dispsimd answered with a packet larger than a frame");
        }
        std::string packet(static_cast<std::size_t>(n), '\0');
        iovec iov{packet.data(), packet.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        n = receive(socket_.get(), msg);
        if (n <= 0) {
            lost(Failure::NoAnswer);
            return fail("dispsimd closed the connection");
        }
        std::memcpy(&h, packet.data(), std::min<std::size_t>(sizeof h, static_cast<std::size_t>(n)));
        if (!valid_header(h, static_cast<std::size_t>(n)) ||
            (h.type != FrameType::ControlReply && h.type != FrameType::Error && h.type != FrameType::ControlPart)) {
            lost(Failure::BadAnswer);
            return fail("dispsimd answered with a malformed frame");
        }
        if (h.type == FrameType::ControlPart) {
            // Every part names the same whole length, within a frame's, and
            // the parts stay short of it: the last comes as the ControlReply.
            const uint32_t whole = static_cast<uint32_t>(h.arg);
            if (h.arg <= 0 || whole > kMaxFramePayload || (total != 0 && whole != total) ||
                joined.size() + h.length >= whole) {
                lost(Failure::BadAnswer);
                return fail("dispsimd answered with a malformed part of a reply");
            }
            if (total == 0)
                joined.reserve(whole);
            total = whole;
            joined.append(packet, sizeof h, h.length);
            continue;
        }
        if (total != 0 && (h.type != FrameType::ControlReply || joined.size() + h.length != total)) {
            lost(Failure::BadAnswer);
            return fail("dispsimd answered with a reply whose parts do not add up");
        }
        if (reply != nullptr) {
            *reply = std::move(joined);
            reply->append(packet, sizeof h, h.length);
        }
        if (h.type == FrameType::Error)
            return Status::BadFrame;
        return static_cast<Status>(h.arg);
    }
}

} // namespace dispmw::sim
