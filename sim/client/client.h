// SPDX-License-Identifier: MIT
// The client side of the driver simulator: where dispsimd listens, and one
// greeted connection to it.  The host stand-ins (libdrvipc, the chunk memory
// preload) and the dispsim tool all talk to the daemon through this.
//
// A Connection is not shared between threads: each request goes out and its
// answer comes back on the one socket, so callers keep one per thread or
// serialise their requests.  Requests allocate nothing; everything a
// connection needs is allocated when it opens.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/client/unique_fd.h"
#include "sim/protocol.h"

namespace dispmw::sim {

// --socket PATH wins, else $DISPSIM_SOCKET, else $XDG_RUNTIME_DIR/dispsim/driver,
// else /tmp/dispsim-$UID/driver.
std::string socket_path(std::string_view explicit_path = {});

// The results a request gets from this side when the daemon gives none
// (the daemon's own answers are negative on failure too).
inline constexpr int32_t kDaemonGone = -EPIPE;   // the connection is gone
inline constexpr int32_t kBadAnswer = -EPROTO;   // the answer was not one
inline constexpr int32_t kTooLong = -EMSGSIZE;   // longer than any driver message (kMaxCallPayload)
inline constexpr int32_t kTimedOut = -ETIMEDOUT; // no answer within the request's time
inline constexpr int32_t kInterrupted = -EINTR;  // a signal handler ran, and the wait was to end then

// How long a request waits for the daemon: for ever by default (the wait is
// then the plain blocking one), else until a point on the monotonic clock,
// and, when interruptible, until a signal handler runs.  A wait that is not
// interruptible goes on after a handler, but never past its point.
class Wait {
public:
    Wait() noexcept = default;
    // From now, for `timeout_ms` (0: for ever).
    static Wait up_to(uint32_t timeout_ms, bool interruptible) noexcept;

    [[nodiscard]] bool bounded() const noexcept { return deadline_ns_ != 0 || interruptible_; }
    [[nodiscard]] bool interruptible() const noexcept { return interruptible_; }
    // poll()'s timeout for the time left: -1 for ever, 0 once it is over.
    [[nodiscard]] int poll_ms() const noexcept;

private:
    int64_t deadline_ns_ = 0; // CLOCK_MONOTONIC; 0 for ever
    bool interruptible_ = false;
};

class Connection {
public:
    // How the last request ended, beyond its result.
    enum class Failure : uint8_t {
        None,        // the daemon answered (its result may still be a failure)
        NotSent,     // the daemon was gone before the request left: nothing reached it
        NoAnswer,    // the daemon went away with the request
        BadAnswer,   // a frame that is no answer to the request
        TimedOut,    // no answer within the wait: the daemon may still answer, on a connection given up
        Interrupted, // a signal handler ended the wait: likewise
    };

    // Connects and exchanges Hello, within `wait`; on failure returns
    // nullopt and says why in *error (which may be null), and in *result
    // (when given) kTimedOut or kInterrupted for a wait that ended, else
    // kDaemonGone.
    static std::optional<Connection> open(const std::string &path, std::string *error, const Wait &wait = {},
                                          int32_t *result = nullptr);

    Connection(Connection &&) noexcept = default;
    Connection &operator=(Connection &&) noexcept = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() = default;

    // Sends a driver message and writes the daemon's answer back over it, as
    // the driver left it.  The daemon's result, or negative when the daemon
    // is gone (kDaemonGone) or answered something else (kBadAnswer); then the
    // message is untouched.  A bounded wait that ends answers kTimedOut or
    // kInterrupted and gives the connection up, so that a late answer is
    // never taken for the next request's.
    int32_t call(uint32_t service, void *msg, uint32_t length, const Wait &wait = {});

    // ChunkAlloc/ChunkFree: result 0 on success, negative on failure (as the
    // device's ioctl).  A successful grant lies within the carve-out.
    int32_t alloc_chunk(uint32_t size, ChunkGrant *grant);
    int32_t free_chunk(const ChunkGrant &grant);

    // One dispsim command line; the daemon's text (or JSON) in *reply.
    // Status::BadFrame, with the reason in *reply, when the daemon is gone
    // or its answer is not one.
    Status control(std::string_view line, std::string *reply);

    [[nodiscard]] int carveout_fd() const noexcept { return carveout_.get(); }
    [[nodiscard]] uint64_t carveout_size() const noexcept { return carveout_size_; }
    [[nodiscard]] int socket_fd() const noexcept { return socket_.get(); }
    [[nodiscard]] const std::string &path() const noexcept { return path_; }

    [[nodiscard]] Failure failure() const noexcept { return failure_; }
    // False once the daemon has gone: every later request fails at once, and
    // the owner opens a new connection.
    [[nodiscard]] bool usable() const noexcept { return usable_; }

private:
    Connection() = default;

    // One request frame out, one answer frame of `expected` type back into
    // buffer_; the answer's payload length, or negative (failure_ set).
    int32_t exchange(FrameType type, int32_t arg, const void *payload, uint32_t length, FrameType expected,
                     const Wait &wait);
    // 0 when sent, else kDaemonGone, kTimedOut or kInterrupted.
    int32_t send_frame(FrameType type, int32_t arg, const void *payload, uint32_t length, const Wait &wait = {});
    const FrameHeader &answer() const noexcept { return *reinterpret_cast<const FrameHeader *>(buffer_.get()); }
    const uint8_t *answer_payload() const noexcept { return buffer_.get() + sizeof(FrameHeader); }
    void lost(Failure why) noexcept;

    UniqueFd socket_;
    UniqueFd carveout_;
    uint64_t carveout_size_ = 0;
    std::string path_;
    // Room for one answer to a call or a chunk request, then for one
    // request; control replies, which may be larger, get their own.
    std::unique_ptr<uint8_t[]> buffer_;
    Failure failure_ = Failure::None;
    bool usable_ = true;
};

} // namespace dispmw::sim
