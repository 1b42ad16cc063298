// SPDX-License-Identifier: MIT
// dispsimd held under attack: a raw client speaking the framing of
// sim/protocol.h itself, floods of connections (of its own user and of
// another), a peer that never greets, hostile fault files, a flood that
// would fill the disk with trace lines, and peer bytes meant to forge
// trace lines.  Each case is bounded in time and in connections.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/client/client.h"
#include "sim/client/unique_fd.h"
#include "sim/protocol.h"
#include "sim_daemon.h"
#include "wire/codes.h"
#include "wire/picture.h"
#include "wire/services.h"

extern char **environ;

namespace dispmw::test {
namespace {

using sim::FrameHeader;
using sim::FrameType;
using sim::Status;
using sim::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBound = 256; // the daemon's connections at once
// SO_SNDBUF by default (net.core.wmem_default), and at most twice
// net.core.wmem_max (by default the same) for a user: what bounds a packet.
constexpr std::size_t kDefaultSocketBuffer = 212992;

// One packet as it came, or the end of the connection.
struct Packet {
    bool end = false; // the daemon hung up (no packet)
    FrameHeader header{};
    std::string payload;
    std::size_t size = 0; // the whole packet
};

// A client of the test's own that speaks the framing directly: what any
// program on the machine could send.
class RawClient {
public:
    // Connected (nothing sent yet), or an invalid client.
    explicit RawClient(const std::string &path) : fd_(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0))
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (fd_ && ::connect(fd_.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
            fd_.reset();
    }

    [[nodiscard]] bool connected() const { return static_cast<bool>(fd_); }

    bool send_frame(FrameType type, int32_t arg, std::string_view payload, uint32_t magic = sim::kMagic)
    {
        FrameHeader h;
        h.magic = magic;
        h.type = type;
        h.arg = arg;
        h.length = static_cast<uint32_t>(payload.size());
        std::string packet(reinterpret_cast<const char *>(&h), sizeof h);
        packet += payload;
        return ::send(fd_.get(), packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
    }

    bool hello(uint32_t flags)
    {
        const sim::HelloPayload p{static_cast<int32_t>(getpid()), flags};
        return send_frame(FrameType::Hello, 0, std::string_view(reinterpret_cast<const char *>(&p), sizeof p));
    }

    // The next packet; nullopt when none came in time.  Every packet these
    // tests wait for is due: the bound only keeps a daemon that fails from
    // hanging the test, and is generous, since an emulated guest on a
    // loaded machine takes seconds for a large answer.  Descriptors that
    // come along (the carve-out) are not taken in.
    std::optional<Packet> receive()
    {
        constexpr std::chrono::milliseconds kHangGuard = std::chrono::seconds(60);
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(kHangGuard.count())) <= 0)
            return std::nullopt;
        Packet packet;
        char probe;
        const ssize_t size = ::recv(fd_.get(), &probe, 1, MSG_PEEK | MSG_TRUNC);
        if (size <= 0) {
            packet.end = true;
            return packet;
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::recv(fd_.get(), bytes.data(), bytes.size(), 0);
        if (n <= 0) {
            packet.end = true;
            return packet;
        }
        packet.size = static_cast<std::size_t>(n);
        std::memcpy(&packet.header, bytes.data(), std::min(sizeof(FrameHeader), packet.size));
        if (packet.size > sizeof(FrameHeader))
            packet.payload = bytes.substr(sizeof(FrameHeader));
        return packet;
    }

    // Greets and takes the HelloReply.
    bool greet(uint32_t flags = 0)
    {
        if (!hello(flags))
            return false;
        const std::optional<Packet> p = receive();
        return p && !p->end && p->header.type == FrameType::HelloReply;
    }

    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
};

bool is_error(const std::optional<Packet> &p, Status status, std::string_view text)
{
    return p && !p->end && p->header.type == FrameType::Error && p->header.arg == static_cast<int32_t>(status) &&
           p->payload == text;
}

std::string describe(const std::optional<Packet> &p)
{
    if (!p)
        return "nothing in time";
    if (p->end)
        return "the end of the connection";
    return "frame type " + std::to_string(static_cast<unsigned>(p->header.type)) + " arg " +
           std::to_string(p->header.arg) + ": " + p->payload.substr(0, 200);
}

std::size_t entries(const std::string &dir)
{
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

uid_t nobody()
{
    const passwd *pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

// A display setting per instance: `video_id` is the instance's key.
int32_t set_fca(sim::Connection &c, uint32_t video_id)
{
    wire::FcaRecord r{.code = wire::Code::Set_Video_FCA, .video_id = video_id};
    r.fca = VideoFca{0xffff, 0xffff, 0xffff, 0xff, 0xff, 0xffff};
    return c.call(IPC_SVC_DISP, &r, sizeof r);
}

class Attack : public SimTest {
protected:
    sim::Connection connect()
    {
        std::string error;
        std::optional<sim::Connection> c = sim::Connection::open(daemon_.socket(), &error);
        EXPECT_TRUE(c.has_value()) << error;
        if (!c)
            throw std::runtime_error(error);
        return std::move(*c);
    }
    // The daemon's descriptors and threads, as the kernel counts them.
    std::size_t descriptors() const { return entries("/proc/" + std::to_string(daemon_.pid()) + "/fd"); }
    std::size_t threads() const { return entries("/proc/" + std::to_string(daemon_.pid()) + "/task"); }
};

// ---------------------------------------------------------------------------
// The framing

// The whole model as JSON at its bound is near a mebibyte, far more than one
// packet carries: it arrives whole through the client, in parts of bounded
// size to a raw client that joins parts, and as a refusal (not a lost
// connection) to one that does not.
TEST_F(Attack, AControlReplyAtTheModelsBoundArrivesWhole)
{
    sim::Connection c = connect();
    for (uint32_t i = 0; i < 4096; ++i)
        ASSERT_EQ(set_fca(c, 0xffff0000u + i), 0) << "setting " << i;
    ASSERT_EQ(set_fca(c, 0xfffff000u), -28) << "the model holds 4096 settings";

    std::string state;
    ASSERT_EQ(c.control("state --json", &state), Status::Ok) << state;
    EXPECT_GT(state.size(), 2 * kDefaultSocketBuffer);
    EXPECT_LE(state.size(), sim::kMaxFramePayload);
    // At the bound the model goes compact to fit a frame.
    EXPECT_NE(state.find("\"settings\":4096"), std::string::npos) << state.substr(0, 200);
    EXPECT_EQ(state.substr(state.size() - 2), "}\n");
    // The connection goes on.
    EXPECT_EQ(set_fca(c, 0xffff0000u), 0);

    RawClient joins(daemon_.socket());
    ASSERT_TRUE(joins.greet(sim::kHelloTakesParts));
    ASSERT_TRUE(joins.send_frame(FrameType::Control, 0, "state --json"));
    std::string joined;
    std::size_t parts = 0;
    for (;;) {
        const std::optional<Packet> p = joins.receive();
        ASSERT_TRUE(p && !p->end) << describe(p) << " after " << parts << " parts";
        ASSERT_LE(p->size, sizeof(FrameHeader) + sim::kMaxPartPayload);
        ASSERT_EQ(p->header.length, p->payload.size());
        joined += p->payload;
        if (p->header.type == FrameType::ControlReply) {
            EXPECT_EQ(p->header.arg, static_cast<int32_t>(Status::Ok));
            break;
        }
        ASSERT_EQ(p->header.type, FrameType::ControlPart) << describe(p);
        EXPECT_EQ(p->header.arg, static_cast<int32_t>(state.size()));
        ++parts;
    }
    EXPECT_EQ(parts, (state.size() - 1) / sim::kMaxPartPayload);
    EXPECT_EQ(joined, state);

    RawClient old(daemon_.socket());
    ASSERT_TRUE(old.greet(0));
    ASSERT_TRUE(old.send_frame(FrameType::Control, 0, "state --json"));
    const std::optional<Packet> refused = old.receive();
    ASSERT_TRUE(refused && !refused->end) << describe(refused);
    EXPECT_EQ(refused->header.type, FrameType::ControlReply);
    EXPECT_EQ(refused->header.arg, static_cast<int32_t>(Status::Refused));
    EXPECT_NE(refused->payload.find("this client does not join parts"), std::string::npos) << refused->payload;
    ASSERT_TRUE(old.send_frame(FrameType::Control, 0, "status --json"));
    const std::optional<Packet> status = old.receive();
    ASSERT_TRUE(status && !status->end) << describe(status);
    EXPECT_EQ(status->header.arg, static_cast<int32_t>(Status::Ok));
}

// Past the bound every connection is refused with an Error frame, however
// many come; a slot given back is taken again.
TEST_F(Attack, PastTheBoundEachConnectionIsRefusedWithAnErrorFrame)
{
    std::vector<RawClient> held;
    held.reserve(kBound);
    for (std::size_t i = 0; i < kBound; ++i) {
        held.emplace_back(daemon_.socket());
        ASSERT_TRUE(held.back().greet()) << "connection " << i;
    }
    // They say nothing: a refusal waits for no greeting, and no number of
    // them in flight makes the daemon drop one without a word.
    std::vector<RawClient> extra;
    for (std::size_t i = 0; i < 40; ++i) {
        extra.emplace_back(daemon_.socket());
        ASSERT_TRUE(extra.back().connected());
    }
    const std::string why = "too many connections (" + std::to_string(kBound) + ")";
    for (std::size_t i = 0; i < extra.size(); ++i) {
        const std::optional<Packet> p = extra[i].receive();
        ASSERT_TRUE(p) << "connection " << kBound + i << ": " << describe(p);
        EXPECT_TRUE(is_error(p, Status::Refused, why)) << "connection " << kBound + i << ": " << describe(p);
        const std::optional<Packet> after = extra[i].receive();
        EXPECT_TRUE(after && after->end) << "not closed: " << describe(after);
    }
    // The client library says so too.
    std::string error;
    EXPECT_FALSE(sim::Connection::open(daemon_.socket(), &error).has_value());
    EXPECT_EQ(error, "dispsimd at " + daemon_.socket() + " refused the connection: " + why);

    held.front().close();
    std::optional<sim::Connection> again;
    for (int i = 0; i < 100 && !again; ++i) {
        again = sim::Connection::open(daemon_.socket(), &error);
        if (!again)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(again.has_value()) << error;
    EXPECT_EQ(set_fca(*again, 1), 0);
}

// A peer that never sends Hello, silent or sending anything else, is closed
// with an Error frame once the greeting time (2 s) is up.
TEST_F(Attack, APeerThatDoesNotGreetIsClosedAfterTheGreetingTimeout)
{
    const auto start = Clock::now();
    RawClient silent(daemon_.socket());
    RawClient chatty(daemon_.socket());
    ASSERT_TRUE(silent.connected() && chatty.connected());
    const std::string why = "no Hello within 2000 ms: the connection is closed";

    bool chatty_closed = false;
    Clock::duration chatty_waited{};
    for (int i = 0; i < 60 && !chatty_closed; ++i) {
        // Once the daemon has hung up, the send fails; its reason waits all the same.
        chatty.send_frame(FrameType::Control, 0, "status");
        const std::optional<Packet> p = chatty.receive();
        ASSERT_TRUE(p && !p->end) << describe(p);
        if (is_error(p, Status::Refused, why)) {
            chatty_closed = true;
            chatty_waited = Clock::now() - start;
        } else {
            EXPECT_EQ(p->payload.rfind("Hello must come first", 0), 0u) << describe(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(chatty_closed);

    const std::optional<Packet> p = silent.receive();
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(is_error(p, Status::Refused, why)) << describe(p);
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    // One greeting time for both: the silent one is let go with the chatty
    // one, which is the reference (load delays both), not some seconds later.
    EXPECT_LT(waited, chatty_waited + std::chrono::seconds(2));
    const std::optional<Packet> end = silent.receive();
    EXPECT_TRUE(end && end->end) << describe(end);

    // A client that greets in time is served as ever.
    sim::Connection c = connect();
    EXPECT_EQ(set_fca(c, 7), 0);
}

// Another user who can reach the socket (its folder and it opened up for the
// test) floods it with connections that never greet: each is refused at once
// with an Error frame and takes no slot, and the daemon's own user goes on
// calling and connecting meanwhile.
TEST_F(Attack, AnotherUsersFloodDoesNotLockTheOwnUserOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to become another user";
    ASSERT_EQ(chmod(daemon_.folder().c_str(), 0755), 0);
    ASSERT_EQ(chmod(daemon_.socket().c_str(), 0666), 0);
    constexpr int kFlood = 300;
    const std::string why =
        "uid " + std::to_string(nobody()) + " is not the daemon's (" + std::to_string(geteuid()) + ")";
    const std::string path = daemon_.socket();

    // The child holds every connection open until the parent has connected.
    int flooded[2], checked[2];
    ASSERT_EQ(pipe(flooded), 0);
    ASSERT_EQ(pipe(checked), 0);
    const pid_t child = spawn([&]() -> int {
        close(flooded[0]);
        close(checked[1]);
        const uid_t uid = nobody();
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            return 10;
        std::vector<RawClient> clients;
        clients.reserve(kFlood);
        for (int i = 0; i < kFlood; ++i) {
            clients.emplace_back(path);
            if (!clients.back().connected())
                return 11;
        }
        const char one = 1;
        if (write(flooded[1], &one, 1) != 1)
            return 12;
        char go;
        if (read(checked[0], &go, 1) != 1)
            return 13;
        for (RawClient &c : clients) {
            const std::optional<Packet> p = c.receive();
            if (!is_error(p, Status::Refused, why))
                return 14;
            const std::optional<Packet> end = c.receive();
            if (!end || !end->end)
                return 15;
        }
        return 0;
    });
    ASSERT_GT(child, 0);
    close(flooded[1]);
    close(checked[0]);

    // The own user calls all through the flood.
    sim::Connection caller = connect();
    std::atomic<bool> flood_over{false};
    std::atomic<int> failed{0}, calls{0};
    std::thread calling([&] {
        while (!flood_over.load()) {
            if (set_fca(caller, 3) != 0)
                ++failed;
            ++calls;
        }
    });
    char one = 0;
    const bool connected = read(flooded[0], &one, 1) == 1;
    // While every foreign connection is open, the own user still connects.
    std::vector<sim::Connection> own;
    std::string error;
    for (int i = 0; connected && i < 20; ++i) {
        std::optional<sim::Connection> c = sim::Connection::open(path, &error);
        EXPECT_TRUE(c.has_value()) << "own connection " << i << " during the flood: " << error;
        if (!c)
            break;
        EXPECT_EQ(set_fca(*c, 4), 0);
        own.push_back(std::move(*c));
    }
    (void)!write(checked[1], &one, 1);
    close(checked[1]);
    const int status = wait_child(child, 60);
    flood_over = true;
    calling.join();
    close(flooded[0]);
    EXPECT_TRUE(connected) << "the other user could not connect " << kFlood << " times";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (exit 10: no setuid, 11: no connect, 14: no Error frame, 15: not closed)";
    EXPECT_EQ(failed.load(), 0) << "of " << calls.load() << " calls during the flood";
    EXPECT_GT(calls.load(), 0);
}

// A finished connection's descriptor and thread go when it ends, not when
// the next client comes.
TEST_F(Attack, FinishedConnectionsGiveBackDescriptorsAndThreadsAtOnce)
{
    const std::size_t fds_before = descriptors();
    const std::size_t threads_before = threads();
    for (int round = 0; round < 3; ++round) {
        std::vector<RawClient> batch;
        for (int i = 0; i < 100; ++i) {
            batch.emplace_back(daemon_.socket());
            ASSERT_TRUE(batch.back().greet()) << "round " << round << ", connection " << i;
        }
        EXPECT_GE(descriptors(), fds_before + 100);
    }
    // 300 connections closed, and no further one.
    std::size_t fds = descriptors();
    std::size_t tasks = threads();
    for (int i = 0; i < 150 && (fds != fds_before || tasks != threads_before); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fds = descriptors();
        tasks = threads();
    }
    EXPECT_EQ(fds, fds_before);
    EXPECT_EQ(tasks, threads_before);
}

// ---------------------------------------------------------------------------
// Files on the command line

struct Ran {
    int status = -1;
    std::string err;
};

// The daemon program to its end, killed after `limit`.
Ran run_daemon(const std::vector<std::string> &args, std::chrono::seconds limit)
{
    Ran r;
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        return r;
    std::vector<std::string> argv = {SimDaemon::program()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (std::string &a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    const auto deadline = start + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{err[0], POLLIN, 0};
        if (pid < 0 || left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        r.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(err[0]);
    if (pid > 0) {
        int wstatus = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid, &wstatus, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ended != pid) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            r.status = -1;
        } else {
            r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
    }
    return r;
}

class Folder {
public:
    Folder()
    {
        char name[] = "/tmp/dispsim-attack.XXXXXX";
        if (mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~Folder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A fault file that is no file to read stops the start, exit 2, with one
// line that says why; none of them is read without end or waited on.
TEST(AttackFiles, HostileFaultFilesStopTheStartWithOneLine)
{
    if (SimDaemon::program().empty())
        GTEST_SKIP() << "no native dispsimd for this build";
    Folder tmp;
    ASSERT_EQ(mkdir((tmp / "a-directory").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((tmp / "a-fifo").c_str(), 0600), 0);
    {
        std::ofstream big(tmp / "big-rules");
        const std::string rule = "fail SetSrcWin # a comment to fill the line up to sixty-four bytes\n";
        for (std::size_t n = 0; n <= (1u << 20); n += rule.size())
            big << rule;
    }
    const auto big_size = std::filesystem::file_size(tmp / "big-rules"); // 64 bits on ARM too
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {tmp / "a-directory", "is a directory, not a file"},
        {"/dev/zero", "is a device, not a regular file"},
        {tmp / "a-fifo", "is a FIFO, not a regular file"},
        {tmp / "big-rules", "is " + std::to_string(big_size) + " bytes, more than the 1024 KiB a fault file may have"},
        {tmp / "missing", "No such file or directory"},
    };
    // A file read without end or waited on keeps the start from ending: it
    // is killed at the limit (status -1), a hang guard far beyond a start on
    // an emulated guest of a loaded machine.  How long a refusal takes is not
    // judged: a start there varies by seconds.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const Ran r =
            run_daemon({"--socket", tmp / "driver", "--no-trace", "--faults", c.path}, std::chrono::seconds(60));
        EXPECT_EQ(r.status, 2) << "-1: killed at the limit";
        EXPECT_EQ(r.err, "dispsimd: --faults " + c.path + ": " + c.why + "\n");
    }
    // A file at the bound is taken (comments only: the rules have a bound of their own).
    {
        std::ofstream at_bound(tmp / "at-bound", std::ios::trunc);
        const std::string comment(63, '#');
        for (std::size_t n = 0; n < (1u << 20); n += 64)
            at_bound << comment << '\n';
    }
    ASSERT_EQ(std::filesystem::file_size(tmp / "at-bound"), 1u << 20);
    SimDaemon daemon;
    std::string error;
    EXPECT_TRUE(daemon.start({"--faults", tmp / "at-bound"}, &error)) << error;
}

// ---------------------------------------------------------------------------
// The trace

class AttackTrace : public Attack {
protected:
    std::vector<std::string> daemon_options() const override { return {"--trace-max-size", "64K"}; }
};

// A flood of refused frames fills no disk: at the bound the file moves to
// FILE.1 and FILE begins afresh with a line that says so.
TEST_F(AttackTrace, TheTraceFileStaysWithinItsBound)
{
    RawClient flood(daemon_.socket());
    ASSERT_TRUE(flood.greet());
    constexpr int kFrames = 5000; // some 70 bytes of trace each: five times the bound
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(flood.send_frame(FrameType::Control, 0, "status", 0x12345678)) << i;
        const std::optional<Packet> p = flood.receive();
        ASSERT_TRUE(p && !p->end && p->header.type == FrameType::Error) << i << ": " << describe(p);
    }
    const std::string file = daemon_.folder() + "/trace";
    const std::uintmax_t size = std::filesystem::file_size(file);
    const std::uintmax_t older = std::filesystem::file_size(file + ".1");
    EXPECT_LE(size, 64u << 10);
    EXPECT_LE(older, 64u << 10);
    EXPECT_GT(older, 60u << 10) << "FILE.1 is the file as it reached the bound";

    const std::string trace = daemon_.trace();
    EXPECT_EQ(trace.substr(0, trace.find('\n')),
              "[dispsimd] trace reached 65536 bytes (--trace-max-size): the lines before this one are in " + file +
                  ".1");
    const std::string last = "[refused: not a dispsim frame (magic 0x12345678)]\n";
    EXPECT_EQ(trace.substr(trace.size() - last.size()), last);

    // The daemon goes on serving.
    sim::Connection c = connect();
    EXPECT_EQ(set_fca(c, 9), 0);
}

TEST(AttackTraceOption, NeedsAFileAndASize)
{
    if (SimDaemon::program().empty())
        GTEST_SKIP() << "no native dispsimd for this build";
    Folder tmp;
    // Each is refused before the daemon listens; the limit only stops a hung
    // one (an emulated guest on a loaded machine takes seconds to start it).
    Ran r = run_daemon({"--socket", tmp / "driver", "--trace-max-size", "64K"}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dispsimd: --trace-max-size bounds a trace file: give --trace FILE too\n");
    for (const char *size : {"lots", "1K", "0"}) {
        r = run_daemon({"--socket", tmp / "driver", "--trace", tmp / "trace", "--trace-max-size", size},
                       std::chrono::seconds(60));
        EXPECT_EQ(r.status, 2) << size;
        EXPECT_EQ(r.err, std::string("dispsimd: --trace-max-size: '") + size + "' is not a size of 4K or more\n");
    }
}

// What a peer sends comes back escaped in refusals and in the trace: no
// newline to start a forged line, no terminal escape, no raw byte beyond
// ASCII.
TEST_F(Attack, PeerBytesCannotForgeTraceLinesOrReachATerminal)
{
    struct Case {
        const char *name;
        std::string line;
        std::string reply; // the refusal
    };
    const Case cases[] = {
        {"forged line", "frobnicate\n[1] DISP SetSrcWin mask=0x3 win=(6,6,6,6) -> 0 FORGED",
         "unknown command: frobnicate\\n[1] DISP SetSrcWin mask=0x3 win=(6,6,6,6) -> 0 FORGED"},
        {"terminal escape", "\x1b[2J\x1b]0;owned\x07 clear", "unknown command: \\x1b[2J\\x1b]0;owned\\x07 clear"},
        {"beyond ASCII and a backslash", "st\xc3\xa4te \\x41\xff", "unknown command: st\\xc3\\xa4te \\\\x41\\xff"},
        {"a rule's words", "fault fail No\x1bpe\n[1] FORGED\x1b[0m", "line 1: unknown command 'No\\x1bpe'"},
    };
    // The trace from here: the launcher's own request came before.
    const std::size_t mark = daemon_.trace().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply;
        EXPECT_EQ(daemon_.control(c.line, &reply), Status::Refused);
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
        for (const char b : reply)
            EXPECT_TRUE(b >= 0x20 && b < 0x7f) << "byte " << int(static_cast<unsigned char>(b)) << " in " << reply;
    }
    std::istringstream trace(daemon_.trace().substr(mark));
    std::size_t controls = 0;
    for (std::string line; std::getline(trace, line);) {
        EXPECT_NE(line.rfind("[1] ", 0), 0u) << "a forged line: " << line;
        for (const char b : line)
            EXPECT_TRUE(b >= 0x20 && b < 0x7f) << "byte " << int(static_cast<unsigned char>(b)) << " in " << line;
        if (line.find("] control \"") != std::string::npos)
            ++controls;
    }
    EXPECT_EQ(controls, std::size(cases));
}

} // namespace
} // namespace dispmw::test
