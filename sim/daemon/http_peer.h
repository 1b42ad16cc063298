// SPDX-License-Identifier: MIT
// Who is at the other end of a live view connection: addresses as the
// sockets and httplib give them, this machine's own ones, and the uid that
// owns a local peer's socket.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dispmw::sim::live_view {

// An address and port; an IPv4 peer of an IPv6 socket (::ffff:a.b.c.d) is
// held as the IPv4 address it is, so that both spellings compare equal.
struct Endpoint {
    int family = AF_UNSPEC;            // AF_INET or AF_INET6
    std::array<uint8_t, 16> address{}; // the first 4 bytes for AF_INET
    uint16_t port = 0;

    auto operator<=>(const Endpoint &) const = default;
};

[[nodiscard]] std::optional<Endpoint> endpoint_of(const sockaddr *a, socklen_t length);
// As httplib gives them in a Request: "127.0.0.1", "::1", "fe80::1%eth0".
[[nodiscard]] std::optional<Endpoint> endpoint_of(const std::string &ip, int port);
[[nodiscard]] bool is_loopback(const Endpoint &e);
// One of the addresses of this machine's interfaces (loopback or not).
[[nodiscard]] bool is_own_address(const Endpoint &e);
[[nodiscard]] std::string text_of(const Endpoint &e);
// The uid that owns the socket whose local end is `peer` and whose remote
// end is `local` (/proc/net/tcp and tcp6).
[[nodiscard]] std::optional<uint32_t> local_peer_uid(const Endpoint &local, const Endpoint &peer);
// The names under which the page is reached from loopback: 127.0.0.1 (any
// of 127/8), localhost, [::1] and [::ffff:127.0.0.1], with the port.
[[nodiscard]] bool loopback_host(std::string_view host, uint16_t port);

} // namespace dispmw::sim::live_view
