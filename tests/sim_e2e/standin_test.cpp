// SPDX-License-Identifier: MIT
// The client side on its own, against a scripted stand-in for dispsimd: the
// socket path, the greeting (the carve-out's descriptor, another version, a
// refusal), answers that are no answers, a daemon that goes away; and the
// two stand-ins, libdrvipc and libdispsim-chunkmem, without a daemon, in
// dry-run mode and against the script.
//
// The stand-ins keep per-process state (a report made once, the dry-run
// switch read once, one connection), so every case that uses them runs in
// a child process of its own; this process never calls them.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>
#include <gtest/gtest.h>

#include "channel/drvipc.h"
#include "dispmw.h"
#include "sim/client/client.h"
#include "sim_daemon.h"
#include "wire/tools.h"

// ---- a count of the process's allocations --------------------------------------
// This program's malloc, calloc, realloc and free count while armed and pass
// each call on to the next definition (the C library's, or a sanitizer's);
// operator new reaches them through the C++ library's (where no sanitizer
// or valgrind takes operator new over itself).  They run from the first
// moments of the process, so they touch no instrumented memory and nothing
// but builtins; dlsym's own allocations while they are looked up come from a
// static buffer.
#define DISPSIM_HOOK __attribute__((no_sanitize_address))

namespace {

struct Allocator {
    void *(*malloc)(std::size_t);
    void *(*calloc)(std::size_t, std::size_t);
    void *(*realloc)(void *, std::size_t);
    void (*free)(void *);
};
Allocator g_next;
int g_resolving = 0;
bool g_counting = false;
unsigned g_allocations = 0;
alignas(16) unsigned char g_bootstrap[8192];
std::size_t g_bootstrap_used = 0;

DISPSIM_HOOK bool from_bootstrap(const void *p)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return b >= g_bootstrap && b < g_bootstrap + sizeof g_bootstrap;
}

DISPSIM_HOOK void *bootstrap(std::size_t n)
{
    n = (n + 15) & ~std::size_t{15};
    const std::size_t at = __atomic_fetch_add(&g_bootstrap_used, n, __ATOMIC_SEQ_CST);
    return at + n <= sizeof g_bootstrap ? g_bootstrap + at : nullptr;
}

DISPSIM_HOOK void resolve()
{
    if (__atomic_load_n(&g_next.free, __ATOMIC_ACQUIRE) != nullptr)
        return;
    __atomic_fetch_add(&g_resolving, 1, __ATOMIC_SEQ_CST);
    g_next.malloc = reinterpret_cast<decltype(g_next.malloc)>(dlsym(RTLD_NEXT, "malloc"));
    g_next.calloc = reinterpret_cast<decltype(g_next.calloc)>(dlsym(RTLD_NEXT, "calloc"));
    g_next.realloc = reinterpret_cast<decltype(g_next.realloc)>(dlsym(RTLD_NEXT, "realloc"));
    __atomic_store_n(&g_next.free, reinterpret_cast<decltype(g_next.free)>(dlsym(RTLD_NEXT, "free")), __ATOMIC_RELEASE);
    __atomic_fetch_sub(&g_resolving, 1, __ATOMIC_SEQ_CST);
}

DISPSIM_HOOK bool resolving()
{
    return __atomic_load_n(&g_resolving, __ATOMIC_SEQ_CST) != 0;
}

DISPSIM_HOOK void count()
{
    if (__atomic_load_n(&g_counting, __ATOMIC_RELAXED))
        __atomic_fetch_add(&g_allocations, 1, __ATOMIC_SEQ_CST);
}

} // namespace

extern "C" {

DISPSIM_HOOK void *malloc(std::size_t n)
{
    if (resolving())
        return bootstrap(n);
    count();
    resolve();
    return g_next.malloc(n);
}

DISPSIM_HOOK void *calloc(std::size_t n, std::size_t size)
{
    if (resolving())
        return bootstrap(n * size); // static storage: zero already
    count();
    resolve();
    return g_next.calloc(n, size);
}

DISPSIM_HOOK void *realloc(void *p, std::size_t n)
{
    count();
    resolve();
    if (from_bootstrap(p)) {
        void *q = g_next.malloc(n);
        const auto left = static_cast<std::size_t>(g_bootstrap + sizeof g_bootstrap - static_cast<unsigned char *>(p));
        if (q != nullptr)
            std::memcpy(q, p, n < left ? n : left);
        return q;
    }
    return g_next.realloc(p, n);
}

DISPSIM_HOOK void free(void *p)
{
    if (p == nullptr || from_bootstrap(p))
        return;
    resolve();
    g_next.free(p);
}

} // extern "C"

#undef DISPSIM_HOOK

namespace dispmw::test {
namespace {

using sim::FrameHeader;
using sim::FrameType;
using sim::UniqueFd;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCarveout = 1u << 20;

// A scripted daemon on a socket of its own, one connection at a time.
class ScriptedDaemon {
public:
    enum class Greeting { Normal, OtherVersion, RefusedVersion, Refused, Silent, NotASimulator };
    // Answers one request: the reply frames (none closes the connection).
    using Script = std::function<std::vector<Bytes>(const FrameHeader &, const Bytes &payload)>;

