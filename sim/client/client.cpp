// SPDX-License-Identifier: MIT
// Connecting to dispsimd and the request/answer exchanges of one connection.
#include "sim/client/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/eintr.h"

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

// One packet; with MSG_TRUNC the result is its whole length, so a packet
// longer than `room` shows as a result beyond it.
ssize_t receive_packet(int fd, void *packet, std::size_t room) noexcept
{
    return common::retry_eintr([&] { return ::recv(fd, packet, room, MSG_TRUNC); });
}

// One packet; MSG_TRUNC in *flags when it was longer than the room given.
ssize_t receive(int fd, msghdr &msg) noexcept
{
    return common::retry_eintr([&] { return ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC); });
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

int64_t monotonic_ns() noexcept
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits for `events` on the socket within a bounded wait: 0 when they came
// (or the socket broke: the next send or receive tells), else kTimedOut or
// kInterrupted.  poll() is never restarted by the kernel, so a signal handler
// that ran is seen here: the wait goes on with the time left, or ends.
int32_t wait_for(int fd, short events, const Wait &wait) noexcept
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait.poll_ms());
        if (n > 0)
            return 0;
        if (n == 0)
            return kTimedOut;
        if (errno != EINTR)
            return 0; // the socket's own call reports what is wrong
        if (wait.interruptible())
            return kInterrupted;
    }
}

// One packet out, whole or not at all: 0, or kDaemonGone, kTimedOut or
// kInterrupted.  A bounded wait never blocks in send(): a daemon that does
// not read fills its queue, and then the wait decides.  send() rather than
// sendmsg() where no descriptor travels: measurably less work in the kernel
// per packet.
int32_t send_within(int fd, const void *packet, std::size_t length, const msghdr *msg, const Wait &wait) noexcept
{
    const int flags = MSG_NOSIGNAL | (wait.bounded() ? MSG_DONTWAIT : 0);
    for (;;) {
        const ssize_t n = msg != nullptr ? ::sendmsg(fd, msg, flags) : ::send(fd, packet, length, flags);
        if (n == static_cast<ssize_t>(length))
            return 0;
        if (n >= 0)
            return kDaemonGone;
        if (errno == EINTR && !wait.interruptible())
            continue;
        if (errno == EINTR)
            return kInterrupted;
        if (!wait.bounded() || (errno != EAGAIN && errno != EWOULDBLOCK))
            return kDaemonGone;
        if (const int32_t waited = wait_for(fd, POLLOUT, wait); waited != 0)
            return waited;
    }
}

} // namespace

Wait Wait::up_to(uint32_t timeout_ms, bool interruptible) noexcept
{
    Wait w;
    w.interruptible_ = interruptible;
    if (timeout_ms != 0)
        w.deadline_ns_ = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    return w;
}

int Wait::poll_ms() const noexcept
{
    if (deadline_ns_ == 0)
        return -1;
    const int64_t left = deadline_ns_ - monotonic_ns();
    if (left <= 0)
        return 0;
    // Rounded up, so that the wait does not end just short of its point.
    return static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
}

