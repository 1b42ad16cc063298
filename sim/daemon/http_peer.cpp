// SPDX-License-Identifier: MIT
#include "sim/daemon/http_peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace dispmw::sim::live_view {
namespace {

Endpoint unmapped(Endpoint e)
{
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (e.family != AF_INET6 || std::memcmp(e.address.data(), kMapped, sizeof kMapped) != 0)
        return e;
    Endpoint v4;
    v4.family = AF_INET;
    std::memcpy(v4.address.data(), e.address.data() + 12, 4);
    v4.port = e.port;
    return v4;
}

// An endpoint as /proc/net/tcp and tcp6 write it: the address's 32-bit
// words in hex as the kernel holds them, a colon, the port in hex.
std::optional<Endpoint> proc_endpoint(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon != 8 && colon != 32)
        return std::nullopt;
    Endpoint e;
    e.family = colon == 8 ? AF_INET : AF_INET6;
    for (std::size_t w = 0; w < colon / 8; ++w) {
        uint32_t word = 0;
        const char *first = text.data() + w * 8;
        if (std::from_chars(first, first + 8, word, 16).ptr != first + 8)
            return std::nullopt;
        std::memcpy(e.address.data() + w * 4, &word, 4);
    }
    const char *first = text.data() + colon + 1;
    const char *last = text.data() + text.size();
    if (std::from_chars(first, last, e.port, 16).ptr != last)
        return std::nullopt;
    return unmapped(e);
}

} // namespace

std::optional<Endpoint> endpoint_of(const sockaddr *a, socklen_t length)
{
    Endpoint e;
    if (a->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(a);
        e.family = AF_INET;
        std::memcpy(e.address.data(), &in->sin_addr, 4);
        e.port = ntohs(in->sin_port);
    } else if (a->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a);
        e.family = AF_INET6;
        std::memcpy(e.address.data(), &in6->sin6_addr, 16);
        e.port = ntohs(in6->sin6_port);
    } else {
        return std::nullopt;
    }
    return unmapped(e);
}

// As httplib gives them in a Request: "127.0.0.1", "::1", "fe80::1%eth0".
std::optional<Endpoint> endpoint_of(const std::string &ip, int port)
{
    if (port < 0 || port > 65535)
        return std::nullopt;
    const std::string host = ip.substr(0, ip.find('%'));
    Endpoint e;
    e.port = static_cast<uint16_t>(port);
    if (inet_pton(AF_INET, host.c_str(), e.address.data()) == 1)
        e.family = AF_INET;
    else if (inet_pton(AF_INET6, host.c_str(), e.address.data()) == 1)
        e.family = AF_INET6;
    else
        return std::nullopt;
    return unmapped(e);
}

bool is_loopback(const Endpoint &e)
{
    static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (e.family == AF_INET)
        return e.address[0] == 127;
    return e.family == AF_INET6 && std::memcmp(e.address.data(), kLoopback6, 16) == 0;
}

// One of the addresses of this machine's interfaces (loopback or not).
bool is_own_address(const Endpoint &e)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (const ifaddrs *i = list; i != nullptr && !own; i = i->ifa_next) {
        if (i->ifa_addr == nullptr)
            continue;
        const socklen_t length = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        const std::optional<Endpoint> a = endpoint_of(i->ifa_addr, length);
        own = a && a->family == e.family && a->address == e.address;
    }
    freeifaddrs(list);
    return own;
}

std::string text_of(const Endpoint &e)
{
    char host[INET6_ADDRSTRLEN] = {};
    inet_ntop(e.family, e.address.data(), host, sizeof host);
    // Built in steps: GCC 12 warns falsely (-Wrestrict, bug 105329) on ":" + a temporary string.
    std::string text;
    if (e.family == AF_INET6)
        text += '[';
    text += host;
    if (e.family == AF_INET6)
        text += ']';
    text += ':';
    text += std::to_string(e.port);
    return text;
}

// The uid that owns the other end of a connection on this machine: the
// socket whose local end is `peer` and whose remote end is `local`.  Both
// tables: a client's IPv6 socket may reach an IPv4 address (::ffff:
// 127.0.0.1 to 127.0.0.1) and an IPv4 one an IPv6 socket, so either end
// may be written in either.
std::optional<uint32_t> local_peer_uid(const Endpoint &local, const Endpoint &peer)
{
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line); // the column names
        while (std::getline(table, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
            char local_text[64], remote_text[64];
            unsigned long uid = 0;
            if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %lu", local_text, remote_text, &uid) != 3)
                continue;
            if (proc_endpoint(local_text) == peer && proc_endpoint(remote_text) == local)
                return static_cast<uint32_t>(uid);
        }
    }
    return std::nullopt;
}

// The names under which the page is reached from loopback: 127.0.0.1 (any
// of 127/8), localhost, [::1] and [::ffff:127.0.0.1], with the port; any
// other Host is a name that someone pointed at a loopback address.
bool loopback_host(std::string_view host, uint16_t port)
{
    std::string suffix(1, ':'); // in steps: GCC 12 warns falsely on ":" + a temporary string (bug 105329)
    suffix += std::to_string(port);
    if (host.ends_with(suffix))
        host.remove_suffix(suffix.size());
    else if (port != 80)
        return false;
    if (host.starts_with('[') && host.ends_with(']')) {
        const std::string inside(host.substr(1, host.size() - 2));
        const std::optional<Endpoint> e = endpoint_of(inside, 0);
        return e && is_loopback(*e) && inside.find('%') == std::string::npos;
    }
    return host == "localhost" ||
           (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

} // namespace dispmw::sim::live_view
