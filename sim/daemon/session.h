// SPDX-License-Identifier: MIT
// One client connection: the framing of sim/protocol.h around the driver.
//
// A Session takes one received packet at a time and gives the frame to
// send back; it never trusts a length, a type or an order, so any bytes at
// all get an answer (an Error frame for bad framing) and leave the session
// able to go on.  Only a peer of another protocol version is let go, since
// nothing else it says can be read.  serve() runs a session on a socket.
#pragma once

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
    };

    // Where the next packet goes.
    [[nodiscard]] std::span<uint8_t> buffer() noexcept { return in_; }
    // The packet of `length` bytes now in buffer(); `truncated` if it was
    // longer than the buffer.
    Reply handle(std::size_t length, bool truncated);
    // The same, for bytes held elsewhere (they are copied in first).
    Reply handle_bytes(std::span<const uint8_t> packet);

    [[nodiscard]] bool greeted() const noexcept { return greeted_; }

private:
    Reply error(Status status, bool close, const char *format, ...) __attribute__((format(printf, 4, 5)));
    Reply frame(FrameType type, int32_t arg, std::span<const uint8_t> payload, bool carveout = false);

    Driver &driver_;
    const Peer peer_;
    bool greeted_ = false;
    std::vector<uint8_t> in_;  // a header and the longest request, allocated once
    std::vector<uint8_t> out_; // replies other than answers (control text, errors)
    std::string control_;
    std::unique_ptr<Driver::Scratch> scratch_;
};

// Serves a connected SOCK_SEQPACKET socket until the peer closes it, the
// socket is shut down, or the peer must go.  Descriptors a peer sends
// along are never taken in.
void serve(Driver &driver, int fd, const Peer &peer);

} // namespace dispmw::sim
