// SPDX-License-Identifier: MIT
#include "sim/daemon/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim/daemon/model.h"
#include "sim/daemon/snapshot.h"
#include "sim/daemon/trace.h"
#include "sim/daemon/values.h"
#include "sim/daemon/web/assets.h"
#include "sim/daemon/web/families.h"
#include "sim/screen/png.h"

namespace dispmw::sim {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Addresses

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

bool is_loopback(const Endpoint &e)
{
    if (e.address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(e.address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (e.address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(e.address);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// An IPv4 peer of an IPv6 socket as the IPv4 address it is.
Endpoint unmapped(const Endpoint &e)
{
    if (e.address.ss_family != AF_INET6)
        return e;
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(e.address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr))
        return e;
    Endpoint out;
    auto &in = reinterpret_cast<sockaddr_in &>(out.address);
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
    out.length = sizeof in;
    return out;
}

std::string text_of(const Endpoint &e)
{
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (e.address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(e.address);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(e.address);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    port = ntohs(in6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// An endpoint as /proc/net/tcp and tcp6 write it: the address's 32-bit
// words in hex as the kernel holds them, a colon, the port in hex.
std::string proc_text(const Endpoint &e)
{
    char text[64];
    if (e.address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(e.address);
        std::snprintf(text, sizeof text, "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
        return text;
    }
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(e.address);
    uint32_t words[4];
    std::memcpy(words, &in6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  ntohs(in6.sin6_port));
    return text;
}

// The uid that owns the other end of a loopback connection: the socket
// whose local end is `peer` and whose remote end is `local`.
std::optional<uint32_t> loopback_peer_uid(const Endpoint &local, const Endpoint &peer)
{
    const Endpoint l = unmapped(local);
    const Endpoint p = unmapped(peer);
    if (l.address.ss_family != p.address.ss_family)
        return std::nullopt;
    const std::string want_local = proc_text(p);
    const std::string want_remote = proc_text(l);
    std::ifstream table(p.address.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        char local_text[64], remote_text[64];
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %lu", local_text, remote_text, &uid) == 3 &&
            want_local == local_text && want_remote == remote_text)
            return static_cast<uint32_t>(uid);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Threads and connections

// A fixed number of workers and a bounded queue: when it is full, the
// thread that accepts waits, and further connections wait in the kernel's
// backlog, not in the daemon's memory.
class BoundedQueue final : public httplib::TaskQueue {
public:
    BoundedQueue(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued)
    {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return jobs_.size() < max_queued_ || stopping_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    // Runs what is queued, then joins.
    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                room_.notify_one();
            }
            fn();
        }
    }

    const std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// One connection's socket, as httplib reads and writes it, with a budget:
// at most `budget` bytes read, all before `deadline`.  A request that
// needs more (endless headers, a body) reads an end, and httplib answers
// 400 and closes.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(int fd, std::size_t budget, Clock::time_point deadline)
        : fd_(fd), budget_(budget), deadline_(deadline)
    {
    }

    bool is_readable() const override { return wait(POLLIN); }
    bool is_writable() const override { return wait(POLLOUT); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (budget_ == 0 || !wait(POLLIN))
            return -1;
        ssize_t n;
        do
            n = ::recv(fd_, ptr, std::min(size, budget_), 0);
        while (n < 0 && errno == EINTR);
        if (n > 0)
            budget_ -= static_cast<std::size_t>(n);
        return n;
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!wait(POLLOUT))
            return -1;
        ssize_t n;
        do
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { endpoint(getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { endpoint(getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // Reading waits until the deadline; writing a reply gets its own few
    // seconds, however late the request came.
    bool wait(short events) const
    {
        const auto until = events == POLLIN ? deadline_ : Clock::now() + kWriteTimeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (r > 0)
                return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }

    void endpoint(int (*get)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const
    {
        Endpoint e;
        e.length = sizeof e.address;
        if (get(fd_, reinterpret_cast<sockaddr *>(&e.address), &e.length) != 0)
            return;
        char host[INET6_ADDRSTRLEN] = {};
        if (e.address.ss_family == AF_INET) {
            const auto &in = reinterpret_cast<const sockaddr_in &>(e.address);
            inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
            port = ntohs(in.sin_port);
        } else if (e.address.ss_family == AF_INET6) {
            const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(e.address);
            inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
            port = ntohs(in6.sin6_port);
        }
        ip = host;
    }

    static constexpr auto kWriteTimeout = std::chrono::seconds(5);
    const int fd_;
    std::size_t budget_;
    const Clock::time_point deadline_;
};

// httplib's server with the connection in our hands: each accepted socket
// is checked (who is on the other end) and then serves one request through
// a BoundedStream.
class ViewServer final : public httplib::Server {
public:
    ViewServer() = default;

    // After a bind: where the listening socket is.
    bool bound_endpoint(Endpoint *e) const
    {
        e->length = sizeof e->address;
        return getsockname(svr_sock_, reinterpret_cast<sockaddr *>(&e->address), &e->length) == 0;
    }

    void set_loopback(bool loopback) noexcept { loopback_ = loopback; }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        const Clock::time_point deadline = Clock::now() + LiveView::kRequestDeadline;
        BoundedStream stream(sock, LiveView::kMaxRequestBytes, deadline);
        const std::string refusal = check_peer(sock);
        bool served = false;
        if (!refusal.empty()) {
            const std::string reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                      "Content-Length: " +
                                      std::to_string(refusal.size()) + "\r\nConnection: close\r\n\r\n" + refusal;
            served = stream.write(reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
        } else {
            bool closed = false;
            served = process_request(stream, true, closed, nullptr);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return served;
    }

    // Empty when the peer may look, else why not.
    std::string check_peer(int sock) const
    {
        Endpoint local, peer;
        local.length = peer.length = sizeof(sockaddr_storage);
        if (getsockname(sock, reinterpret_cast<sockaddr *>(&local.address), &local.length) != 0 ||
            getpeername(sock, reinterpret_cast<sockaddr *>(&peer.address), &peer.length) != 0)
            return "the connection's addresses are unknown\n";
        if (!is_loopback(peer))
            return loopback_ ? "the live view serves this machine only\n" : std::string();
        const std::optional<uint32_t> uid = loopback_peer_uid(local, peer);
        if (!uid)
            return "the peer " + text_of(peer) + " is not known to the system\n";
        if (*uid != geteuid())
            return "uid " + std::to_string(*uid) + " is not the daemon's (" + std::to_string(geteuid()) + ")\n";
        return {};
    }

    bool loopback_ = true;
};

// ---------------------------------------------------------------------------
// What the page shows

std::string_view family_of(std::string_view state)
{
    for (const web::StateFamily &f : web::kStateFamilies)
        if (f.state == state)
            return f.family;
    return "other";
}

// Every state, grouped by family in the public header's order: its keys,
// its defaults, and each instance set, all as the trace writes values.
// Keys and fields stay in the state's own order (mask before disp).
using Json = nlohmann::ordered_json;

Json state_json(Driver &driver)
{
    const uint64_t changes = driver.model().changes();
    const std::vector<Setting> settings = driver.model().settings();
    std::map<std::string_view, std::vector<const Setting *>> set_by_state;
    for (const Setting &s : settings)
        set_by_state[s.state].push_back(&s);

    std::map<std::string_view, Json> by_family;
    for (const std::string_view state : Model::states()) {
        const std::vector<KeyInfo> keys = Model::keys(state);
        Json key_names = Json::array();
        for (const KeyInfo &k : keys)
            key_names.push_back(std::string(k.name));
        Json defaults = Json::object();
        for (const FieldValue &f : Model::defaults(state))
            defaults[std::string(f.name)] = value_text(f.value);
        Json set = Json::array();
        for (const Setting *s : set_by_state[state]) {
            Json key_values = Json::object();
            for (std::size_t i = 0; i < s->keys.size() && i < keys.size(); ++i)
                key_values[std::string(s->keys[i].name)] =
                    value_text(Value::of_unsigned(keys[i].show, keys[i].width, s->keys[i].value));
            Json values = Json::object();
            for (const FieldValue &f : s->fields)
                if (f.set)
                    values[std::string(f.name)] = value_text(f.value);
            set.push_back({{"keys", key_values}, {"values", values}});
        }
        Json &family = by_family[family_of(state)];
        if (family.is_null())
            family = Json::array();
        family.push_back({{"state", std::string(state)}, {"keys", key_names}, {"defaults", defaults}, {"set", set}});
    }

    Json families = Json::array();
    const auto add = [&](std::string_view name) {
        const auto it = by_family.find(name);
        if (it != by_family.end()) {
            families.push_back({{"family", std::string(name)}, {"states", std::move(it->second)}});
            by_family.erase(it);
        }
    };
    for (const std::string_view name : web::kFamilyOrder)
        add(name);
    add("other");
    return {{"changes", changes},
            {"settings", settings.size()},
            {"families", std::move(families)},
            {"blocks", driver.blocks().to_json()}};
}

std::vector<std::string> fault_lines(const Faults &faults)
{
    std::vector<std::string> lines;
    const std::string text = faults.list();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        if (end > start)
            lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string dump(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<uint64_t> parse_number(std::string_view text)
{
    uint64_t n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || text.empty())
        return std::nullopt;
    return n;
}

// The names under which the page is reached on a loopback address; any
// other Host is a name that someone pointed at 127.0.0.1.
bool loopback_host(std::string_view host, uint16_t port)
{
    const std::string suffix = ":" + std::to_string(port);
    if (host.ends_with(suffix))
        host.remove_suffix(suffix.size());
    else if (port != 80)
        return false;
    return host == "localhost" || host == "[::1]" ||
           (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

void text_reply(httplib::Response &res, int status, const std::string &text)
{
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

} // namespace

// ---------------------------------------------------------------------------

std::optional<HttpAddress> parse_http_address(std::string_view text, std::string *error)
{
    HttpAddress a;
    std::string_view port = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.starts_with('[') && host.ends_with(']')) {
            host.remove_prefix(1);
            host.remove_suffix(1);
        } else if (host.find(':') != std::string_view::npos) {
            *error = "'" + std::string(text) + "': an IPv6 address goes in brackets, [::1]:PORT";
            return std::nullopt;
        }
        if (host.empty()) {
            *error = "'" + std::string(text) + "': no host before the port";
            return std::nullopt;
        }
        a.host = std::string(host);
    }
    const std::optional<uint64_t> n = parse_number(port);
    if (!n || *n > 65535) {
        *error = "'" + std::string(text) + "': the port must be 0 to 65535 (0: any free one)";
        return std::nullopt;
    }
    a.port = static_cast<uint16_t>(*n);
    return a;
}

struct LiveView::Impl {
    explicit Impl(Driver &d) : driver(d) {}

    void routes();

    Driver &driver;
    ViewServer server;
    std::thread thread;
    uint16_t port = 0;
    bool loopback = true;
    std::string host_for_url;
    std::atomic<bool> listening_ended{false};
};

void LiveView::Impl::routes()
{
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(0);
    server.new_task_queue = [] { return new BoundedQueue(kThreads, kMaxQueued); };
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
                                    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    });

    // The page only reads; and on loopback only under a loopback name.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (req.method != "GET" && req.method != "HEAD") {
            text_reply(res, 405, req.method + ": the live view only reads (GET and HEAD)\n");
            res.set_header("Allow", "GET, HEAD");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (loopback && req.has_header("Host") && !loopback_host(req.get_header_value("Host"), port)) {
            text_reply(res, 403, "the live view answers to 127.0.0.1, localhost and [::1] only\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        text_reply(res, 500, "the live view could not answer\n");
    });
    server.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        if (res.body.empty() && res.status == 404)
            text_reply(res, 404, req.path + ": no such page; the live view is at /\n");
    });

    // Routes are regular expressions that match the whole path.
    const auto asset = [this](const std::string &path, std::string_view body, const char *type) {
        server.Get(path, [body, type](const httplib::Request &, httplib::Response &res) {
            res.set_content(body.data(), body.size(), type);
        });
    };
    asset("/", web::kIndexHtml, "text/html; charset=utf-8");
    asset(R"(/index\.html)", web::kIndexHtml, "text/html; charset=utf-8");
    asset(R"(/live\.js)", web::kLiveJs, "text/javascript; charset=utf-8");
    asset(R"(/live\.css)", web::kLiveCss, "text/css; charset=utf-8");

    server.Get(R"(/frame\.png)", [this](const httplib::Request &req, httplib::Response &res) {
        const bool overlay = req.has_param("overlay") && req.get_param_value("overlay") != "0";
        Picture picture;
        std::string error;
        if (!snapshot_png(driver.model(), overlay, screen::PngCompression::Fast, &picture, &error)) {
            text_reply(res, 500, error + "\n");
            return;
        }
        res.set_header("X-Dispsim-Changes", std::to_string(picture.changes));
        res.set_header("X-Dispsim-Frame", std::to_string(picture.frame));
        res.set_content(reinterpret_cast<const char *>(picture.png.data()), picture.png.size(), "image/png");
    });

    server.Get(R"(/state\.json)", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(dump(state_json(driver)), "application/json");
    });

    server.Get(R"(/trace\.json)", [this](const httplib::Request &req, httplib::Response &res) {
        uint64_t after = 0;
        if (req.has_param("after")) {
            const std::optional<uint64_t> n = parse_number(req.get_param_value("after"));
            if (!n) {
                text_reply(res, 400, "after: give the number of the last line you have (0 for all)\n");
                return;
            }
            after = *n;
        }
        uint64_t last = 0;
        const std::vector<Trace::Line> lines = driver.trace().recent(after, &last);
        Json out = Json::array();
        for (const Trace::Line &l : lines)
            out.push_back({{"n", l.number}, {"text", l.text}});
        const char *format = driver.trace().format() == Trace::Format::Json ? "json" : "text";
        res.set_content(dump({{"last", last}, {"format", format}, {"lines", std::move(out)}}), "application/json");
    });

    server.Get("/faults", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(dump({{"enabled", driver.faults().enabled()}, {"rules", fault_lines(driver.faults())}}),
                        "application/json");
    });

    // What the page polls: every counter that says something moved.
    server.Get(R"(/changes\.json)", [this](const httplib::Request &, httplib::Response &res) {
        uint64_t last = 0;
        (void)driver.trace().recent(UINT64_MAX, &last);
        const std::size_t faults = std::hash<std::string>{}(driver.faults().list());
        res.set_content(dump({{"changes", driver.model().changes()},
                              {"blocks", driver.blocks().kept_bytes()},
                              {"trace", last},
                              {"faults", std::to_string(faults)},
                              {"frame", frame_now()}}),
                        "application/json");
    });
}

LiveView::LiveView(Driver &driver) : impl_(std::make_unique<Impl>(driver)) {}

LiveView::~LiveView()
{
    stop();
}

bool LiveView::start(const HttpAddress &address, std::string *error)
{
    Impl &v = *impl_;
    v.routes();
    errno = 0;
    int port = address.port;
    if (port == 0)
        port = v.server.bind_to_any_port(address.host);
    else if (!v.server.bind_to_port(address.host, port))
        port = -1;
    Endpoint bound;
    if (port <= 0 || !v.server.bound_endpoint(&bound)) {
        *error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                 (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string());
        return false;
    }
    v.port = static_cast<uint16_t>(port);
    v.loopback = is_loopback(bound);
    v.server.set_loopback(v.loopback);
    v.host_for_url = bound.address.ss_family == AF_INET6 ? "[" + address.host + "]" : address.host;
    if (address.host == "0.0.0.0" || address.host == "::")
        v.host_for_url = address.host == "::" ? "[::1]" : "127.0.0.1";
    v.thread = std::thread([&v] {
        v.server.listen_after_bind();
        v.listening_ended = true;
    });
    // Until it accepts: a stop() before that would not reach the loop.
    while (!v.server.is_running() && !v.listening_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!v.server.is_running()) {
        v.thread.join();
        *error = "the live view stopped before it started";
        return false;
    }
    return true;
}

void LiveView::stop()
{
    Impl &v = *impl_;
    if (!v.thread.joinable())
        return;
    v.server.stop();
    v.thread.join();
}

uint16_t LiveView::port() const noexcept
{
    return impl_->port;
}

std::string LiveView::url() const
{
    return "http://" + impl_->host_for_url + ":" + std::to_string(impl_->port) + "/";
}

} // namespace dispmw::sim