    // A socket path in a new folder of its own, for a daemon to come.
    static std::string fresh_path()
    {
        char dir[] = "/tmp/dispsim-script.XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        return std::string(dir) + "/driver";
    }

    explicit ScriptedDaemon(Script script = {}, Greeting greeting = Greeting::Normal)
        : ScriptedDaemon(fresh_path(), std::move(script), greeting)
    {
    }

    ScriptedDaemon(std::string path, Script script, Greeting greeting = Greeting::Normal)
        : script_(std::move(script)), greeting_(greeting), path_(std::move(path))
    {
        dir_ = path_.substr(0, path_.rfind('/'));
        memfd_.reset(memfd_create("scripted-carveout", MFD_CLOEXEC));
        EXPECT_EQ(ftruncate(memfd_.get(), kCarveout), 0);
        map_ = static_cast<uint8_t *>(mmap(nullptr, kCarveout, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_.get(), 0));
        listener_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener_.get(), 8), 0);
        stop_[0] = stop_[1] = -1;
        EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedDaemon()
    {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
        munmap(map_, kCarveout);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    const std::string &path() const { return path_; }
    // The carve-out as the daemon sees it.
    uint8_t *carveout() const { return map_; }
    int memfd() const { return memfd_.get(); }
    // Every request so far.
    std::vector<std::pair<FrameHeader, Bytes>> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static Bytes frame(FrameType type, int32_t arg, const Bytes &payload = {}, uint16_t version = sim::kVersion)
    {
        FrameHeader h{};
        h.version = version;
        h.type = type;
        h.arg = arg;
        h.length = static_cast<uint32_t>(payload.size());
        Bytes out(sizeof h + payload.size());
        std::memcpy(out.data(), &h, sizeof h);
        std::copy(payload.begin(), payload.end(), out.begin() + sizeof h);
        return out;
    }

    template <typename T>
    static Bytes bytes(const T &value)
    {
        return Bytes(reinterpret_cast<const uint8_t *>(&value),
                     reinterpret_cast<const uint8_t *>(&value) + sizeof value);
    }

private:
    void greet(int fd)
    {
        switch (greeting_) {
        case Greeting::Normal: {
            const sim::HelloReplyPayload reply{kCarveout};
            const Bytes f = frame(FrameType::HelloReply, 0, bytes(reply));
            iovec iov{const_cast<uint8_t *>(f.data()), f.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            const int memfd = memfd_.get();
            std::memcpy(CMSG_DATA(c), &memfd, sizeof memfd);
            (void)sendmsg(fd, &msg, MSG_NOSIGNAL);
            break;
        }
        case Greeting::OtherVersion:
            send(fd, frame(FrameType::HelloReply, 0, bytes(sim::HelloReplyPayload{kCarveout}), 2));
            break;
        case Greeting::RefusedVersion: {
            const std::string why = "protocol version 1 is not 3";
            send(fd, frame(FrameType::Error, static_cast<int32_t>(sim::Status::BadVersion),
                           Bytes(why.begin(), why.end()), 3));
            break;
        }
        case Greeting::Refused: {
            const std::string why = "uid 1000 is not the daemon's (0)";
            send(fd,
                 frame(FrameType::Error, static_cast<int32_t>(sim::Status::Refused), Bytes(why.begin(), why.end())));
            break;
        }
        case Greeting::Silent:
            break;
        case Greeting::NotASimulator: {
            const std::string http = "HTTP/1.1 400 Bad Request\r\n\r\n";
            send(fd, Bytes(http.begin(), http.end()));
            break;
        }
        }
    }

    static void send(int fd, const Bytes &packet) { (void)::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL); }

    // Every connection at once (a process has one per thread and one for
    // its chunks), each request answered in turn.
    void run()
    {
        struct Client {
            UniqueFd fd;
            bool greeted = false;
        };
        std::vector<Client> clients;
        Bytes packet(sim::kMaxFramePayload + sizeof(FrameHeader));
        for (;;) {
            std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            for (const Client &c : clients)
                fds.push_back({c.fd.get(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0)
                return;
            if (fds[1].revents != 0)
                clients.push_back({UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))});
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                Client &c = clients[i - 2];
                const ssize_t n = recv(c.fd.get(), packet.data(), packet.size(), 0);
                if (n < static_cast<ssize_t>(sizeof(FrameHeader))) {
                    c.fd.reset();
                    continue;
                }
                FrameHeader h;
                std::memcpy(&h, packet.data(), sizeof h);
                const Bytes payload(packet.begin() + sizeof h, packet.begin() + n);
                {
                    std::lock_guard lock(mutex_);
                    requests_.emplace_back(h, payload);
                }
                if (!c.greeted) {
                    c.greeted = true;
                    greet(c.fd.get());
                    if (greeting_ != Greeting::Normal)
                        c.fd.reset();
                    continue;
                }
                const std::vector<Bytes> replies = script_ ? script_(h, payload) : std::vector<Bytes>{};
                if (replies.empty())
                    c.fd.reset();
                for (const Bytes &r : replies)
                    send(c.fd.get(), r);
            }
            std::erase_if(clients, [](const Client &c) { return !c.fd; });
        }
    }

