// SPDX-License-Identifier: MIT
// One client connection: the framing of sim/protocol.h around the driver.
//
// A Session takes one received packet at a time and gives the frame to
// send back; it never trusts a length, a type or an order, so any bytes at
// all get an answer (an Error frame for bad framing) and leave the session
// able to go on.  Only a peer of another protocol version is let go, since
// nothing else it says can be read.  serve() runs a session on a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/daemon/driver.h"
#include "sim/protocol.h"

namespace dispmw::sim {

// The longest request a client may send: a control line (a call is at
// most kMaxCallPayload).  A longer packet is refused, not read.
inline constexpr std::size_t kMaxRequestPayload = 64 * 1024;

// How long a connection may take to send its Hello before it is closed
// (with an Error frame): a peer that connects and says nothing holds a
// connection slot no longer than this.
inline constexpr std::chrono::milliseconds kGreetingTimeout{2000};

class Session {
public:
    Session(Driver &driver, const Peer &peer);
    ~Session(); // the connection's chunks go back
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    struct Reply {
        std::span<const uint8_t> frame; // valid until the next handle()
        bool carveout = false;          // pass the carve-out's descriptor with it
        bool close = false;             // then end the connection
        // A long control reply: these ControlPart frames go first, in order,
        // and `frame` (the ControlReply) last.
        std::span<const std::span<const uint8_t>> parts{};
    };

    // Where the next packet goes.
    [[nodiscard]] std::span<uint8_t> buffer() noexcept { return in_; }
    // The packet of `length` bytes now in buffer(); `truncated` if it was
    // longer than the buffer.
    Reply handle(std::size_t length, bool truncated);
    // The same, for bytes held elsewhere (they are copied in first).
    Reply handle_bytes(std::span<const uint8_t> packet);

    // The Error frame for a peer that did not greet in time; then the
    // connection ends.
    Reply greeting_overdue(std::chrono::milliseconds waited);

    [[nodiscard]] bool greeted() const noexcept { return greeted_; }

private:
    Reply error(Status status, bool close, const char *format, ...) __attribute__((format(printf, 4, 5)));
    Reply frame(FrameType type, int32_t arg, std::span<const uint8_t> payload, bool carveout = false);
    Reply control_reply(Status status);

    Driver &driver_;
    const Peer peer_;
    bool greeted_ = false;
    bool takes_parts_ = false; // the Hello said kHelloTakesParts
    std::vector<uint8_t> in_;  // a header and the longest request, allocated once
    std::vector<uint8_t> out_; // replies other than answers (control text, errors)
    std::string control_;
    std::vector<std::span<const uint8_t>> parts_; // of a long control reply, in out_
    std::unique_ptr<Driver::Scratch> scratch_;
};

// Serves a connected SOCK_SEQPACKET socket until the peer closes it, the
// socket is shut down, or the peer must go (its Hello not in within
// `greeting_timeout` of the start included).  Descriptors a peer sends
// along are never taken in.
void serve(Driver &driver, int fd, const Peer &peer, std::chrono::milliseconds greeting_timeout = kGreetingTimeout);

} // namespace dispmw::sim
