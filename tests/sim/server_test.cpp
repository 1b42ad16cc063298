// SPDX-License-Identifier: MIT
// The daemon's socket and process: a private directory, one daemon per
// socket, a stale socket replaced, no other user let in, the signals that
// stop it, and the exit codes of dispsimd and dispsim.
#include "sim/daemon/server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_process.h"
#include "sim/client/client.h"
#include "sim/client/unique_fd.h"
#include "sim/daemon/chunks.h"
#include "sim/daemon/driver.h"
#include "sim/daemon/trace.h"
#include "sim/protocol.h"

namespace dispmw::sim {
namespace {

using test::Daemon;
using test::run;
using test::TempDir;

// Falls back to 65534 when the password database has no such name, since chown and setuid take a
// bare number and need no entry behind it.
uid_t nobody()
{
    const passwd *pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

// Permission bits of the path itself: lstat does not follow a symlink, and the 07777 mask drops
// the file type. A failed lstat gives 0, which differs from the 0700 and 0600 the tests expect, so
// a missing file fails the comparison.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A dangling symlink counts as existing, because lstat looks at the name and not at its target.
bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A socket file that no one listens on: what a killed daemon leaves.
void leave_stale_socket(const std::string &path)
{
    // The socket is bound but listen is never called. UniqueFd closes the descriptor on return,
    // yet closing does not unlink the name, so the file stays behind.
    UniqueFd s(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The + 1 copies the terminating null, so path and null together must fit into sun_path.
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
}

// prepare_directory is given the path of the socket and judges the directory that holds it:
// "new/driver" creates and checks "new".
TEST(SocketDirectory, MustBeOursAndPrivate)
{
    TempDir tmp;
    std::string error;
    // Missing: created 0700.
    EXPECT_TRUE(prepare_directory(tmp / "new/driver", &error)) << error;
    EXPECT_EQ(mode_of(tmp / "new"), 0700u);
    // The second call finds the directory it made before and must accept it as it is.
    EXPECT_TRUE(prepare_directory(tmp / "new/driver", &error)) << error;

    ASSERT_EQ(mkdir((tmp / "open").c_str(), 0700), 0);
    // mkdir filters its mode through the umask; chmod sets exactly 0755, the mode the message
    // below quotes.
    ASSERT_EQ(chmod((tmp / "open").c_str(), 0755), 0);
    EXPECT_FALSE(prepare_directory(tmp / "open/driver", &error));
    EXPECT_EQ(error, tmp / "open" + " is open to others (mode 0755): the socket's directory must be 0700");

    // The link points at the 0700 directory accepted above, so the refusal can come only from the
    // link itself: it is not followed.
    ASSERT_EQ(symlink((tmp / "new").c_str(), (tmp / "link").c_str()), 0);
    EXPECT_FALSE(prepare_directory(tmp / "link/driver", &error));
    EXPECT_EQ(error, tmp / "link" + " is not a directory");

    std::ofstream(tmp / "file") << "x";
    EXPECT_FALSE(prepare_directory(tmp / "file/driver", &error));
    EXPECT_EQ(error, tmp / "file" + " is not a directory");

    // Giving a directory away takes root, so other users run the test without this case. The group
    // argument of -1 leaves the group unchanged.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((tmp / "theirs").c_str(), 0700), 0);
        ASSERT_EQ(chown((tmp / "theirs").c_str(), nobody(), static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(prepare_directory(tmp / "theirs/driver", &error));
        EXPECT_NE(error.find("belongs to uid " + std::to_string(nobody())), std::string::npos) << error;
    }
}

TEST(Listen, OneDaemonPerSocketAndStaleOnesReplaced)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    std::string error;
    {
        // The block keeps the first listener alive while the second attempt is made. Both are in
        // this process, which is why the message must name our own pid.
        std::optional<Listener> first = listen_at(path, &error);
        ASSERT_TRUE(first.has_value()) << error;
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_FALSE(listen_at(path, &error).has_value());
        EXPECT_EQ(error, "another dispsimd (pid " + std::to_string(getpid()) + ") is listening on " + path);
        // Takes the name away while the listener is still open, so the path is free before the
        // stale socket is put there.
        remove_socket(*first);
        EXPECT_FALSE(exists(path));
    }

    leave_stale_socket(path);
    std::optional<Listener> again = listen_at(path, &error);
    ASSERT_TRUE(again.has_value()) << error;
    again.reset();

    // The result is not checked: what matters is that the name is free, so that the stream below
    // creates a regular file.
    unlink(path.c_str());
    std::ofstream(path) << "not a socket";
    EXPECT_FALSE(listen_at(path, &error).has_value());
    EXPECT_EQ(error, path + " exists and is not a socket");
    // 120 characters exceed the 108 bytes Linux has in sun_path, so listen_at must report the
    // length and not bind a cut-off name.
    EXPECT_FALSE(listen_at(tmp / std::string(120, 'x'), &error).has_value());
    EXPECT_NE(error.find("socket path of"), std::string::npos) << error;
}

// Runs in a child that has become `uid`: connects and greets, and exits 0
// when the daemon turned it away with a refusal that names the uid (or, with
// `expect_no_access`, when the socket's directory keeps it out).
[[noreturn]] void foreign_client(const std::string &path, uid_t uid, bool expect_no_access)
{
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The final getuid makes sure that the identity really changed before anything is
    // tested with it.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || getuid() != uid)
        _exit(10);
    const int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // Without search permission on the directory connect fails with EACCES, which is success for
    // the private-directory case. Another errno, or EACCES where access was expected, exits 11.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        _exit(expect_no_access && errno == EACCES ? 0 : 11);
    // The connection was made although the directory should have prevented it.
    if (expect_no_access)
        _exit(12);
    FrameHeader h;
    h.type = FrameType::Hello;
    h.length = sizeof(HelloPayload);
    // The zeroed array leaves the Hello payload all zeros; only the header is filled in.
    uint8_t packet[sizeof h + sizeof(HelloPayload)] = {};
    std::memcpy(packet, &h, sizeof h);
    send(s, packet, sizeof packet, MSG_NOSIGNAL); // may fail: the daemon may have hung up already
    uint8_t reply[512];
    const ssize_t n = recv(s, reply, sizeof reply, 0);
    // Covers a hang-up (0) and an error (-1) as well as a short reply. The cast keeps the
    // comparison signed: against an unsigned size, -1 would turn into a huge number and pass.
    if (n < static_cast<ssize_t>(sizeof h))
        _exit(13);
    std::memcpy(&h, reply, sizeof h);
    // The text has no terminator, so its length is what remains of the packet: a reply of n bytes
    // carries n minus the header size.
    const std::string text(reinterpret_cast<char *>(reply) + sizeof h, static_cast<std::size_t>(n) - sizeof h);
    if (h.type != FrameType::Error || h.arg != static_cast<int32_t>(Status::Refused) ||
        text != "uid " + std::to_string(uid) + " is not the daemon's (0)")
        _exit(14);
    if (recv(s, reply, sizeof reply, 0) != 0)
        _exit(15); // the daemon must have hung up
    // _exit skips the exit handlers and leaves alone the stdio buffers copied from the parent, so
    // the child neither runs test teardown nor prints buffered output twice.
    _exit(0);
}

// Gives -1 when waiting fails or the child died of a signal, a value no exit code (0 to 255) can
// take.
int child_status(pid_t pid)
{
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus))
        return -1;
    return WEXITSTATUS(wstatus);
}

// Another user is refused: by the daemon's peer check where it can reach
// the socket at all, and by the private directory where the daemon made it.
TEST(PeerCheck, AnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to become another user";
    TempDir tmp;
    // The other user must be able to search the directory to reach the socket inside it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string path = tmp / "open-socket";
    // A listener made by hand in an open directory, so that the other user
    // reaches the peer check.
    Listener listener;
    // listen_at would refuse this 0755 directory, so the listener's fields are filled in directly.
    listener.path = path;
    listener.socket.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener.socket.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // On Linux connecting needs write permission on the socket file, and bind applied the umask to
    // it.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // Listening starts before the fork, so the child can connect at once and wait in the backlog
    // until the server thread accepts it.
    ASSERT_EQ(listen(listener.socket.get(), 8), 0);

    // Forked before any thread of ours runs: the child only makes system calls.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        foreign_client(path, nobody(), false);

    std::string error;
    Trace trace;
    Driver driver(ChunkPool::create(1 << 20, &error), true, trace);
    Server server(driver, std::move(listener));
    UniqueFd stop(eventfd(0, EFD_CLOEXEC));
    // run blocks until the eventfd becomes readable, so it needs a thread of its own.
    std::thread serving([&] { server.run(stop.get()); });
    // Waits for the child while the server is still running; stopping it earlier could leave the
    // child without its refusal.
    EXPECT_EQ(child_status(child), 0) << "exit 10: no setuid, 11: no connect, 13-15: not refused";
    // The daemon's own user still gets in.
    std::optional<Connection> own = Connection::open(path, &error);
    EXPECT_TRUE(own.has_value()) << error;
    own.reset();
    const uint64_t one = 1;
    // An eventfd takes writes of eight bytes, and a non-zero count makes it readable, which ends
    // run.
    ASSERT_EQ(write(stop.get(), &one, sizeof one), 8);
    serving.join();

    // Where the daemon makes its socket, the directory alone keeps others out.
    TempDir private_dir;
    // No server is started for this listener: the child has to fail at connect, before anyone
    // would accept it.
    std::optional<Listener> own_listener = listen_at(private_dir / "driver", &error);
    ASSERT_TRUE(own_listener.has_value()) << error;
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0)
        foreign_client(private_dir / "driver", nobody(), true);
    EXPECT_EQ(child_status(second), 0) << "the other user reached a socket in a 0700 directory";
}

// ---------------------------------------------------------------------------
// The programs

std::string ready_line(const std::string &path)
{
    // The tests compare the daemon's whole stderr with this line, so any further startup output
    // breaks them.
    return "dispsimd: listening on " + path + "\n";
}

TEST(Dispsimd, ListensRefusesASecondAndStopsCleanly)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    // Both rounds use the same path, so the second start also depends on the first daemon having
    // cleaned up.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Daemon daemon({"--socket", path, "--no-trace"});
        ASSERT_TRUE(daemon.ready()) << daemon.err();
        EXPECT_EQ(daemon.err(), ready_line(path));
        EXPECT_EQ(mode_of(path), 0600u);