    Script script_;
    Greeting greeting_;
    std::string path_, dir_;
    UniqueFd memfd_, listener_;
    uint8_t *map_ = nullptr;
    int stop_[2];
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::pair<FrameHeader, Bytes>> requests_;
};

// A script that answers calls by adding 1 to every byte and returning `result`.
ScriptedDaemon::Script echo_plus_one(int32_t result)
{
    return [result](const FrameHeader &h, const Bytes &payload) {
        Bytes answer = payload;
        for (uint8_t &b : answer)
            ++b;
        return std::vector<Bytes>{
            ScriptedDaemon::frame(h.type == FrameType::Call ? FrameType::Answer : h.type, result, answer)};
    };
}

// ---- where the daemon listens ------------------------------------------------

class Environment {
public:
    explicit Environment(std::initializer_list<std::pair<const char *, const char *>> vars)
    {
        for (const auto &[name, value] : vars) {
            const char *old = std::getenv(name);
            saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~Environment()
    {
        for (const Saved &s : saved_) {
            if (s.set)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
    }

private:
    struct Saved {
        const char *name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved_;
};

TEST(SocketPath, TheExplicitPathThenTheEnvironment)
{
    const std::string uid = std::to_string(getuid());
    {
        Environment env{{"DISPSIM_SOCKET", "/run/a"}, {"XDG_RUNTIME_DIR", "/run/user/7"}};
        EXPECT_EQ(sim::socket_path("/given"), "/given");
        EXPECT_EQ(sim::socket_path(), "/run/a");
    }
    {
        Environment env{{"DISPSIM_SOCKET", ""}, {"XDG_RUNTIME_DIR", "/run/user/7"}};
        EXPECT_EQ(sim::socket_path(), "/run/user/7/dispsim/driver");
    }
    {
        Environment env{{"DISPSIM_SOCKET", nullptr}, {"XDG_RUNTIME_DIR", ""}};
        EXPECT_EQ(sim::socket_path(), "/tmp/dispsim-" + uid + "/driver");
    }
}

// ---- the greeting -----------------------------------------------------------------

TEST(Greeting, NoDaemonSaysWhere)
{
    std::string error;
    EXPECT_FALSE(sim::Connection::open("/nonexistent-dispsim/driver", &error));
    EXPECT_NE(error.find("no driver simulator at /nonexistent-dispsim/driver"), std::string::npos) << error;
    EXPECT_FALSE(sim::Connection::open(std::string(200, 'x'), &error));
    EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

TEST(Greeting, TheCarveoutComesWithIt)
{
    ScriptedDaemon daemon;
    std::string error;
    std::optional<sim::Connection> c = sim::Connection::open(daemon.path(), &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->carveout_size(), kCarveout);
    struct stat mine {
    }, theirs{};
    ASSERT_EQ(fstat(c->carveout_fd(), &mine), 0);
    ASSERT_EQ(fstat(daemon.memfd(), &theirs), 0);
    EXPECT_EQ(mine.st_ino, theirs.st_ino);
    EXPECT_NE(c->carveout_fd(), daemon.memfd());
    EXPECT_TRUE(fcntl(c->carveout_fd(), F_GETFD) & FD_CLOEXEC);
    // The greeting said who is calling.
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first.type, FrameType::Hello);
    sim::HelloPayload hello{};
    ASSERT_EQ(requests[0].second.size(), sizeof hello);
    std::memcpy(&hello, requests[0].second.data(), sizeof hello);
    EXPECT_EQ(hello.pid, getpid());
}

struct GreetingCase {
    const char *name;
    ScriptedDaemon::Greeting greeting;
    std::vector<std::string> said;
};

void PrintTo(const GreetingCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadGreeting : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(BadGreeting, NoConnectionAndAClearReason)
{
    ScriptedDaemon daemon({}, GetParam().greeting);
    std::string error;
    EXPECT_FALSE(sim::Connection::open(daemon.path(), &error));
    for (const std::string &part : GetParam().said)
        EXPECT_NE(error.find(part), std::string::npos) << "\"" << error << "\" lacks \"" << part << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Client, BadGreeting,
    ::testing::Values(
        GreetingCase{"OtherVersion",
                     ScriptedDaemon::Greeting::OtherVersion,
                     {"speaks protocol version 2", "this client version 1"}},
        GreetingCase{"RefusedVersion",
                     ScriptedDaemon::Greeting::RefusedVersion,
                     {"speaks protocol version 3", "this client version 1", "protocol version 1 is not 3"}},
        GreetingCase{"Refused", ScriptedDaemon::Greeting::Refused, {"refused the connection", "uid 1000"}},
        GreetingCase{"Silent", ScriptedDaemon::Greeting::Silent, {"refused the connection"}},
        GreetingCase{"NotASimulator", ScriptedDaemon::Greeting::NotASimulator, {"is not dispsimd"}}),
    CaseName());

// ---- requests ---------------------------------------------------------------------

TEST(Call, TheAnswerReplacesTheMessage)
{
    ScriptedDaemon daemon(echo_plus_one(7));
    std::optional<sim::Connection> c = sim::Connection::open(daemon.path(), nullptr);
    ASSERT_TRUE(c);
    uint8_t message[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(c->call(9, message, sizeof message), 7);
    EXPECT_EQ(c->failure(), sim::Connection::Failure::None);
    EXPECT_EQ(Bytes(message, message + 8), (Bytes{2, 3, 4, 5, 6, 7, 8, 9}));
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].first.type, FrameType::Call);
    EXPECT_EQ(requests[1].first.arg, 9);
    EXPECT_EQ(requests[1].second, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

struct BadAnswerCase {
    const char *name;
    std::function<std::vector<Bytes>(const FrameHeader &, const Bytes &)> script;
    int32_t result;
    sim::Connection::Failure failure;
};

void PrintTo(const BadAnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadAnswer : public ::testing::TestWithParam<BadAnswerCase> {};

// An answer that is not one leaves the message as it was, and the
// connection is given up.
TEST_P(BadAnswer, LeavesTheMessageAndTheConnection)
{
    ScriptedDaemon daemon(GetParam().script);
    std::optional<sim::Connection> c = sim::Connection::open(daemon.path(), nullptr);
    ASSERT_TRUE(c);
    uint8_t message[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(c->call(9, message, sizeof message), GetParam().result);
    EXPECT_EQ(c->failure(), GetParam().failure);
    EXPECT_EQ(Bytes(message, message + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(c->usable());
    EXPECT_EQ(c->call(9, message, sizeof message), sim::kDaemonGone);
    EXPECT_EQ(c->failure(), sim::Connection::Failure::NotSent);
}

INSTANTIATE_TEST_SUITE_P(
    Client, BadAnswer,
    ::testing::Values(
        BadAnswerCase{"Gone", [](const FrameHeader &, const Bytes &) { return std::vector<Bytes>{}; }, sim::kDaemonGone,
                      sim::Connection::Failure::NoAnswer},
        BadAnswerCase{"ErrorFrame",
                      [](const FrameHeader &, const Bytes &) {
                          return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::Error, 3, Bytes(8, 'x'))};
                      },
                      sim::kBadAnswer, sim::Connection::Failure::BadAnswer},
        BadAnswerCase{"ShorterAnswer",
                      [](const FrameHeader &, const Bytes &) {
                          return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::Answer, 0, Bytes(4, 9))};
                      },
                      sim::kBadAnswer, sim::Connection::Failure::BadAnswer},
        BadAnswerCase{"LongerAnswer",
                      [](const FrameHeader &, const Bytes &) {
                          return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::Answer, 0, Bytes(12, 9))};
                      },
                      sim::kBadAnswer, sim::Connection::Failure::BadAnswer},
        BadAnswerCase{"LengthFieldLies",
                      [](const FrameHeader &, const Bytes &) {
                          Bytes f = ScriptedDaemon::frame(FrameType::Answer, 0, Bytes(8, 9));
                          f[offsetof(FrameHeader, length)] = 9;
                          return std::vector<Bytes>{f};
                      },
                      sim::kBadAnswer, sim::Connection::Failure::BadAnswer},
        BadAnswerCase{"OtherVersion",
                      [](const FrameHeader &, const Bytes &) {
                          return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::Answer, 0, Bytes(8, 9), 2)};
                      },
                      sim::kBadAnswer, sim::Connection::Failure::BadAnswer}),
    CaseName());

// A script whose first call is answered only once the caller says its wait
// is over (a byte on `release`, a pipe's read end; 30 s at most), with
// `first`; every other call at once, with `result`, by echo_plus_one.  No
// answer is then in time, however loaded the machine: a wait that ends
// with a timeout ended at its own bound.
ScriptedDaemon::Script answer_when_released(int release, int32_t first, int32_t result)
{
    auto calls = std::make_shared<std::atomic<unsigned>>(0);
    return [=](const FrameHeader &h, const Bytes &payload) {
        const bool held = h.type == FrameType::Call && calls->fetch_add(1) == 0;
        if (held) {
            pollfd p{release, POLLIN, 0};
            (void)poll(&p, 1, 30000);
        }
        return echo_plus_one(held ? first : result)(h, payload);
    };
}

// The pipe behind answer_when_released: [0] for the script, [1] to release.
struct Release {
    Release() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Release()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void now() const { (void)!write(fds[1], "r", 1); }
    int fds[2] = {-1, -1};
};

long long ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A bounded wait ends on time, leaves the message as it was and gives the
// connection up: its late answer is never read.
TEST(Call, ABoundedWaitEndsOnTimeAndGivesTheConnectionUp)
{
    const Release release;
    ScriptedDaemon daemon(answer_when_released(release.fds[0], 7, 7));
    std::optional<sim::Connection> c = sim::Connection::open(daemon.path(), nullptr, sim::Wait::up_to(2000, false));
    ASSERT_TRUE(c);
    uint8_t message[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto start = std::chrono::steady_clock::now();
    // The answer waits for the release: only the bound can end this wait
    // (the default one is for ever), and not before it is up.
    EXPECT_EQ(c->call(9, message, sizeof message, sim::Wait::up_to(150, false)), sim::kTimedOut);
    EXPECT_GE(ms_since(start), 150);
    release.now();
    EXPECT_EQ(c->failure(), sim::Connection::Failure::TimedOut);
    EXPECT_FALSE(c->usable());
    EXPECT_EQ(Bytes(message, message + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // The late answer is there now, or on its way: either way it is not read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(c->call(9, message, sizeof message, sim::Wait::up_to(150, false)), sim::kDaemonGone);
    EXPECT_EQ(c->failure(), sim::Connection::Failure::NotSent);
    EXPECT_EQ(Bytes(message, message + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A daemon that takes no connection (stopped): its backlog holds ours, the
// greeting never comes, and the wait ends on time.
TEST(Greeting, ADaemonThatNeverGreetsIsLate)
{
    const std::string path = ScriptedDaemon::fresh_path();
    UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener.get(), 8), 0);
    int32_t result = 0;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sim::Connection::open(path, &error, sim::Wait::up_to(150, false), &result));
    const long long took = ms_since(start);
    EXPECT_EQ(result, sim::kTimedOut) << error;
    EXPECT_EQ(error, "dispsimd at " + path + " did not answer in time to the greeting");
    // Without its bound this wait is for ever: the upper bound only stops a
    // hung test, the lower one holds under any load.
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 150 + 10000);
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
}

TEST(Call, LongerThanAnyDriverMessageIsNotSent)
{
    ScriptedDaemon daemon(echo_plus_one(0));
    std::optional<sim::Connection> c = sim::Connection::open(daemon.path(), nullptr);
    ASSERT_TRUE(c);
    Bytes message(sim::kMaxCallPayload + 1, 0);
    EXPECT_EQ(c->call(7, message.data(), static_cast<uint32_t>(message.size())), sim::kTooLong);
    EXPECT_TRUE(c->usable());
    EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST(Chunks, AGrantMustLieInTheCarveout)
{
    sim::ChunkGrant next{};
    ScriptedDaemon daemon([&](const FrameHeader &h, const Bytes &) {
        if (h.type == FrameType::ChunkAlloc)
            return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::ChunkReply, 0, ScriptedDaemon::bytes(next))};
        return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::ChunkReply, -ENOENT)};
    });
    std::optional<sim::Connection> c = sim::Connection::open(daemon.path(), nullptr);
    ASSERT_TRUE(c);
    sim::ChunkGrant grant{};
    next = {5, 4096, kCarveout - 4096};
    EXPECT_EQ(c->alloc_chunk(4096, &grant), 0);
    EXPECT_EQ(grant.ref, 5u);
    EXPECT_EQ(grant.offset, kCarveout - 4096);
    EXPECT_EQ(c->free_chunk(grant), -ENOENT);

    next = {6, 4096, kCarveout - 2048};
    EXPECT_EQ(c->alloc_chunk(4096, &grant), sim::kBadAnswer);
    EXPECT_EQ(grant.ref, 5u) << "a bad grant was handed on";
}

TEST(Control, ALongReplyComesWhole)
{
    const std::string text(150000, 'z');
    ScriptedDaemon daemon([&](const FrameHeader &h, const Bytes &payload) {
        const std::string line(payload.begin(), payload.end());
        const int32_t status = line == "state" ? 0 : static_cast<int32_t>(sim::Status::Refused);
        (void)h;
        return std::vector<Bytes>{
            ScriptedDaemon::frame(FrameType::ControlReply, status, Bytes(text.begin(), text.end()))};
    });
    std::optional<sim::Connection> c = sim::Connection::open(daemon.path(), nullptr);
    ASSERT_TRUE(c);
    std::string reply;
    EXPECT_EQ(c->control("state", &reply), sim::Status::Ok);
    EXPECT_EQ(reply, text);
    EXPECT_EQ(c->control("explode", &reply), sim::Status::Refused);
}

// ---- the stand-ins, each case in a process of its own ------------------------------

// What a child process did: its exit status and what it wrote on stderr.
struct ChildRun {
    int status = -1;
    std::string err;
};

// A child that waits to be let go, so that it can be forked before this
// process starts a thread (a scripted daemon) that it must not inherit.
class Child {
public:
    explicit Child(const std::function<int()> &body)
    {
        EXPECT_EQ(pipe(err_), 0);
        EXPECT_EQ(pipe(gate_), 0);
        pid_ = spawn([&] {
            close(err_[0]);
            close(gate_[1]);
            dup2(err_[1], 2);
            close(err_[1]);
            char go;
            if (read(gate_[0], &go, 1) != 1)
                return 125;
            return body();
        });
        close(err_[1]);
        close(gate_[0]);
    }

