// SPDX-License-Identifier: MIT
// dispsimd's live view: one page, served over HTTP (cpp-httplib), that
// shows the frame the panel would show, the model's settings grouped by
// family, the decoded trace as it comes and the fault rules in force.
//
// It only reads: GET and HEAD are answered, every other method is 405, and
// nothing it does changes the model.  It runs in threads of its own and
// takes the model's, the trace's and the rules' locks only to copy what it
// shows.  Everything is bounded: a connection waits, without a thread, until
// its request's line and headers (at most kMaxRequestBytes) have all come,
// for kRequestDeadline at most; only then does it get one of kThreads
// workers, or a place among kMaxQueued; one request per connection, no
// body.  Past a bound a connection is answered 503 and closed at once.
//
// Who may look: a peer on this machine (a loopback address, or any address
// of one of its interfaces) only as the daemon's own user, its uid looked up
// in /proc/net/tcp and tcp6 as SO_PEERCRED does for the driver's socket; a
// loopback peer only under a loopback host name (so that a page of another
// site, renamed to 127.0.0.1, cannot read it); a peer from another machine
// only when an address other than loopback was named explicitly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/daemon/driver.h"

namespace dispmw::sim {

struct HttpAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 0; // 0: the system picks one
};

// "PORT" (on 127.0.0.1), "HOST:PORT", "[IPV6]:PORT"; nullopt with the
// reason in *error.
[[nodiscard]] std::optional<HttpAddress> parse_http_address(std::string_view text, std::string *error);

class LiveView {
public:
    static constexpr std::size_t kThreads = 4;
    static constexpr std::size_t kMaxQueued = 64;              // complete requests waiting for a thread
    static constexpr std::size_t kMaxWaiting = 256;            // connections whose request has not all come
    static constexpr std::size_t kMaxRequestBytes = 16384;     // a request's line and headers
    static constexpr std::chrono::seconds kRequestDeadline{2}; // for them to come, from the connect
    static constexpr std::chrono::seconds kReplyDeadline{10};  // to answer, once a thread has it
    static constexpr int kBacklog = 256;                       // connections the kernel holds for us

    explicit LiveView(Driver &driver);
    ~LiveView(); // stops
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // Binds and serves in threads of its own; false with the reason in
    // *error.  The trace must keep its recent lines (Trace::keep_recent).
    bool start(const HttpAddress &address, std::string *error);
    // Stops accepting, finishes the requests being served, joins.
    void stop();

    // Once started: the bound port and the page's address.
    [[nodiscard]] uint16_t port() const noexcept;
    [[nodiscard]] std::string url() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace dispmw::sim
