// SPDX-License-Identifier: MIT
// The files dispsim and dispsimd write and read under hostile paths and
// contents: a device, a FIFO, a link or another user's file at the path is
// never replaced or renamed; a state file deep or large costs no more than
// a few times its size and is refused with one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "sim/client/client.h"
#include "sim/daemon/state_file.h"

namespace dispmw::sim {
namespace {

using test::Daemon;
using test::run;
using test::TempDir;

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

struct Node {
    mode_t type = 0;
    dev_t rdev = 0;
    ino_t inode = 0;
};

std::optional<Node> node_at(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return Node{st.st_mode & S_IFMT, st.st_rdev, st.st_ino};
}

std::string listing(const TempDir &tmp)
{
    return run({"/bin/ls", "-A", tmp.path()}).out;
}

// Reads a FIFO until its writer is gone, in a thread of its own.  It is
// open as a reader from the start, so that a writer that will not wait for
// one finds it.
class FifoReader {
public:
    explicit FifoReader(const std::string &path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] {
              // POLLHUP comes once a writer has been and gone.
              pollfd p{fd_, POLLIN, 0};
              char buffer[4096];
              while (fd_ >= 0 && poll(&p, 1, 20000) > 0) {
                  const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                  if (n > 0)
                      text_.append(buffer, static_cast<std::size_t>(n));
                  else if (n == 0 || errno != EAGAIN)
                      break;
              }
          })
    {
    }
    ~FifoReader()
    {
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    // What came, once the writer has closed it.
    std::string finish()
    {
        thread_.join();
        return text_;
    }

private:
    int fd_;
    std::string text_;
    std::thread thread_;
};

// dispsim save and snapshot onto what is no regular file of ours: a device
// is written in place (a full one fails, exit 1), a FIFO too while it has a
// reader, and each is what it was afterwards; a link, a directory and
// another user's file are refused with one line and left alone.
TEST(OwnFiles, SaveAndSnapshotNeverReplaceWhatIsNotOurs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for device nodes of its own";
    TempDir tmp;
    const std::string socket = tmp / "driver";
    Daemon daemon({"--socket", socket, "--no-trace"});
    ASSERT_TRUE(daemon.ready()) << daemon.err();
    const auto dispsim = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {DISPSIM_PROGRAM, "--socket", socket});
        return run(args);
    };
    ASSERT_EQ(mknod((tmp / "full").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0) << std::strerror(errno);
    ASSERT_EQ(mknod((tmp / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
    std::ofstream(tmp / "target") << "kept";
    ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
    std::ofstream(tmp / "theirs") << "theirs";
    ASSERT_EQ(chown((tmp / "theirs").c_str(), 65534, 65534), 0);

    const struct {
        const char *name;
        int status;
        std::string why; // the end of the one line, for a refusal
    } cases[] = {
        {"full", 1, "write: No space left on device (not saved)"},
        {"null", 0, ""},
        {"fifo", 1, "is a FIFO that no one reads (not saved)"},
        {"dir", 1, "is a directory (not saved)"},
        {"link", 1, "is a symbolic link: not followed, give the file it names (not saved)"},
        {"theirs", 1, "belongs to uid 65534, not to this user: not replaced (not saved)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Node> before = node_at(tmp / c.name);
        ASSERT_TRUE(before);
        const test::Ran r = dispsim({"save", tmp / c.name});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.why.empty() ? "" : "dispsim: save: " + (tmp / c.name) + ": " + c.why + "\n");
        const std::optional<Node> after = node_at(tmp / c.name);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->type, before->type);
        EXPECT_EQ(after->rdev, before->rdev);
        EXPECT_EQ(after->inode, before->inode) << "replaced";
    }
    // A FIFO with a reader gets the state through it, and stays a FIFO.
    {
        FifoReader reader(tmp / "fifo");
        const test::Ran r = dispsim({"save", tmp / "fifo"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(reader.finish().find("\"format\": \"dispsim-state\""), std::string::npos);
        EXPECT_EQ(node_at(tmp / "fifo")->type, S_IFIFO);
    }
    // A snapshot the same way.
    const test::Ran snap = dispsim({"snapshot", tmp / "full"});
    EXPECT_EQ(snap.status, 1);
    EXPECT_EQ(snap.err, "dispsim: snapshot: " + (tmp / "full") + ": write: No space left on device\n");
    EXPECT_EQ(dispsim({"snapshot", tmp / "link"}).status, 1);
    std::ifstream target(tmp / "target");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "kept");
    EXPECT_EQ(node_at(tmp / "full")->type, S_IFCHR);
    EXPECT_EQ(node_at(tmp / "link")->type, S_IFLNK);
    // Our own regular file is replaced, 0600, with nothing left beside it.
    std::ofstream(tmp / "mine") << "old";
    ASSERT_EQ(chmod((tmp / "mine").c_str(), 0644), 0);
    EXPECT_EQ(dispsim({"save", tmp / "mine"}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat((tmp / "mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(listing(tmp), "dir\ndriver\ndriver.lock\nfifo\nfull\nlink\nmine\nnull\ntarget\ntheirs\n");
}

// The trace onto a FIFO with a size bound: never rotated, never renamed;
// every line goes through it.  A link as the trace is refused at the start.
TEST(OwnFiles, ATraceOntoAFifoIsNeverRotated)
{
    TempDir tmp;
    const std::string fifo = tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::optional<Node> before = node_at(fifo);
    FifoReader reader(fifo);
    {
        Daemon daemon({"--socket", tmp / "driver", "--trace", fifo, "--trace-max-size", "4K"});
        ASSERT_TRUE(daemon.ready()) << daemon.err();
        std::string error;
        std::optional<Connection> c = Connection::open(tmp / "driver", &error);
        ASSERT_TRUE(c) << error;
        for (int i = 0; i < 300; ++i) {
            std::string reply;
            ASSERT_EQ(c->control("status", &reply), Status::Ok) << reply;
        }
        c.reset();
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
    }
    const std::string trace = reader.finish();
    EXPECT_GT(trace.size(), 4096u);
    EXPECT_EQ(trace.find("trace reached"), std::string::npos) << "rotated";
    EXPECT_EQ(trace.find("trace stopped"), std::string::npos);
    EXPECT_EQ(node_at(fifo)->type, S_IFIFO);
    EXPECT_EQ(node_at(fifo)->inode, before->inode);
    EXPECT_FALSE(node_at(fifo + ".1")) << "renamed";

    std::ofstream(tmp / "target") << "kept";
    ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
    const test::Ran r = run({DISPSIMD_PROGRAM, "--socket", tmp / "driver2", "--trace", tmp / "link"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "dispsimd: --trace: " + (tmp / "link") + ": is a symbolic link: not followed, give the file it names\n");
}

// The rotation of a regular trace replaces only an older trace of ours:
// a FIFO at FILE.1 stops the trace with a line that says why.
TEST(OwnFiles, ARotationDoesNotReplaceWhatIsNotOurs)
{
    TempDir tmp;
    const std::string file = tmp / "trace";
    ASSERT_EQ(mkfifo((file + ".1").c_str(), 0600), 0);
    {
        Daemon daemon({"--socket", tmp / "driver", "--trace", file, "--trace-max-size", "4K"});
        ASSERT_TRUE(daemon.ready()) << daemon.err();
        std::string error;
        std::optional<Connection> c = Connection::open(tmp / "driver", &error);
        ASSERT_TRUE(c) << error;
        for (int i = 0; i < 300; ++i) {
            std::string reply;
            ASSERT_EQ(c->control("status", &reply), Status::Ok) << reply;
        }
        c.reset();
        EXPECT_EQ(daemon.stop(SIGTERM), 0);
    }
    EXPECT_EQ(node_at(file + ".1")->type, S_IFIFO);
    std::ifstream in(file);
    const std::string trace(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(trace.find("[dispsimd] trace stopped at 4096 bytes (--trace-max-size): " + file +
                         ".1 is no regular file: not replaced\n"),
              std::string::npos)
        << trace.substr(trace.size() > 300 ? trace.size() - 300 : 0);
}

// A program run to its end through peak_memory: what it did, and its peak
// resident memory in KiB.
test::Ran run_measured(const TempDir &tmp, std::vector<std::string> argv, long *peak_kib)
{
    const std::string file = tmp / "peak";
    argv.insert(argv.begin(), {PEAK_MEMORY_PROGRAM, file});
    const test::Ran r = run(argv, 60);
    std::ifstream in(file);
    *peak_kib = 0;
    in >> *peak_kib;
    return r;
}

// A state file 200,000 arrays deep, or 64 MiB of '[': one line, exit 2
// (dispsim load: exit 1), no crash, and the memory within three times the
// file (and the program's own few MiB).
TEST(OwnFiles, DeepOrLargeStatesAreRefusedWithinTheirMemory)
{
    TempDir tmp;
    const std::string deep = tmp / "deep.json";
    std::ofstream(deep) << R"({"format": "dispsim-state", "version": )" << std::string(200000, '[')
                        << std::string(200000, ']') << R"(, "states": {}})";
    const std::string brackets = tmp / "brackets.json";
    std::ofstream(brackets) << std::string(kMaxStateFile, '[');
    const long own_kib = 32 << 10;
    for (const std::string &file : {deep, brackets}) {
        SCOPED_TRACE(file);
        const long bound_kib = own_kib + 3 * static_cast<long>(std::filesystem::file_size(file) >> 10);
        long daemon_kib = 0, load_kib = 0;
        const test::Ran daemon =
            run_measured(tmp, {DISPSIMD_PROGRAM, "--socket", tmp / "driver", "--state", file}, &daemon_kib);
        EXPECT_EQ(daemon.status, 2);
        EXPECT_EQ(daemon.err, "dispsimd: --state " + file + ": nested deeper than 64 levels\n");
        const test::Ran load =
            run_measured(tmp, {DISPSIM_PROGRAM, "--socket", tmp / "driver", "load", file}, &load_kib);
        EXPECT_EQ(load.status, 1);
        EXPECT_EQ(load.err, "dispsim: load: " + file + ": nested deeper than 64 levels, so not a saved state\n");
        if (!kSanitized) {
            EXPECT_LT(daemon_kib, bound_kib);
            EXPECT_LT(load_kib, bound_kib);
        }
        std::printf("%s: dispsimd %ld KiB, dispsim load %ld KiB at most\n", file.c_str(), daemon_kib, load_kib);
    }
}

// A batch of 16 MiB costs dispctl no more than three times its size, be it
// of empty lines or of calls (each kept for the second pass cost some
// 1 KiB: 1.3 GB for 16 MiB of get-sys-mode).  Its last line is wrong, so
// nothing runs: the peak is the first pass's.
TEST(OwnFiles, ALargeBatchCostsDispctlWithinItsMemory)
{
    TempDir tmp;
    // Sanitized, each line costs some ten times as long: a smaller batch.
    const std::size_t size = kSanitized ? 1u << 20 : 16u << 20;
    for (const std::string line : {"\n", "get-sys-mode\n", "set-src-win 0x3 0,0,1920,1080\n"}) {
        SCOPED_TRACE(line);
        const std::string batch = tmp / "batch";
        {
            std::ofstream out(batch);
            for (std::size_t n = 0; n + line.size() + 6 <= size; n += line.size())
                out << line;
            out << "wrong\n";
        }
        long kib = 0;
        const test::Ran r = run_measured(tmp, {DISPCTL_PROGRAM, "-f", batch}, &kib);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("nothing was run"), std::string::npos) << r.err;
        if (!kSanitized) {
            EXPECT_LT(kib, 3 * static_cast<long>(size >> 10));
        }
        std::printf("%zu MiB of '%.12s...' lines: dispctl %ld KiB at most\n", size >> 20, line.c_str(), kib);
    }
}

// An empty state is none, said so (not "unknown command"); a saved state
// that cannot be saved back is said at the start, and at the stop, where
// the file is kept as it was.
TEST(OwnFiles, StatesThatCannotBeTakenOrSavedAreSaid)
{
    TempDir tmp;
    const std::string socket = tmp / "driver";
    Daemon daemon({"--socket", socket, "--no-trace"});
    ASSERT_TRUE(daemon.ready()) << daemon.err();
    std::ofstream(tmp / "empty").close();
    test::Ran r = run({DISPSIM_PROGRAM, "--socket", socket, "load", tmp / "empty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dispsim: load: " + (tmp / "empty") + " is empty: not a saved state\n");
    std::string error, reply;
    std::optional<Connection> c = Connection::open(socket, &error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(c->control("load", &reply), Status::Refused);
    EXPECT_EQ(reply, "empty: not a saved dispsim state");
    // A refusal quotes at most 100 bytes of the request.
    EXPECT_EQ(c->control(std::string(60000, 'x'), &reply), Status::Refused);
    EXPECT_EQ(reply, "unknown command: " + std::string(100, 'x') + "...");
    EXPECT_EQ(
        c->control("load {\"format\": \"dispsim-state\", \"version\": \"" + std::string(60000, 'v') + "\"}", &reply),
        Status::Refused);
    EXPECT_EQ(reply, "a state of version \"" + std::string(99, 'v') + "..., this build reads version 1");
    c.reset();
    EXPECT_EQ(daemon.stop(SIGTERM), 0);

    // A state another user owns is read, and cannot be saved back.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a file of another user";
    const std::string state = tmp / "state.json";
    std::ofstream(state) << R"({"format": "dispsim-state", "version": 1, "states": {}})";
    ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    const std::string why = "belongs to uid 65534, not to this user: not replaced";
    Daemon kept({"--socket", tmp / "driver2", "--no-trace", "--state", state});
    ASSERT_TRUE(kept.ready()) << kept.err();
    EXPECT_NE(kept.err().find("dispsimd: --state " + state + ": cannot be saved at the stop: " + why + "\n"),
              std::string::npos)
        << kept.err();
    EXPECT_EQ(kept.stop(SIGTERM), 1);
    EXPECT_NE(kept.err().find("dispsimd: --state " + state + ": not saved: " + why + ": the file is kept as it was\n"),
              std::string::npos)
        << kept.err();
    std::ifstream in(state);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"format": "dispsim-state", "version": 1, "states": {}})");
}

// A NUL in a fault file is shown, not the end of the message.
TEST(OwnFiles, ANulInAFaultFileIsShown)
{
    TempDir tmp;
    std::ofstream(tmp / "faults", std::ios::binary) << std::string("fail Get\0Foo\n", 13);
    const test::Ran r = run({DISPSIMD_PROGRAM, "--socket", tmp / "driver", "--faults", tmp / "faults"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dispsimd: " + (tmp / "faults") + ": line 1: unknown command 'Get\\x00Foo'\n");
}

} // namespace
} // namespace dispmw::sim