    ChildRun run()
    {
        (void)!write(gate_[1], "g", 1);
        close(gate_[1]);
        ChildRun result;
        char buffer[4096];
        for (ssize_t n; (n = read(err_[0], buffer, sizeof buffer)) > 0;)
            result.err.append(buffer, static_cast<std::size_t>(n));
        close(err_[0]);
        result.status = wait_child(pid_);
        return result;
    }

private:
    int err_[2] = {-1, -1};
    int gate_[2] = {-1, -1};
    pid_t pid_ = -1;
};

ChildRun in_child(const std::function<int()> &body)
{
    return Child(body).run();
}

int exit_code(const ChildRun &run)
{
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

// The library's lines in the child, at WARN and above.
std::vector<std::string> g_lines;
void keep_line(const struct __android_logger_data *data, const char *message)
{
    if (data->priority >= ANDROID_LOG_WARN)
        g_lines.emplace_back(message);
}

std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(StandIns, WithoutADaemonEveryCallFailsAndOneLineSaysWhy)
{
    const ChildRun run = in_child([] {
        setenv("DISPSIM_SOCKET", "/nonexistent-dispsim/driver", 1);
        unsetenv("DRVIPC_DRY_RUN");
        __android_log_set_logger(keep_line);
        uint32_t mode = 0;
        const uint32_t header[4] = {1, 0, 8, 0};
        const uint8_t payload[8] = {};
        int failed = 0;
        failed += MID_DISP_SetSysMode(1) == 1;
        failed += MID_DISP_GetSysMode(&mode) == 1;
        failed += MID_DISP_Panel_Tool_WRITE(header, payload, 64) == 1;
        failed += MID_DISP_Panel_Tool_WRITE(header, payload, 64) == 1;
        if (failed != 4)
            return 10 + failed;
        const std::vector<std::string> want = {"PQ IPC fails\n", "PQ IPC fails\n", "open /dev/chunkmem fail\n",
                                               "open /dev/chunkmem fail\n"};
        return g_lines == want ? 0 : 2;
    });
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(count(run.err, "drvipc: no driver simulator at /nonexistent-dispsim/driver (start dispsimd)\n"), 1u)
        << run.err;
    EXPECT_EQ(count(run.err, "dispsim-chunkmem: no driver simulator at /nonexistent-dispsim/driver (start dispsimd)\n"),
              1u)
        << run.err;
    EXPECT_EQ(count(run.err, "\n"), 2u) << run.err;
}

TEST(StandIns, DryRunPrintsAndAnswersZero)
{
    const ChildRun run = in_child([] {
        setenv("DRVIPC_DRY_RUN", "1", 1);
        setenv("DISPSIM_SOCKET", "/nonexistent-dispsim/driver", 1);
        return MID_DISP_SetSysMode(0x12345678) == 0 ? 0 : 1;
    });
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.err, "drvipc: service 9 (DISP), 8 bytes\ndrvipc:   0000: 32 00 00 00 78 56 34 12\n");
}

// libdrvipc against the script: the answer lands in the library's record.
TEST(StandIns, DrvipcCarriesTheCallAndTheAnswer)
{
    const std::string path = ScriptedDaemon::fresh_path();
    Child child([&] {
        setenv("DISPSIM_SOCKET", path.c_str(), 1);
        uint32_t mode = 0;
        return MID_DISP_GetSysMode(&mode) == 0 && mode == 0x2a ? 0 : 1;
    });
    ScriptedDaemon daemon(path, [](const FrameHeader &h, const Bytes &payload) {
        Bytes answer = payload;
        if (h.type == FrameType::Call && answer.size() == 8)
            answer[4] = 0x2a; // the reply word of a GetSysMode
        return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::Answer, 0, answer)};
    });
    const ChildRun run = child.run();
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].first.arg, 9);
    EXPECT_EQ(requests[1].second, (Bytes{49, 0, 0, 0, 0, 0, 0, 0}));
}

