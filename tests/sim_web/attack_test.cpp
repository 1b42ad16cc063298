// SPDX-License-Identifier: MIT
// The live view under attack: pages of other sites renamed to this
// machine, other users of this machine (also through its own addresses
// that are not loopback), an IPv6 client on an IPv4 address, and floods
// of slow or silent clients.  Every bind other than 127.0.0.1 is made in
// a network namespace of the test's own, so that nothing else can reach
// it and no packet leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_view.h"
#include "sim/daemon/http.h"

namespace dispmw::test {
namespace {

using Clock = std::chrono::steady_clock;
using sim::LiveView;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uid_t kNobody = 65534;
constexpr char kOwnAddress[] = "10.77.0.1";   // this machine's, on d0
constexpr char kOtherAddress[] = "10.77.0.2"; // another machine's, at d0's other end

// ---------------------------------------------------------------------------
// Networks of the test's own

std::string ip_program()
{
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

bool run_ip(const std::string &arguments)
{
    const std::string command = ip_program() + " " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool link_up(const char *name)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq r{};
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    close(s);
    return up;
}

// Runs `body` in a new network namespace: lo up, and with `interface` a
// veth pair d0-d1 whose d0 holds kOwnAddress (d1, with no address, for a
// test to move into "another machine").  The calling thread alone moves
// there (a namespace is a thread's), and back after the body; sockets,
// daemons and children that the body makes are all in there.  The reason
// when the namespace cannot be made (then the body does not run).
std::string in_private_network(bool interface, const std::function<void()> &body)
{
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
        return std::string("/proc/self/ns/net: ") + std::strerror(errno);
    if (unshare(CLONE_NEWNET) != 0) {
        const std::string why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        close(home);
        return why;
    }
    std::string why;
    if (!link_up("lo"))
        why = "cannot bring lo up in a new network namespace";
    else if (interface && ip_program().empty())
        why = "no ip(8) (iproute2) to make an interface with";
    else if (interface && (!run_ip("link add d0 type veth peer name d1") ||
                           !run_ip(std::string("addr add ") + kOwnAddress + "/24 dev d0") ||
                           !run_ip("link set d0 up") || !run_ip("link set d1 up")))
        why = "cannot make a veth pair with an address in a new network namespace";
    if (why.empty())
        body();
    if (setns(home, CLONE_NEWNET) != 0) {
        // The tests after this one would run in the wrong network.
        std::fprintf(stderr, "cannot return to the test's network namespace: %s\n", std::strerror(errno));
        std::abort();
    }
    close(home);
    return why;
}

// ---------------------------------------------------------------------------
// Clients

int open_connection(const std::string &host, uint16_t port, bool blocking = true)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// GET `path` from 127.0.0.1:port, given up after `limit`: the status, or
// 0 when no answer came in time.
int get_within(uint16_t port, const std::string &path, milliseconds limit)
{
    const int fd = open_connection("127.0.0.1", port, false);
    if (fd < 0)
        return 0;
    const auto until = Clock::now() + limit;
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    std::string in;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        if (sent < request.size()) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
            continue;
        }
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        in.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return in.starts_with("HTTP/1.1 ") && in.find("\r\n\r\n") != std::string::npos ? std::atoi(in.c_str() + 9) : 0;
}

// A timing case told apart only before some moment (a deadline of the
// view's) is tried again when the machine was too slow to reach that
// moment: `once` answers false for such a try, which has judged nothing.
void within_tries(const std::function<bool()> &once)
{
    constexpr int kTries = 5;
    for (int i = 0; i < kTries; ++i)
        if (once()) {
            ::testing::Test::RecordProperty("tries", i + 1);
            return;
        }
    ADD_FAILURE() << "each of " << kTries << " tries came too late to tell anything: the machine is too loaded";
}

std::string get_request(const std::string &path, const std::string &host)
{
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// An exchange as uid and gid 65534, from a forked child that drops to
// them; the reply's status (0: none) and body come back through a pipe.
HttpReply exchange_as_nobody(const std::string &host, uint16_t port, const std::string &request)
{
    HttpReply reply;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return reply;
    const int status = run_in_child(
        [&] {
            close(out[0]);
            if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
                return 3;
            const HttpReply r = http_exchange(host, port, request);
            const std::string text = std::to_string(r.answered ? r.status : 0) + "\n" + r.body;
            return write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4;
        },
        60);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as nobody: status " << status;
    const std::size_t newline = text.find('\n');
    if (newline == std::string::npos)
        return reply;
    reply.status = std::atoi(text.c_str());
    reply.answered = reply.status != 0;
    reply.body = text.substr(newline + 1);
    return reply;
}

// A daemon with the live view on `bind`; its port, or 0 with a failure.
uint16_t start_view(SimDaemon &daemon, const std::string &bind)
{
    std::string error;
    if (!daemon.start({"--http", bind}, &error)) {
        ADD_FAILURE() << "--http " << bind << ": " << error;
        return 0;
    }
    const std::optional<uint16_t> port = live_view_port(daemon.stderr_text());
    EXPECT_TRUE(port) << daemon.stderr_text();
    return port.value_or(0);
}

std::string with_port(const std::string &host, uint16_t port)
{
    return host + ":" + std::to_string(port);
}

bool needs_root()
{
    return geteuid() == 0;
}

// ---------------------------------------------------------------------------

// Two Host headers: whichever is checked, the other may be the one a proxy
// goes by.  Refused, in either order; one alone is served.
TEST(LiveViewAttack, TwoHostHeadersAreRefused)
{
    SimDaemon daemon;
    const uint16_t port = start_view(daemon, "127.0.0.1:0");
    ASSERT_NE(port, 0);
    const std::string own = "Host: " + with_port("127.0.0.1", port) + "\r\n";
    const std::string evil = "Host: evil.example:" + std::to_string(port) + "\r\n";
    const struct {
        std::string headers;
        int status;
    } cases[] = {{own + evil, 400}, {evil + own, 400}, {own + own, 400}, {own, 200}};
    for (const auto &c : cases) {
        const HttpReply r =
            http_exchange("127.0.0.1", port, "GET /state.json HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.headers << r.body.substr(0, 120);
    }
    daemon.stop();
}

// A page of another site whose name now points at 127.0.0.1 (DNS
// rebinding) must not read the view, whatever address it is bound to.
TEST(LiveViewAttack, TheHostIsCheckedForEveryLoopbackPeer)
{
    if (!needs_root())
        GTEST_SKIP() << "needs root, for a network namespace of its own";
    const std::string skip = in_private_network(false, [] {
        struct Peer {
            const char *bind;
            const char *from;
        };
        for (const Peer &p : {Peer{"0.0.0.0:0", "127.0.0.1"}, Peer{"0.0.0.0:0", "::ffff:127.0.0.1"},
                              Peer{"[::]:0", "127.0.0.1"}, Peer{"[::]:0", "::1"}, Peer{"[::]:0", "::ffff:127.0.0.1"}}) {
            SimDaemon daemon;
            const uint16_t port = start_view(daemon, p.bind);
            if (port == 0)
                return;
            struct Case {
                std::string host;
                int status;
            };
            for (const Case &c :
                 {Case{"evil.example:" + std::to_string(port), 403},
                  Case{"127.0.0.1.evil.example:" + std::to_string(port), 403},
                  Case{"localhost.:" + std::to_string(port), 403}, Case{"[::2]:" + std::to_string(port), 403},
                  Case{with_port("127.0.0.1", port), 200}, Case{with_port("localhost", port), 200},
                  Case{with_port("[::1]", port), 200}, Case{with_port("[::ffff:127.0.0.1]", port), 200}}) {
                const HttpReply r = http_exchange(p.from, port, get_request("/state.json", c.host));
                EXPECT_EQ(r.status, c.status) << "--http " << p.bind << ", from " << p.from << ", Host: " << c.host
                                              << ": " << r.body.substr(0, 120);
            }
            daemon.stop();
        }
    });
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

// Another user of this machine, through one of its own addresses that is
// not loopback, is refused as through loopback; the daemon's user is not.
TEST(LiveViewAttack, OtherUsersAreRefusedThroughTheMachinesOwnAddresses)
{
    if (!needs_root())
        GTEST_SKIP() << "needs root, for a network namespace and another user";
    const std::string skip = in_private_network(true, [] {
        for (const std::string &bind :
             {std::string("0.0.0.0:0"), std::string("[::]:0"), std::string(kOwnAddress) + ":0"}) {
            SimDaemon daemon;
            const uint16_t port = start_view(daemon, bind);
            if (port == 0)
                return;
            const std::string request = get_request("/state.json", with_port(kOwnAddress, port));
            const HttpReply own = http_exchange(kOwnAddress, port, request);
            EXPECT_EQ(own.status, 200) << "--http " << bind << ": the daemon's user: " << own.body;
            const HttpReply other = exchange_as_nobody(kOwnAddress, port, request);
            EXPECT_EQ(other.status, 403) << "--http " << bind << ": nobody through " << kOwnAddress;
            EXPECT_NE(other.body.find("uid 65534 is not the daemon's (0)"), std::string::npos) << other.body;
            EXPECT_EQ(other.body.find("\"families\""), std::string::npos) << "nobody read the state";
            if (bind != std::string(kOwnAddress) + ":0") {
                const HttpReply loopback =
                    exchange_as_nobody("127.0.0.1", port, get_request("/state.json", with_port("127.0.0.1", port)));
                EXPECT_EQ(loopback.status, 403) << "--http " << bind << ": nobody through 127.0.0.1";
            }
            daemon.stop();
        }
    });
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

// A peer on another machine (here: a namespace of its own at the other end
// of the veth pair) is served on an address named for it, as it was asked;
// its user is not known to this machine.
TEST(LiveViewAttack, APeerOnAnotherMachineIsServedOnANamedAddress)
{
    if (!needs_root())
        GTEST_SKIP() << "needs root, for network namespaces";
    const std::string skip = in_private_network(true, [] {
        SimDaemon daemon;
        const uint16_t port = start_view(daemon, "0.0.0.0:0");
        if (port == 0)
            return;
        // The other machine: a child in a namespace of its own, which
        // waits for d1, takes kOtherAddress on it and asks as nobody.
        int ready[2], moved[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(moved, O_CLOEXEC), 0);
        const pid_t other = spawn([&] {
            char byte = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            if (write(ready[1], &byte, 1) != 1 || byte != 'y')
                return 10;
            if (read(moved[0], &byte, 1) != 1 || byte != 'y')
                return 11;
            if (!link_up("lo") || !run_ip(std::string("addr add ") + kOtherAddress + "/24 dev d1") ||
                !run_ip("link set d1 up"))
                return 12;
            if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
                return 13;
            const std::string request = get_request("/changes.json", with_port(kOwnAddress, port));
            for (int attempt = 0; attempt < 50; ++attempt) { // until the link is up
                const HttpReply r = http_exchange(kOwnAddress, port, request);
                if (r.answered)
                    return r.status == 200 ? 0 : 1;
                usleep(100000);
            }
            return 2;
        });
        close(ready[1]);
        close(moved[0]);
        char byte = 'n';
        const bool unshared = read(ready[0], &byte, 1) == 1 && byte == 'y';
        const bool ok = unshared && run_ip("link set d1 netns " + std::to_string(other));
        byte = ok ? 'y' : 'n';
        EXPECT_EQ(write(moved[1], &byte, 1), 1);
        close(ready[0]);
        close(moved[1]);
        const int status = wait_child(other, 60);
        EXPECT_TRUE(ok) << "cannot move d1 into another namespace";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "nobody on another machine: status " << status << " (1: not 200, 2: no answer, 1x: no machine)";
        daemon.stop();
    });
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

// An IPv6 client reaching an IPv4 address (http://[::ffff:127.0.0.1]:PORT/)
// sits in /proc/net/tcp6 while the daemon sees an IPv4 peer: the daemon's
// user is still known, and another user still refused.
void check_v4_mapped_peer(const std::string &bind, uint16_t port)
{
    const std::string request = get_request("/state.json", with_port("[::ffff:127.0.0.1]", port));
    const HttpReply own = http_exchange("::ffff:127.0.0.1", port, request);
    EXPECT_EQ(own.status, 200) << "--http " << bind << ": " << own.body;
    EXPECT_NE(own.body.find("\"families\""), std::string::npos) << "--http " << bind;
    if (needs_root()) {
        const HttpReply other = exchange_as_nobody("::ffff:127.0.0.1", port, request);
        EXPECT_EQ(other.status, 403) << "--http " << bind << ": nobody";
        EXPECT_NE(other.body.find("uid 65534 is not the daemon's (0)"), std::string::npos) << other.body;
    }
}

TEST(LiveViewAttack, TheDaemonsUserIsKnownOverAV4MappedAddress)
{
    {
        SimDaemon daemon;
        const uint16_t port = start_view(daemon, "127.0.0.1:0");
        ASSERT_NE(port, 0);
        check_v4_mapped_peer("127.0.0.1:0", port);
    }
    if (!needs_root())
        GTEST_SKIP() << "needs root, for wildcard binds in a network namespace of its own";
    const std::string skip = in_private_network(false, [] {
        for (const char *bind : {"0.0.0.0:0", "[::]:0"}) {
            SimDaemon daemon;
            const uint16_t port = start_view(daemon, bind);
            if (port == 0)
                return;
            check_v4_mapped_peer(bind, port);
        }
    });
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

// ---------------------------------------------------------------------------
// Floods

// A client that sends its request's head a byte at a time, or nothing: it
// is answered 400 or closed within the deadline, not held on to.
TEST(LiveViewAttack, ARequestsHeadMustComeWithinTheDeadline)
{
    SimDaemon daemon;
    const uint16_t port = start_view(daemon, "127.0.0.1:0");
    ASSERT_NE(port, 0);
    const std::string head = "GET /state.json HTTP/1.1\r\nHost: " + with_port("127.0.0.1", port) +
                             "\r\nX-Slow: " + std::string(64, 'a') + "\r\n\r\n";
    const auto deadline = LiveView::kRequestDeadline;
    for (const milliseconds every : {milliseconds(0), milliseconds(250)}) {
        const int fd = open_connection("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        const auto start = Clock::now();
        std::string in;
        std::size_t sent = 0;
        bool ended = false;
        while (!ended && Clock::now() - start < deadline + seconds(5)) {
            if (every.count() > 0 && sent < head.size() && send(fd, &head[sent], 1, MSG_NOSIGNAL) == 1)
                ++sent;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, every.count() > 0 ? static_cast<int>(every.count()) : 100) > 0) {
                char buffer[4096];
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    ended = true;
                else
                    in.append(buffer, static_cast<std::size_t>(n));
            }
        }
        const auto took = Clock::now() - start;
        close(fd);
        EXPECT_TRUE(ended) << "still open after " << (deadline + seconds(5)).count() << " s (every " << every.count()
                           << " ms)";
        // Load only delays the close; the loop's bound is the upper one.
        EXPECT_GE(took, deadline - milliseconds(200)) << "every " << every.count() << " ms";
        EXPECT_LT(sent, head.size()) << "the head was all sent: the client was too fast to test anything";
        EXPECT_TRUE(in.empty() || in.starts_with("HTTP/1.1 400 ")) << in;
    }
    EXPECT_EQ(http_get(port, "/changes.json").status, 200);
}

// A client that sends headers without end: refused at 16 KiB and let go
// at once, however much more it sends; nothing waits behind it.
TEST(LiveViewAttack, AClientSendingHeadersWithoutEndHoldsNothing)
{
    within_tries([] {
        SimDaemon daemon;
        const uint16_t port = start_view(daemon, "127.0.0.1:0");
        EXPECT_NE(port, 0);
        if (port == 0)
            return true;
        std::atomic<bool> stop{false};
        std::atomic<int> ended{0};
        std::vector<std::thread> senders;
        for (int i = 0; i < 4; ++i)
            senders.emplace_back([&] {
                const int fd = open_connection("127.0.0.1", port);
                if (fd < 0)
                    return;
                std::string chunk = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
                while (chunk.size() < 65536)
                    chunk += "X-Filler: " + std::string(53, 'a') + "\r\n";
                const auto until = Clock::now() + seconds(10);
                while (!stop && Clock::now() < until) {
                    pollfd p{fd, POLLOUT, 0};
                    if (poll(&p, 1, 100) > 0 && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                        errno != EAGAIN && errno != EWOULDBLOCK) {
                        ++ended;
                        break;
                    }
                }
                close(fd);
            });
        // Held until their deadline, they would look let go too: judged before it.
        const auto first_deadline = Clock::now() + LiveView::kRequestDeadline;
        const auto left = [&] {
            return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(first_deadline - Clock::now()));
        };
        std::this_thread::sleep_for(std::min(milliseconds(300), left()));
        const int status = get_within(port, "/changes.json", left());
        const bool failed_early = status != 200 && Clock::now() < first_deadline;
        while (ended < 4 && Clock::now() < first_deadline)
            std::this_thread::sleep_for(milliseconds(20));
        stop = true;
        for (std::thread &t : senders)
            t.join();
        if (!failed_early && (status != 200 || ended.load() != 4))
            return false;
        EXPECT_EQ(status, 200) << "behind clients sending headers without end";
        EXPECT_EQ(ended.load(), 4) << "connections still taken in after their heads passed 16 KiB";
        return true;
    });
}

// 200 clients that send a byte every 2 s, and connect again whenever they
// are let go: the view still answers its user within a few seconds, and
// when they are gone.
TEST(LiveViewAttack, SlowClientsDoNotStallTheView)
{
    SimDaemon daemon;
    const uint16_t port = start_view(daemon, "127.0.0.1:0");
    ASSERT_NE(port, 0);
    constexpr std::size_t kSlow = 200;
    const std::string head =
        "GET /state.json HTTP/1.1\r\nHost: " + with_port("127.0.0.1", port) + "\r\nX-Slow: " + std::string(4096, 'a');
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> open{0};
    std::atomic<unsigned> connects{0};
    std::thread attacker([&] {
        std::vector<int> fds(kSlow, -1);
        std::vector<std::size_t> sent(kSlow, 0);
        auto next_byte = Clock::now();
        while (!stop) {
            std::size_t now_open = 0;
            for (std::size_t i = 0; i < kSlow; ++i) {
                if (fds[i] >= 0) {
                    pollfd p{fds[i], POLLIN, 0};
                    char buffer[512];
                    if (poll(&p, 1, 0) > 0) {
                        const ssize_t n = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
                        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                            close(fds[i]); // answered or let go: again
                            fds[i] = -1;
                        }
                    }
                }
                if (fds[i] < 0) {
                    fds[i] = open_connection("127.0.0.1", port, false);
                    sent[i] = 0;
                    ++connects;
                }
                now_open += fds[i] >= 0 ? 1 : 0;
            }
            open = now_open;
            if (Clock::now() >= next_byte) {
                for (std::size_t i = 0; i < kSlow; ++i)
                    if (fds[i] >= 0 && send(fds[i], &head[sent[i] % head.size()], 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
                        ++sent[i];
                next_byte += seconds(2);
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        for (const int fd : fds)
            if (fd >= 0)
                close(fd);
    });

    std::this_thread::sleep_for(seconds(1));
    // A view stalled by them answers after several of their deadlines, or
    // never; the bound leaves a loaded machine room below that.
    constexpr milliseconds kAnswerBound = 3 * LiveView::kRequestDeadline;
    milliseconds slowest{0};
    unsigned answered = 0, asked = 0;
    const auto until = Clock::now() + seconds(8);
    while (Clock::now() < until) {
        EXPECT_GE(open.load(), kSlow * 9 / 10) << "the attack is not in place";
        const auto start = Clock::now();
        const int status = get_within(port, "/changes.json", kAnswerBound);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        ++asked;
        answered += status == 200 ? 1 : 0;
        slowest = std::max(slowest, took);
        std::this_thread::sleep_for(milliseconds(250));
    }
    stop = true;
    attacker.join();
    EXPECT_EQ(answered, asked) << "answered " << answered << " of " << asked << " under " << kSlow << " slow clients";
    EXPECT_GE(connects.load(), kSlow) << "the attack never started";
    RecordProperty("slowest_ms", static_cast<int>(slowest.count()));
    RecordProperty("slow_connects", static_cast<int>(connects.load()));

    EXPECT_EQ(get_within(port, "/changes.json", kAnswerBound), 200) << "once the slow clients have gone";
}

// More silent connections than may wait: the oldest are answered 503 and
// closed at once, not at their deadline; the newest still wait, and a
// request that comes whole is served.
TEST(LiveViewAttack, PastTheWaitingBoundTheOldestAreRefusedAtOnce)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Its bounds are a second or two of a plain build: a sanitizer's cost
    // beside every other test would decide it, not the view.
    GTEST_SKIP() << "a timing case: run in the plain builds";
#endif
    constexpr std::size_t kOver = 16;
    const std::size_t total = LiveView::kMaxWaiting + kOver;
    within_tries([&] {
        SimDaemon daemon;
        const uint16_t port = start_view(daemon, "127.0.0.1:0");
        EXPECT_NE(port, 0);
        if (port == 0)
            return true;
        std::vector<int> fds;
        const auto close_all = [&] {
            for (const int fd : fds)
                close(fd);
        };
        // No connection reaches its deadline before this: whatever is
        // closed sooner was refused, and what is served came among them all.
        const auto first_deadline = Clock::now() + LiveView::kRequestDeadline;
        // One after the other, so that the oldest are the first ones.
        for (std::size_t i = 0; i < total; ++i) {
            const int fd = open_connection("127.0.0.1", port, false);
            if (fd < 0) {
                ADD_FAILURE() << "connection " << i;
                close_all();
                return true;
            }
            fds.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            // Only stops a hung test.
            if (poll(&p, 1, 10000) != 1) {
                ADD_FAILURE() << "connection " << i << " was not taken within ten seconds";
                close_all();
                return true;
            }
        }
        const auto left = [&] {
            return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(first_deadline - Clock::now()));
        };
        const int status = get_within(port, "/changes.json", left());
        // The refusals were sent as the newer ones came; a moment for the last.
        std::this_thread::sleep_for(std::min(milliseconds(300), left()));
        std::vector<std::size_t> refused;
        std::string refusal_problem;
        for (std::size_t i = 0; i < total; ++i) {
            char buffer[512];
            const ssize_t n = recv(fds[i], buffer, sizeof buffer - 1, MSG_DONTWAIT);
            if (n > 0) {
                buffer[n] = '\0';
                if (!std::string_view(buffer).starts_with("HTTP/1.1 503 ") && refusal_problem.empty())
                    refusal_problem = "connection " + std::to_string(i) + ": " + buffer;
                refused.push_back(i);
            } else if (n == 0) {
                refused.push_back(i);
            }
        }
        close_all();
        if (Clock::now() >= first_deadline)
            return false;
        EXPECT_EQ(status, 200) << "a whole request among " << total << " silent connections";
        EXPECT_EQ(refusal_problem, "") << "answered other than 503";
        EXPECT_GE(refused.size(), kOver) << "refused at once";
        // The served request made room too: one more of the oldest went.
        for (const std::size_t i : refused)
            EXPECT_LE(i, kOver) << "a newer connection was refused before an older one";
        return true;
    });
}

} // namespace
} // namespace dispmw::test