namespace {

// The wait's answer for a packet: the same as receive_packet's, or kTimedOut
// or kInterrupted (as a negative length) when the wait ended first.
ssize_t receive_within(int fd, void *packet, std::size_t room, const Wait &wait) noexcept
{
    if (!wait.bounded())
        return receive_packet(fd, packet, room);
    for (;;) {
        if (const int32_t waited = wait_for(fd, POLLIN, wait); waited != 0)
            return waited;
        const ssize_t n = ::recv(fd, packet, room, MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return n < 0 ? -1 : n;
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

std::optional<Connection> Connection::open(const std::string &path, std::string *error, const Wait &wait,
                                           int32_t *result)
{
    if (result != nullptr)
        *result = kDaemonGone;
    // A wait that ended: the daemon is there but does not answer (stopped, or
    // too busy), or the caller's signal came first.
    const auto ended = [&](int32_t why, const char *during) -> std::optional<Connection> {
        if (result != nullptr)
            *result = why;
        say(error,
            "dispsimd at " + path + (why == kTimedOut ? " did not answer in time " : " was interrupted ") + during);
        return std::nullopt;
    };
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
    // A daemon whose backlog is full keeps connect() waiting: within a
    // bounded wait, the time left is the send timeout, which bounds it.
    const auto send_timeout = [&](int ms) {
        timeval t{ms / 1000, (ms % 1000) * 1000};
        (void)::setsockopt(c.socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    };
    int rc;
    for (;;) {
        if (wait.bounded()) {
            const int left = wait.poll_ms();
            if (left == 0)
                return ended(kTimedOut, "to the connection");
            send_timeout(left < 0 ? 0 : left);
        }
        rc = ::connect(c.socket_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
        if (rc == 0 || errno != EINTR)
            break;
        if (wait.interruptible())
            return ended(kInterrupted, "in the connection");
    }
    if (rc < 0 && wait.bounded() && errno == EAGAIN)
        return ended(kTimedOut, "to the connection");
    if (rc < 0) {
        say(error, "no driver simulator at " + path + " (" + std::strerror(errno) + ")");
        return std::nullopt;
    }
    if (wait.bounded())
        send_timeout(0);

    // Room for one answer and, behind it, one request.
    c.buffer_ = std::make_unique<uint8_t[]>(2 * kAnswerRoom);
    const HelloPayload hello{static_cast<int32_t>(::getpid()), kHelloTakesParts};
    // A daemon that turns the client away says why and hangs up at once,
    // maybe before the Hello goes out: the reason may be waiting all the same.
    const int32_t sent = c.send_frame(FrameType::Hello, 0, &hello, sizeof hello, wait);
    const int send_error = errno;
    if (sent == kTimedOut || sent == kInterrupted)
        return ended(sent, "to the greeting");
    const bool greeted = sent == 0;

    // The greeting's answer carries the carve-out's descriptor, or is an
    // Error with a reason.
    iovec iov{c.buffer_.get(), kAnswerRoom};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (greeted && wait.bounded())
        if (const int32_t waited = wait_for(c.socket_.get(), POLLIN, wait); waited != 0)
            return ended(waited, "to the greeting");
    const int greeting_flags = MSG_CMSG_CLOEXEC | (greeted && !wait.bounded() ? 0 : MSG_DONTWAIT);
    const ssize_t n = common::retry_eintr([&] { return ::recvmsg(c.socket_.get(), &msg, greeting_flags); });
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

int32_t Connection::send_frame(FrameType type, int32_t arg, const void *payload, uint32_t length, const Wait &wait)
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
        return send_within(socket_.get(), packet, sizeof h + length, nullptr, wait);
    }
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(payload), length}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = length != 0 ? 2 : 1;
    return send_within(socket_.get(), nullptr, sizeof h + length, &msg, wait);
}

void Connection::lost(Failure why) noexcept
{
    failure_ = why;
    // A frame out of step leaves the two ends disagreeing about what answers
    // what: the connection is not used again, like one the daemon closed.
    usable_ = false;
}

int32_t Connection::exchange(FrameType type, int32_t arg, const void *payload, uint32_t length, FrameType expected,
                             const Wait &wait)
{
    failure_ = Failure::None;
    if (!usable_) {
        failure_ = Failure::NotSent;
        return kDaemonGone;
    }
    // A wait that ends gives the connection up: its answer may still come,
    // and must not be read as the next request's.
    const auto ended = [&](int32_t why) {
        lost(why == kTimedOut ? Failure::TimedOut : Failure::Interrupted);
        return why;
    };
    if (const int32_t sent = send_frame(type, arg, payload, length, wait); sent != 0) {
        if (sent != kDaemonGone)
            return ended(sent);
        // A packet goes out whole or not at all: the daemon saw nothing.
        lost(Failure::NotSent);
        return kDaemonGone;
    }
    const ssize_t n = receive_within(socket_.get(), buffer_.get(), kAnswerRoom, wait);
    if (n == kTimedOut || n == kInterrupted)
        return ended(static_cast<int32_t>(n));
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

int32_t Connection::call(uint32_t service, void *msg, uint32_t length, const Wait &wait)
{
    if (length > kMaxCallPayload) {
        failure_ = Failure::None;
        return kTooLong;
    }
    const int32_t answered =
        exchange(FrameType::Call, static_cast<int32_t>(service), msg, length, FrameType::Answer, wait);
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
        exchange(FrameType::ChunkAlloc, static_cast<int32_t>(size), nullptr, 0, FrameType::ChunkReply, {});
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
    const int32_t answered = exchange(FrameType::ChunkFree, 0, &grant, sizeof grant, FrameType::ChunkReply, {});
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
    if (send_frame(FrameType::Control, 0, line.data(), static_cast<uint32_t>(line.size())) != 0) {
        lost(Failure::NotSent);
        return fail("dispsimd closed the connection");
    }
    // The reply may be the whole model: each packet's size is learnt, then
    // it is taken; a long reply comes in parts (ControlPart), joined here.
    std::string joined;
    uint32_t total = 0; // of a reply in parts, as its first part says
    for (;;) {
        FrameHeader h{};
        ssize_t n = common::retry_eintr([&] { return ::recv(socket_.get(), &h, sizeof h, MSG_PEEK | MSG_TRUNC); });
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