// The chunk device against the script: descriptor 0 works, the chunk is
// the daemon's memory at a 32-bit address, other descriptors pass by, and
// a chunk still held goes back when its descriptor closes.
TEST(StandIns, ChunkmemServesTheDeviceAndPassesTheRest)
{
    constexpr uint32_t kRef = 0x77;
    constexpr uint64_t kOffset = 8192;
    const std::string path = ScriptedDaemon::fresh_path();
    Child child([&] {
        setenv("DISPSIM_SOCKET", path.c_str(), 1);
        close(0);
        const int fd = open("/dev/chunkmem", O_RDWR);
        if (fd != 0)
            return 10;
        wire::ChunkMemArg arg{};
        arg.dChunkSize = 4096;
        if (ioctl(fd, wire::CHUNK_MEM_ALLOC_NOCACHE, &arg) != 0 || arg.dChunkRef != kRef || arg.dUserAddr == 0)
            return 11;
        std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(arg.dUserAddr)), 0x5c, 4096);
        // Other requests on the device, and ioctls on other descriptors.
        int pending = -1;
        if (ioctl(fd, FIONREAD, &pending) != -1 || errno != ENOTTY)
            return 12;
        int p[2];
        if (pipe(p) != 0 || write(p[1], "abc", 3) != 3 || ioctl(p[0], FIONREAD, &pending) != 0 || pending != 3)
            return 13;
        close(p[0]);
        close(p[1]);
        // A second descriptor, by openat, and a free of a chunk never granted.
        const int again = openat(AT_FDCWD, "/dev/chunkmem", O_RDWR | O_CLOEXEC);
        wire::ChunkMemArg stranger{};
        stranger.dChunkRef = 0x1234;
        if (again <= 0 || ioctl(again, wire::CHUNK_MEM_FREE, &stranger) != -1 || errno != EINVAL)
            return 14;
        if ((fcntl(again, F_GETFD) & FD_CLOEXEC) == 0 || close(again) != 0)
            return 15;
        // Ordinary files open and close as ever.
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || close(null) != 0)
            return 16;
        return close(fd) == 0 ? 0 : 17;
    });
    ScriptedDaemon daemon(path, [&](const FrameHeader &h, const Bytes &) {
        if (h.type == FrameType::ChunkAlloc)
            return std::vector<Bytes>{ScriptedDaemon::frame(
                FrameType::ChunkReply, 0,
                ScriptedDaemon::bytes(sim::ChunkGrant{kRef, static_cast<uint32_t>(h.arg), kOffset}))};
        return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::ChunkReply, 0)};
    });
    const ChildRun run = child.run();
    EXPECT_EQ(exit_code(run), 0) << run.err;
    // The chunk was the daemon's memory, written through dUserAddr.
    EXPECT_EQ(daemon.carveout()[kOffset], 0x5c);
    EXPECT_EQ(daemon.carveout()[kOffset + 4095], 0x5c);
    EXPECT_EQ(daemon.carveout()[kOffset + 4096], 0);
    std::vector<FrameType> types;
    sim::ChunkGrant freed{};
    for (const auto &[h, payload] : daemon.requests()) {
        types.push_back(h.type);
        if (h.type == FrameType::ChunkFree && payload.size() == sizeof freed)
            std::memcpy(&freed, payload.data(), sizeof freed);
    }
    EXPECT_EQ(types, (std::vector<FrameType>{FrameType::Hello, FrameType::ChunkAlloc, FrameType::ChunkFree}));
    EXPECT_EQ(freed.ref, kRef);
    EXPECT_EQ(freed.offset, kOffset);
}

