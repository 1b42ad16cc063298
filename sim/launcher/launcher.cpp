// SPDX-License-Identifier: MIT
#include "sim/launcher/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "common/eintr.h"
#include "common/exec_args.h"
#include "sim/client/client.h"

extern char **environ;

namespace dispmw::sim {
namespace {

using Clock = std::chrono::steady_clock;

// A socket's path has at most 107 bytes.
constexpr std::size_t kMaxSocketPath = 107;
constexpr char kLogName[] = "dispsimd.log";
constexpr int kWatchFd = 3; // the daemon's end of the watched pipe, in the daemon
// The keeper: runs the daemon, then removes the folder unless a signal
// ended it (a crash, or kill(): what it left stays to be looked at, or for
// the next start); exits with the daemon's status (128 + N after signal N).
constexpr char kKeeper[] =
    "folder=$1; shift; \"$@\"; status=$?; [ \"$status\" -ge 128 ] || rm -rf -- \"$folder\"; exit \"$status\"";

// The caller's environment without what only its own loader should see (an
// ARM test's sysroot, a stand-in or a tracer preloaded) and, for a socket of
// the launcher's, without a socket of the caller's.
std::vector<std::string> daemon_environment(bool keep_socket)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("LD_LIBRARY_PATH=") ||
            (!keep_socket && entry.starts_with("DISPSIM_SOCKET=")))
            continue;
        env.emplace_back(entry);
    }
    return env;
}

// The parent of `pid`, from /proc; -1 when it cannot be read.
pid_t parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(end + 1));
    std::string state;
    long parent = -1;
    rest >> state >> parent;
    return rest ? static_cast<pid_t>(parent) : -1;
}

// The entries of /proc/PID/WHAT (its descriptors, its threads).
std::size_t entries(pid_t pid, const char *what)
{
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// "dispsimd: pid N, ..." -> N.
std::optional<pid_t> answered_pid(const std::string &reply)
{
    constexpr std::string_view kPrefix = "dispsimd: pid ";
    if (!reply.starts_with(kPrefix))
        return std::nullopt;
    const long pid = std::strtol(reply.c_str() + kPrefix.size(), nullptr, 10);
    return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds t)
{
    const long ms = static_cast<long>(t.count());
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

std::string one_line(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += "; ";
        else
            out.push_back(c);
    }
    return out.empty() ? std::string("nothing") : out;
}

bool PrivateSimulator::make_folder(const std::string &name, std::string *error)
{
    if (!folder_.empty()) {
        // After kill(): the folder stays as the dead daemon left it.
        struct stat st {};
        if (lstat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
            return true;
        *error = "the simulator's folder " + folder_ + " is gone";
        folder_.clear();
        return false;
    }
    const char *tmpdir = std::getenv("TMPDIR");
    bool from_env = tmpdir != nullptr && *tmpdir != '\0';
    std::string base = from_env ? std::string(tmpdir) : std::string("/tmp");
    if (from_env && base.size() + name.size() + sizeof "/.XXXXXX/driver" - 1 > kMaxSocketPath) {
        base = "/tmp";
        from_env = false;
    }
    std::string path = base + "/" + name + ".XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        *error = "cannot make the simulator's folder in " + base + (from_env ? " (TMPDIR)" : "") + ": " +
                 std::strerror(errno);
        return false;
    }
    folder_ = path;
    return true;
}

bool PrivateSimulator::fail(std::string message, std::string *error)
{
    stop();
    *error = std::move(message);
    return false;
}

bool PrivateSimulator::start(const LaunchOptions &options, std::string *error)
{
    if (keeper_ > 0)
        kill();
    status_ = -1;
    pid_ = -1;
    said_.clear();
    stop_timeout_ = options.stop_timeout;
    if (!make_folder(options.name, error))
        return false;
    socket_ = options.socket_from_environment ? socket_path()
              : options.socket.empty()        ? folder_ + "/driver"
                                              : options.socket;

    const std::string log_path = folder_ + "/" + kLogName;
    unlink(log_path.c_str());
    log_.reset(open(log_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log_)
        return fail(log_path + ": " + std::strerror(errno), error);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno), error);
    UniqueFd watched(pipe_ends[0]);
    watch_.reset(pipe_ends[1]);

    std::vector<std::string> args = {"/bin/sh", "-c", kKeeper, "dispsimd-keeper", folder_, options.daemon};
    if (!options.socket_from_environment)
        args.insert(args.end(), {"--socket", socket_});
    args.insert(args.end(), {"--watch-fd", std::to_string(kWatchFd)});
    if (!options.trace.empty())
        args.insert(args.end(), {"--trace", folder_ + "/" + options.trace});
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env = daemon_environment(options.socket_from_environment);
    std::vector<char *> argv = common::exec_pointers(args);
    std::vector<char *> envp = common::exec_pointers(env);
    const int log_fd = log_.get();
    const int watch_fd = watched.get();
    const bool keep_stderr = options.keep_stderr;

    const pid_t pid = fork();
    if (pid < 0)
        return fail(std::string("fork: ") + std::strerror(errno), error);
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the caller may have threads.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            sigaction(s, &dfl, nullptr);
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(log_fd, STDOUT_FILENO) < 0 ||
            (!keep_stderr && dup2(log_fd, STDERR_FILENO) < 0))
            _exit(127);
        if (watch_fd == kWatchFd ? fcntl(kWatchFd, F_SETFD, 0) != 0 : dup2(watch_fd, kWatchFd) < 0)
            _exit(127);
        // Nothing else of the caller's reaches the daemon (where the kernel has close_range).
        syscall(SYS_close_range, kWatchFd + 1, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        static const char failed[] = "dispsimd: cannot run /bin/sh for its keeper\n";
        (void)!write(STDERR_FILENO, failed, sizeof failed - 1);
        _exit(127);
    }
    keeper_ = pid;
    setpgid(pid, pid); // as the child does: whichever comes first
    watched.reset();

    // Ready when a control request is answered, by this daemon (a child of
    // the keeper), not by one that held the socket before.
    const auto until = Clock::now() + options.ready_timeout;
    for (;;) {
        int wait_status = 0;
        if (waitpid(keeper_, &wait_status, WNOHANG) == keeper_) {
            keeper_ = -1;
            keep(wait_status);
            const std::string text = one_line(said());
            return fail("dispsimd did not start: " + text + " (exit status " + std::to_string(status_) + ")", error);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            const std::string text = one_line(said());
            return fail("dispsimd did not answer within " + seconds_text(options.ready_timeout) + " (it said " + text +
                            ")",
                        error);
        }
        std::string why;
        const auto attempt = std::min(left, std::chrono::milliseconds(1000));
        if (std::optional<Connection> c =
                Connection::open(socket_, &why, Wait::up_to(static_cast<uint32_t>(attempt.count()), false))) {
            std::string reply;
            if (c->control("status", &reply) == Status::Ok) {
                const std::optional<pid_t> daemon = answered_pid(reply);
                if (daemon && parent_of(*daemon) == keeper_) {
                    pid_ = *daemon;
                    // The request wound up before the caller goes on: a
                    // caller that counts the daemon's descriptors or threads
                    // starts from an idle daemon.
                    const std::size_t fds = entries(pid_, "fd"), tasks = entries(pid_, "task");
                    c.reset();
                    const auto settled = Clock::now() + std::chrono::seconds(2);
                    while ((entries(pid_, "fd") >= fds || entries(pid_, "task") >= tasks) && Clock::now() < settled)
                        usleep(1000);
                    return true;
                }
            }
        }
        usleep(2000);
    }
}

