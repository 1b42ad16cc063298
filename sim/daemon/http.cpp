// SPDX-License-Identifier: MIT
#include "sim/daemon/http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <compare>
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
#include <set>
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

// An address and port; an IPv4 peer of an IPv6 socket (::ffff:a.b.c.d) is
// held as the IPv4 address it is, so that both spellings compare equal.
struct Endpoint {
    int family = AF_UNSPEC;            // AF_INET or AF_INET6
    std::array<uint8_t, 16> address{}; // the first 4 bytes for AF_INET
    uint16_t port = 0;

    auto operator<=>(const Endpoint &) const = default;
};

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
    const std::string port = ":" + std::to_string(e.port);
    return e.family == AF_INET6 ? "[" + std::string(host) + "]" + port : host + port;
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

// ---------------------------------------------------------------------------
// Threads and connections

// What the gate answers itself before it shuts a connection.
std::string plain_reply(const char *status, std::string_view text)
{
    return std::string("HTTP/1.1 ") + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
           "Cache-Control: no-store\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + std::string(text);
}

// Set while httplib runs a connection that the gate has refused and shut:
// whatever request it still finds is not served.
thread_local bool t_refused = false;

// Where httplib's accepted connections go (its TaskQueue): a connection
// first waits, with no thread, in an epoll set until its request's line and
// headers are all there (peeked, not read), at most kMaxRequestBytes and
// within kRequestDeadline of the connect; only then it is queued for one of
// the workers, which httplib's own code runs on a request already at hand.
// A slow or silent client so holds a descriptor, not a thread.  Past each
// bound (waiting room full: its oldest; queue full: the newcomer) a
// connection gets a short answer and is shut at once.
//
// httplib hands over a closure that serves and closes the socket it
// accepted, not the socket; the gate finds it among the process's open
// descriptors (/proc/self/fd: the connected one on our port that it does not
// know yet) and keeps a duplicate, its own until that closure has run.
class Gate final : public httplib::TaskQueue {
public:
    explicit Gate(uint16_t port) : port_(port), peek_(LiveView::kMaxRequestBytes + 1)
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ >= 0 && wake_ >= 0) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = kWakeId;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
            waiter_ = std::thread([this] { wait_for_requests(); });
        }
        for (std::size_t i = 0; i < LiveView::kThreads; ++i)
            workers_.emplace_back([this] { work(); });
    }

    ~Gate() override
    {
        shutdown();
        if (epoll_ >= 0)
            ::close(epoll_);
        if (wake_ >= 0)
            ::close(wake_);
    }

    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    // On httplib's accepting thread, once for each connection.
    void enqueue(std::function<void()> job) override
    {
        std::vector<Id> refused;
        {
            std::lock_guard lock(mutex_);
            const Id id = next_id_++;
            Connection &c = connections_[id];
            c.job = std::move(job);
            const int accepted = find_new_connection(&c.local, &c.peer);
            if (accepted < 0 || !waiter_.joinable()) {
                // Not to be told apart: served as it comes, httplib's own
                // timeouts bounding it.
                c.state = State::Queued;
                ready_.push_back(id);
                ready_cv_.notify_one();
                return;
            }
            c.fd = fcntl(accepted, F_DUPFD_CLOEXEC, 0);
            c.accepted = accepted;
            c.deadline = Clock::now() + LiveView::kRequestDeadline;
            if (c.fd < 0 || stopping_) {
                // No descriptor left to keep it by: httplib's socket stays
                // open until its closure runs, which is right here.
                refuse_on(accepted, stopping_ ? "" : kBusy);
                detach(c);
                c.state = State::Done;
                refused.push_back(id);
            } else {
                pairs_.insert({c.local, c.peer});
                fds_.insert(c.fd);
                if (waiting_ >= LiveView::kMaxWaiting)
                    evict_oldest_waiting(&refused);
                epoll_event e{};
                e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
                e.data.u64 = id;
                if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &e) != 0) {
                    refuse(id, kBusy, &refused);
                } else {
                    c.state = State::Waiting;
                    ++waiting_;
                    waiting_order_.push_back(id);
                }
            }
        }
        wake();
        finish(refused);
    }

    // On httplib's accepting thread once it has stopped accepting (its
    // listening socket is closed, so a closure now only closes).
    void shutdown() override
    {
        std::vector<Id> refused;
        {
            std::lock_guard lock(mutex_);
            if (shut_)
                return;
            shut_ = true;
            stopping_ = true;
            for (auto &[id, c] : connections_)
                if (c.state == State::Waiting)
                    refuse(id, "", &refused);
        }
        wake();
        if (waiter_.joinable())
            waiter_.join();
        finish(refused);
        {
            std::lock_guard lock(mutex_);
            workers_stop_ = true;
        }
        ready_cv_.notify_all();
        for (std::thread &t : workers_)
            t.join();
        workers_.clear();
    }