using CallFunction = int32_t (*)(uint32_t, void *, uint32_t);

// libdrvipc's IPC_FunctionCall, which the library links.
CallFunction drvipc_call()
{
    return reinterpret_cast<CallFunction>(dlsym(RTLD_DEFAULT, "IPC_FunctionCall"));
}

// The stand-in's call that outlives DRVIPC_TIMEOUT_MS answers -ETIMEDOUT
// at its bound and says so once; the answer that comes after is never taken
// for the next call's: that one goes on a new connection and gets its own.
TEST(StandIns, ACallTimesOutAndItsLateAnswerIsNotTheNextCalls)
{
    const std::string path = ScriptedDaemon::fresh_path();
    // The first call is answered, with 5, once it has ended; every other
    // one at once, with 0.  The bound is the second call's too: room for a
    // loaded machine to answer it.
    const Release release;
    Child child([&] {
        setenv("DISPSIM_SOCKET", path.c_str(), 1);
        setenv("DRVIPC_TIMEOUT_MS", "1000", 1);
        unsetenv("DRVIPC_DRY_RUN");
        unsetenv("DRVIPC_INTERRUPTIBLE");
        const CallFunction call = drvipc_call();
        if (call == nullptr)
            return 10;
        uint8_t first[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        const auto start = std::chrono::steady_clock::now();
        if (const int32_t r = call(IPC_SVC_DISP, first, sizeof first); r != -ETIMEDOUT) {
            std::fprintf(stderr, "first call answered %d\n", r);
            return 11;
        }
        release.now();
        if (const long long took = ms_since(start); took < 1000) {
            std::fprintf(stderr, "first call took %lld ms\n", took);
            return 12;
        }
        if (first[0] != 1)
            return 13;                                               // the message is as it was
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the late answer has been sent
        uint8_t second[8] = {40, 41, 42, 43, 44, 45, 46, 47};
        if (const int32_t r = call(IPC_SVC_DISP, second, sizeof second); r != 0) {
            std::fprintf(stderr, "second call answered %d\n", r);
            return 14;
        }
        return second[0] == 41 && second[7] == 48 ? 0 : 15;
    });
    ScriptedDaemon daemon(path, answer_when_released(release.fds[0], 5, 0));
    const ChildRun run = child.run();
    release.now(); // a child that failed early has not
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.err, "drvipc: dispsimd at " + path + " did not answer within 1000 ms (DRVIPC_TIMEOUT_MS)\n");
    std::size_t hellos = 0;
    for (const auto &[h, payload] : daemon.requests())
        hellos += h.type == FrameType::Hello;
    EXPECT_EQ(hellos, 2u) << "the second call did not go on a connection of its own";
}

