// SPDX-License-Identifier: MIT
#include "sim/daemon/http_gate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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

#include "common/eintr.h"
#include "sim/daemon/http.h"
#include "sim/daemon/http_peer.h"

namespace dispmw::sim::live_view {
namespace {

using Clock = std::chrono::steady_clock;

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
        const ssize_t n =
            common::retry_eintr([&] { return ::recv(c.fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT); });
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

} // namespace

httplib::TaskQueue *new_gate(uint16_t port)
{
    return new Gate(port);
}

bool refused_by_gate() noexcept
{
    return t_refused;
}

} // namespace dispmw::sim::live_view
