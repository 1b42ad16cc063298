// SPDX-License-Identifier: MIT
#include "sim/daemon/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "sim/daemon/http_gate.h"
#include "sim/daemon/http_peer.h"
#include "sim/daemon/model.h"
#include "sim/daemon/snapshot.h"
#include "sim/daemon/trace.h"
#include "sim/daemon/values.h"
#include "sim/daemon/web/assets.h"
#include "sim/daemon/web/families.h"
#include "sim/screen/png.h"

namespace dispmw::sim {

using namespace live_view;

namespace {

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
    return common::json_dump(j) + "\n";
}

std::optional<uint64_t> parse_number(std::string_view text)
{
    uint64_t n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size() || text.empty())
        return std::nullopt;
    return n;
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
    // Empty when the peer may look, else why not.
    [[nodiscard]] std::string check_peer(const httplib::Request &req) const;

    Driver &driver;
    httplib::Server server;
    std::thread thread;
    int listening = -1; // the socket httplib listens on, as its socket options saw it
    uint16_t port = 0;
    bool loopback = true;
    std::string host_for_url;
    std::atomic<bool> listening_ended{false};
};

std::string LiveView::Impl::check_peer(const httplib::Request &req) const
{
    const std::optional<Endpoint> peer = endpoint_of(req.remote_addr, req.remote_port);
    const std::optional<Endpoint> local = endpoint_of(req.local_addr, req.local_port);
    if (!peer || !local)
        return "the connection's addresses are unknown\n";
    // A peer from another machine: its user is not known.  It is here
    // because an address other than loopback was named.
    if (!is_loopback(*peer) && !is_own_address(*peer))
        return loopback ? "the live view serves this machine only\n" : std::string();
    const std::optional<uint32_t> uid = local_peer_uid(*local, *peer);
    if (!uid)
        return "the peer " + text_of(*peer) + " is not known to the system\n";
    if (*uid != geteuid())
        return "uid " + std::to_string(*uid) + " is not the daemon's (" + std::to_string(geteuid()) + ")\n";
    return {};
}

void LiveView::Impl::routes()
{
    // The gate waits for each request's head (kRequestDeadline), so httplib
    // reads one that has come; its own timeouts bound what follows.
    server.set_keep_alive_max_count(1);
    server.set_keep_alive_timeout(kRequestDeadline.count());
    server.set_read_timeout(kRequestDeadline);
    server.set_write_timeout(std::chrono::seconds(5));
    server.set_payload_max_length(0);
    server.new_task_queue = [this] { return new_gate(port); };
    // httplib's default would share the port (SO_REUSEPORT) with any later
    // socket of the same user; only a quick restart is wanted.
    server.set_socket_options([this](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
                                    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    });

    // Only this machine's own user (or, on an address named for it, other
    // machines); the page only reads; and from loopback only under a
    // loopback name.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (refused_by_gate()) {
            text_reply(res, 503, "the live view is busy; try again\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (const std::string refusal = check_peer(req); !refusal.empty()) {
            text_reply(res, 403, refusal);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            text_reply(res, 405, req.method + ": the live view only reads (GET and HEAD)\n");
            res.set_header("Allow", "GET, HEAD");
            return httplib::Server::HandlerResponse::Handled;
        }
        // One Host only: with two, which one a proxy or the browser meant is
        // anyone's guess.
        if (req.get_header_value_count("Host") > 1) {
            text_reply(res, 400, "more than one Host header\n");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::optional<Endpoint> peer = endpoint_of(req.remote_addr, req.remote_port);
        if (peer && is_loopback(*peer) && req.has_header("Host") &&
            !loopback_host(req.get_header_value("Host"), port)) {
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
    if (port <= 0) {
        *error = "cannot listen on " + address.host + ":" + std::to_string(address.port) +
                 (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string());
        return false;
    }
    v.port = static_cast<uint16_t>(port);
    // Where it is bound, from the socket the options saw (httplib tries each
    // address a name resolves to; the one still listening on our port).
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    int accepting = 0;
    socklen_t accepting_length = sizeof accepting;
    std::optional<Endpoint> bound;
    if (v.listening >= 0 && getsockname(v.listening, reinterpret_cast<sockaddr *>(&a), &length) == 0 &&
        getsockopt(v.listening, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &accepting_length) == 0 && accepting != 0)
        bound = endpoint_of(reinterpret_cast<const sockaddr *>(&a), length);
    if (!bound || bound->port != v.port) {
        *error = "cannot tell where " + address.host + ":" + std::to_string(address.port) + " is bound";
        return false;
    }
    // httplib listens with a backlog of 5: a burst of connections would wait
    // for the client's SYN retry, a second or more.  Listening again only
    // sets the backlog.
    ::listen(v.listening, kBacklog);
    v.loopback = is_loopback(*bound);
    v.host_for_url = a.ss_family == AF_INET6 ? "[" + address.host + "]" : address.host;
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