volatile sig_atomic_t g_alarms = 0;
void on_alarm(int)
{
    g_alarms = g_alarms + 1;
}

// A signal handler that runs during a call: the wait goes on, to its bound
// and not past it; with DRVIPC_INTERRUPTIBLE=1 the call answers -EINTR at once.
TEST(StandIns, ASignalEndsTheWaitOnlyWhenAskedAndNeverExtendsIt)
{
    struct Case {
        const char *interruptible;
        int32_t result;
        long long at_least_ms;
    };
    // The answer comes only once the call has ended, so its result says what
    // ended it: -ETIMEDOUT the bound (a wait a handler made longer would
    // never end, with a signal every 100 ms), -EINTR the first signal.
    for (const Case &k : {Case{"0", -ETIMEDOUT, 500}, Case{"1", -EINTR, 90}}) {
        SCOPED_TRACE(std::string("DRVIPC_INTERRUPTIBLE=") + k.interruptible);
        const std::string path = ScriptedDaemon::fresh_path();
        const Release release;
        Child child([&] {
            setenv("DISPSIM_SOCKET", path.c_str(), 1);
            setenv("DRVIPC_TIMEOUT_MS", "500", 1);
            setenv("DRVIPC_INTERRUPTIBLE", k.interruptible, 1);
            unsetenv("DRVIPC_DRY_RUN");
            const CallFunction call = drvipc_call();
            if (call == nullptr)
                return 10;
            struct sigaction action {};
            action.sa_handler = on_alarm;
            sigemptyset(&action.sa_mask);
            sigaction(SIGALRM, &action, nullptr);
            // Every 100 ms, from 100 ms on (the timer's clock may read 99 ms there).
            const itimerval every{{0, 100000}, {0, 100000}};
            setitimer(ITIMER_REAL, &every, nullptr);
            uint8_t message[8] = {};
            const auto start = std::chrono::steady_clock::now();
            const int32_t r = call(IPC_SVC_DISP, message, sizeof message);
            const long long took = ms_since(start);
            release.now();
            const itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
            std::fprintf(stderr, "answered %d after %lld ms, %d alarms\n", r, took, static_cast<int>(g_alarms));
            return r == k.result && took >= k.at_least_ms && g_alarms > 0 ? 0 : 1;
        });
        ScriptedDaemon daemon(path, answer_when_released(release.fds[0], 0, 0));
        const ChildRun run = child.run();
        release.now();
        EXPECT_EQ(exit_code(run), 0) << run.err;
    }
}