private:
    using Id = uint64_t;
    static constexpr Id kWakeId = 0;
    static constexpr std::string_view kBusyText = "the live view is busy; try again\n";
    inline static const std::string kBusy = plain_reply("503 Service Unavailable", kBusyText);
    inline static const std::string kTooLong =
        plain_reply("400 Bad Request", "the request's line and headers are over " +
                                           std::to_string(LiveView::kMaxRequestBytes) + " bytes\n");
    inline static const std::string kTooSlow =
        plain_reply("400 Bad Request", "the request's line and headers did not come within " +
                                           std::to_string(LiveView::kRequestDeadline.count()) + " seconds\n");

    enum class State { Waiting, Queued, Serving, Done };
    struct Connection {
        std::function<void()> job; // httplib's: serves the socket, then closes it
        int fd = -1;               // the gate's duplicate of that socket
        int accepted = -1;         // httplib's descriptor of it, until its closure has run
        Endpoint local, peer;
        State state = State::Done;
        Clock::time_point deadline; // for the request to come, then for the reply
    };

    // The socket httplib has just accepted: connected, on our port, and
    // none of the ones the gate keeps (by their ends: a descriptor number
    // httplib has closed may already be another connection's).
    int find_new_connection(Endpoint *local, Endpoint *peer) const
    {
        DIR *dir = opendir("/proc/self/fd");
        if (dir == nullptr)
            return -1;
        int found = -1;
        while (const dirent *entry = readdir(dir)) {
            int fd = -1;
            const char *end = entry->d_name + std::strlen(entry->d_name);
            if (std::from_chars(entry->d_name, end, fd).ptr != end || fd == dirfd(dir) || fds_.contains(fd))
                continue;
            sockaddr_storage a{};
            socklen_t length = sizeof a;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
                continue;
            const std::optional<Endpoint> l = endpoint_of(reinterpret_cast<const sockaddr *>(&a), length);
            if (!l || l->port != port_)
                continue;
            length = sizeof a;
            if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
                continue;
            const std::optional<Endpoint> p = endpoint_of(reinterpret_cast<const sockaddr *>(&a), length);
            if (!p || pairs_.contains({*l, *p}))
                continue;
            *local = *l;
            *peer = *p;
            found = fd;
            break;
        }
        closedir(dir);
        return found;
    }

    // Never blocks: what fits in the socket's buffer is sent, then both
    // directions are shut, so that httplib's closure ends at once.
    static void refuse_on(int fd, std::string_view reply)
    {
        if (!reply.empty())
            (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
    }

    // With the lock held; the closure is run by finish(), without it.
    void refuse(Id id, std::string_view reply, std::vector<Id> *refused)
    {
        Connection &c = connections_.at(id);
        if (c.state == State::Waiting) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
            --waiting_;
        }
        refuse_on(c.fd, reply);
        detach(c);
        c.state = State::Done;
        refused->push_back(id);
    }

    // Before a refused connection's closure runs: httplib's descriptor is
    // pointed at a socket that is at its end, so that it reads nothing of
    // what the peer still sends (a shut socket still takes data in, and a
    // peer sending megabytes of headers would keep httplib parsing them).
    // The gate's duplicate keeps the connection until it is let go.
    static void detach(const Connection &c)
    {
        int ends[2];
        if (c.fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        ::close(ends[1]);
        dup3(ends[0], c.accepted, O_CLOEXEC);
        ::close(ends[0]);
    }

    void evict_oldest_waiting(std::vector<Id> *refused)
    {
        while (!waiting_order_.empty()) {
            const Id id = waiting_order_.front();
            waiting_order_.pop_front();
            const auto it = connections_.find(id);
            if (it != connections_.end() && it->second.state == State::Waiting) {
                refuse(id, kBusy, refused);
                return;
            }
        }
    }

    // Runs the closures of refused connections (a shut socket: each ends at
    // once), then lets their descriptors go.
    void finish(const std::vector<Id> &ids)
    {
        for (const Id id : ids) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex_);
                job = std::move(connections_.at(id).job);
            }
            t_refused = true;
            job();
            t_refused = false;
            forget(id);
        }
    }

    void forget(Id id)
    {
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(id);
        if (it == connections_.end())
            return;
        if (it->second.fd >= 0) {
            ::close(it->second.fd);
            fds_.erase(it->second.fd);
            pairs_.erase({it->second.local, it->second.peer});
        }
        connections_.erase(it);
    }

    void wake() const
    {
        if (wake_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
    }

    // Where the request's head ends, if it has all come: the blank line
    // httplib stops at (a line that is only CRLF).
    static std::size_t head_end(std::string_view bytes)
    {
        if (bytes.starts_with("\r\n"))
            return 2;
        const std::size_t at = bytes.find("\n\r\n");
        return at == std::string_view::npos ? std::string_view::npos : at + 3;
    }

    // A waiting connection has news: all its head, too much, or its end.
    void look(Id id, uint32_t events, std::vector<Id> *refused)
    {
        const auto it = connections_.find(id);
        if (it == connections_.end() || it->second.state != State::Waiting)
            return;
        Connection &c = it->second;
        ssize_t n;
        do
            n = ::recv(c.fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n > 0) {
            const std::size_t end = head_end(std::string_view(peek_.data(), static_cast<std::size_t>(n)));
            if (end != std::string_view::npos && end <= LiveView::kMaxRequestBytes) {
                epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
                --waiting_;
                if (ready_.size() >= LiveView::kMaxQueued) {
                    refuse_on(c.fd, kBusy);
                    detach(c);
                    c.state = State::Done;
                    refused->push_back(id);
                    return;
                }
                c.state = State::Queued;
                ready_.push_back(id);
                ready_cv_.notify_one();
                return;
            }
            if (static_cast<std::size_t>(n) >= LiveView::kMaxRequestBytes) {
                refuse(id, kTooLong, refused);
                return;
            }
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
            (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            refuse(id, "", refused); // gone before its request was whole
    }

    // Cuts what is over its time; the time until the next deadline.
    int expire(std::vector<Id> *refused)
    {
        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> next;
        while (!waiting_order_.empty()) {
            const auto it = connections_.find(waiting_order_.front());
            if (it == connections_.end() || it->second.state != State::Waiting) {
                waiting_order_.pop_front();
                continue;
            }
            if (it->second.deadline > now) {
                next = it->second.deadline;
                break;
            }
            waiting_order_.pop_front();
            refuse(it->first, kTooSlow, refused);
        }
        while (!serving_order_.empty()) {
            const auto it = connections_.find(serving_order_.front());
            if (it == connections_.end() || it->second.state != State::Serving || it->second.fd < 0) {
                serving_order_.pop_front();
                continue;
            }
            if (it->second.deadline > now) {
                next = next ? std::min(*next, it->second.deadline) : it->second.deadline;
                break;
            }
            // httplib's writes fail now, and its closure ends.
            serving_order_.pop_front();
            ::shutdown(it->second.fd, SHUT_RDWR);
        }
        if (!next)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
        return static_cast<int>(std::min<long long>(left, 60000));
    }

    void wait_for_requests()
    {
        std::array<epoll_event, 64> events{};
        int timeout = -1;
        for (;;) {
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR)
                return;
            std::vector<Id> refused;
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                for (int i = 0; i < n; ++i) {
                    if (events[i].data.u64 == kWakeId) {
                        uint64_t count;
                        (void)!::read(wake_, &count, sizeof count);
                        continue;
                    }
                    look(events[i].data.u64, events[i].events, &refused);
                }
                timeout = expire(&refused);
            }
            finish(refused);
        }
    }

    void work()
    {
        for (;;) {
            Id id;
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_cv_.wait(lock, [&] { return !ready_.empty() || workers_stop_; });
                if (ready_.empty())
                    return;
                id = ready_.front();
                ready_.pop_front();
                Connection &c = connections_.at(id);
                c.state = State::Serving;
                c.deadline = Clock::now() + LiveView::kReplyDeadline;
                if (c.fd >= 0)
                    serving_order_.push_back(id);
                job = std::move(c.job);
            }
            wake(); // a deadline to keep
            job();
            forget(id);
        }
    }

    const uint16_t port_;
    int epoll_ = -1;
    int wake_ = -1;
    std::vector<char> peek_; // the waiting thread's

    std::mutex mutex_;
    std::condition_variable ready_cv_;
    std::map<Id, Connection> connections_;
    std::set<std::pair<Endpoint, Endpoint>> pairs_; // (local, peer) of each kept one
    std::set<int> fds_;                             // the gate's duplicates
    std::deque<Id> waiting_order_;                  // by deadline; stale entries skipped
    std::deque<Id> serving_order_;
    std::deque<Id> ready_;
    std::size_t waiting_ = 0;
    Id next_id_ = kWakeId + 1;
    bool stopping_ = false;
    bool workers_stop_ = false;
    bool shut_ = false;

    std::thread waiter_;
    std::vector<std::thread> workers_;
};

// ---------------------------------------------------------------------------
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

// The names under which the page is reached from loopback: 127.0.0.1 (any
// of 127/8), localhost, [::1] and [::ffff:127.0.0.1], with the port; any
// other Host is a name that someone pointed at a loopback address.
bool loopback_host(std::string_view host, uint16_t port)
{
    const std::string suffix = ":" + std::to_string(port);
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
    server.new_task_queue = [this] { return new Gate(port); };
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
        if (t_refused) {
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