        // The second daemon must exit by itself with 1, the code for a failed start; bad options
        // and bad rules give 2 in StartupErrors.
        const test::Ran second = run({DISPSIMD_PROGRAM, "--socket", path});
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, "dispsimd: another dispsimd (pid " + std::to_string(daemon.pid()) + ") is listening on " +
                                  path + "\n");

        EXPECT_EQ(daemon.stop(signal), 0);
        EXPECT_FALSE(exists(path)) << "the socket outlived its daemon";
    }
}

TEST(Dispsimd, AStaleSocketIsReplaced)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    {
        Daemon killed({"--socket", path});
        ASSERT_TRUE(killed.ready()) << killed.err();
        // SIGKILL cannot be caught, so the daemon has no chance to remove its socket. The expected
        // status is 128 + 9 = 137.
        EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
    }
    ASSERT_TRUE(exists(path)) << "a killed daemon leaves its socket";
    Daemon next({"--socket", path});
    ASSERT_TRUE(next.ready()) << next.err();
    const test::Ran status = run({DISPSIM_PROGRAM, "--socket", path, "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // The pid in the answer shows that the new daemon is the one listening on the replaced socket.
    EXPECT_NE(status.out.find("pid " + std::to_string(next.pid())), std::string::npos) << status.out;
    EXPECT_EQ(next.stop(SIGTERM), 0);
}

TEST(Dispsimd, StartupErrors)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "open").c_str(), 0755), 0);
    ASSERT_EQ(chmod((tmp / "open").c_str(), 0755), 0);
    test::Ran r = run({DISPSIMD_PROGRAM, "--socket", tmp / "open/driver"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is open to others (mode 0755)"), std::string::npos) << r.err;

    std::ofstream(tmp / "rules") << "# start with these\nfail SetSrcWin\nreply GetSrcWin win=1,2\n";
    r = run({DISPSIMD_PROGRAM, "--socket", tmp / "driver", "--faults", tmp / "rules"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dispsimd: " + (tmp / "rules") + ": line 3: win: a window is x,y,w,h\n");

    r = run({DISPSIMD_PROGRAM, "--socket", tmp / "driver", "--faults", tmp / "rules", "--no-faults"});
    EXPECT_EQ(r.status, 2);
    r = run({DISPSIMD_PROGRAM, "--socket", tmp / "driver", "--carveout-size", "lots"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("'lots' is not a size"), std::string::npos) << r.err;
    r = run({DISPSIMD_PROGRAM, "--bogus"});
    EXPECT_EQ(r.status, 2);
    // None of the starts refused with status 2 may leave a socket behind.
    EXPECT_FALSE(exists(tmp / "driver"));
}

// dispsim's commands and exit codes against a daemon started with rules and
// a JSON trace in a file.
TEST(Dispsim, CommandsAndExitCodes)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    std::ofstream(tmp / "rules") << "fail SetSrcWin count 2 # two failures\n";
    Daemon daemon({"--socket", path, "--faults", tmp / "rules", "--trace", tmp / "trace", "--trace-format", "json"});
    ASSERT_TRUE(daemon.ready()) << daemon.err();
    // Takes the arguments by value, because it puts the program and the socket option in front of
    // them before running.
    const auto dispsim = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {DISPSIM_PROGRAM, "--socket", path});
        return run(args);
    };

    test::Ran r = dispsim({"faults"});
    EXPECT_EQ(r.status, 0);
    // Rules are listed in normal form: the comment is gone and the result that was left out
    // appears as -1.
    EXPECT_EQ(r.out, "fail SetSrcWin result -1 count 2\n");
    // Two rules given word by word with no separator between them; the listing below shows that
    // they were split at "fail".
    r = dispsim({"fault", "reply", "GetDispSpanMode", "mode=4", "always", "fail", "SetHue", "result", "-3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Here each argument is a whole rule and counts as a line. The second is wrong, so the first
    // is not added either: SetDispWin is absent from the next listing.
    r = dispsim({"fault", "fail SetDispWin", "reply GetSrcWin nope=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dispsim: fault: line 2: GetSrcWin has no reply field 'nope' (it has win)\n");
    r = dispsim({"faults"});
    EXPECT_EQ(r.out, "fail SetSrcWin result -1 count 2\nreply GetDispSpanMode mode=4 always\n"
                     "fail SetHue result -3 count 1\n");
    EXPECT_EQ(dispsim({"clear"}).status, 0);
    EXPECT_EQ(dispsim({"faults"}).out, "");

    r = dispsim({"state", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(nlohmann::json::accept(r.out));
    r = dispsim({"status", "--json"});
    // The rules were cleared above, so this flag tells whether injection is allowed, not whether
    // rules are pending.
    EXPECT_EQ(nlohmann::json::parse(r.out)["faults"]["enabled"], true);
    EXPECT_EQ(dispsim({"reset"}).status, 0);

    // Usage errors give 2, while a request that the daemon turns down, such as the bad rule above,
    // gives 1.
    EXPECT_EQ(dispsim({}).status, 2);
    EXPECT_EQ(dispsim({"frobnicate"}).status, 2);
    EXPECT_EQ(dispsim({"fault"}).status, 2);
    EXPECT_EQ(dispsim({"state", "extra"}).status, 2);
    // The daemon is stopped before its trace is read, so the file is complete.
    EXPECT_EQ(daemon.stop(SIGTERM), 0);

    // Every line of the trace is one JSON object.
    std::ifstream trace(tmp / "trace");
    std::size_t lines = 0;
    for (std::string line; std::getline(trace, line); ++lines)
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    // Without a minimum, an empty trace would pass the loop above.
    EXPECT_GT(lines, 10u);

    r = dispsim({"status"});
    EXPECT_EQ(r.status, 2) << "no daemon";
    EXPECT_NE(r.err.find("no driver simulator at " + path), std::string::npos) << r.err;
}

TEST(Dispsim, NoFaultsRefusesRules)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    Daemon daemon({"--socket", path, "--no-faults", "--no-trace"});
    ASSERT_TRUE(daemon.ready()) << daemon.err();
    const test::Ran r = run({DISPSIM_PROGRAM, "--socket", path, "fault", "fail", "SetSrcWin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dispsim: fault: fault injection is off (--no-faults)\n");
    // Listing still works with injection off and shows nothing; only adding a rule is refused.
    EXPECT_EQ(run({DISPSIM_PROGRAM, "--socket", path, "faults"}).out, "");
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// The socket from the environment, as the stand-ins find it.
TEST(Dispsim, FindsTheDaemonThroughTheEnvironment)
{
    TempDir tmp;
    const std::string path = tmp / "driver";
    // Set before the daemon starts, because child processes inherit the environment as it is at
    // that moment. Neither program gets --socket here.
    setenv("DISPSIM_SOCKET", path.c_str(), 1);
    Daemon daemon({"--no-trace"});
    ASSERT_TRUE(daemon.ready()) << daemon.err();
    EXPECT_EQ(daemon.err(), ready_line(path));
    EXPECT_EQ(run({DISPSIM_PROGRAM, "status"}).status, 0);
    // Cleared so that programs started by later tests in this process do not inherit the path.
    unsetenv("DISPSIM_SOCKET");
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

} // namespace
} // namespace dispmw::sim