void PrivateSimulator::keep(int wait_status)
{
    status_ = exit_status_of(wait_status);
    pid_ = -1;
}

// Reaps the keeper within `timeout`; false when it still runs.
bool PrivateSimulator::wait_keeper(std::chrono::milliseconds timeout)
{
    const auto until = Clock::now() + timeout;
    for (;;) {
        int wait_status = 0;
        const pid_t r = common::retry_eintr([&] { return waitpid(keeper_, &wait_status, WNOHANG); });
        if (r == keeper_) {
            keeper_ = -1;
            keep(wait_status);
            return true;
        }
        if (r < 0) {
            keeper_ = -1;
            pid_ = -1;
            return true;
        }
        if (Clock::now() >= until)
            return false;
        usleep(2000);
    }
}

int PrivateSimulator::stop(int signal)
{
    int result = status_;
    if (keeper_ > 0) {
        if (signal != 0)
            ::kill(pid_ > 0 ? pid_ : -keeper_, signal);
        else
            watch_.reset();
        if (wait_keeper(stop_timeout_)) {
            result = status_;
        } else {
            ::kill(-keeper_, SIGKILL);
            ::kill(keeper_, SIGKILL);
            int wait_status = 0;
            waitpid(keeper_, &wait_status, 0);
            keeper_ = -1;
            keep(wait_status);
            result = -1;
        }
    }
    watch_.reset();
    pid_ = -1;
    if (log_) {
        said_ = said();
        log_.reset();
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
    return result;
}

void PrivateSimulator::kill()
{
    const std::string folder = folder_;
    if (keeper_ > 0) {
        ::kill(pid_ > 0 ? pid_ : -keeper_, SIGKILL);
        if (!wait_keeper(stop_timeout_))
            ::kill(-keeper_, SIGKILL);
    }
    // Whatever it left stays, the folder too, until the next stop().
    folder_.clear();
    stop();
    folder_ = folder;
}

bool PrivateSimulator::reaped(pid_t pid, int wait_status)
{
    if (pid <= 0 || pid != keeper_)
        return false;
    keeper_ = -1;
    keep(wait_status);
    return true;
}

bool PrivateSimulator::running()
{
    if (keeper_ <= 0)
        return false;
    int wait_status = 0;
    if (waitpid(keeper_, &wait_status, WNOHANG) == keeper_) {
        keeper_ = -1;
        keep(wait_status);
        return false;
    }
    return true;
}

std::string PrivateSimulator::said() const
{
    if (!log_)
        return said_;
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = common::retry_eintr([&] { return pread(log_.get(), buffer, sizeof buffer, at); });
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

int exit_status_of(int wait_status) noexcept
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

} // namespace dispmw::sim