// Once connected, a call allocates nothing: not in libdrvipc, not in the
// chunk memory stand-in, not in the client.
TEST(StandIns, OnceConnectedACallAllocatesNothing)
{
    const std::string path = ScriptedDaemon::fresh_path();
    Child child([&] {
        setenv("DISPSIM_SOCKET", path.c_str(), 1);
        uint8_t payload[256] = {};
        const auto calls = [&] {
            uint32_t mode = 0;
            const uint32_t written[4] = {1, 0, sizeof payload, 0};
            uint32_t read_back[4] = {1, 0, 0, 1};
            uint8_t record[16] = {};
            return MID_DISP_SetSysMode(3) + MID_DISP_GetSysMode(&mode) + MID_DISP_SDBG_CMD_READ(record) +
                   MID_DISP_Panel_Tool_WRITE(written, payload, 512) + MID_DISP_Panel_Tool_READ(read_back, payload, 512);
        };
        // The first round connects, and may allocate.
        if (calls() != 0)
            return 10;
        __atomic_store_n(&g_counting, true, __ATOMIC_SEQ_CST);
        int failed = 0;
        for (int i = 0; i < 50; ++i)
            failed += calls();
        __atomic_store_n(&g_counting, false, __ATOMIC_SEQ_CST);
        const unsigned allocations = __atomic_load_n(&g_allocations, __ATOMIC_SEQ_CST);
        if (failed != 0)
            return 11;
        if (allocations != 0)
            std::fprintf(stderr, "%u allocations in 50 rounds of calls\n", allocations);
        return allocations == 0 ? 0 : 1;
    });
    ScriptedDaemon daemon(path, [](const FrameHeader &h, const Bytes &payload) {
        switch (h.type) {
        case FrameType::ChunkAlloc:
            return std::vector<Bytes>{
                ScriptedDaemon::frame(FrameType::ChunkReply, 0,
                                      ScriptedDaemon::bytes(sim::ChunkGrant{9, static_cast<uint32_t>(h.arg), 4096}))};
        case FrameType::ChunkFree:
            return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::ChunkReply, 0)};
        default:
            return std::vector<Bytes>{ScriptedDaemon::frame(FrameType::Answer, 0, payload)};
        }
    });
    const ChildRun run = child.run();
    EXPECT_EQ(exit_code(run), 0) << run.err;
    // The rounds did reach the daemon.
    EXPECT_GE(daemon.requests().size(), 51u * 7u);
}

} // namespace
} // namespace dispmw::test
