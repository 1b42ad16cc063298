// SPDX-License-Identifier: MIT
#include "daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Starts child programs with posix_spawn and gathers what they write through pipes. run hands one
// program's stdout and stderr to collect under a deadline, then kills and reaps it. Daemon keeps
// its child running and holds the pid and a non-blocking stderr pipe between calls; its
// constructor, stop and err empty that pipe through drain into one growing string. A pid_ above
// zero means a child not yet reaped, so the paths that reap it set pid_ to -1.
extern char **environ;

namespace dispmw::sim::test {

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. On failure
    // path_ stays empty and the destructor removes nothing.
    char name[] = "/tmp/dispsim-test-XXXXXX";
    if (mkdtemp(name) != nullptr)
        path_ = name;
}

TempDir::~TempDir()
{
    if (!path_.empty())
        std::system(("rm -rf " + path_).c_str());
}
namespace {

using Clock = std::chrono::steady_clock;

// Returns the child's pid, or -1 when it could not be started. argv needs at least one entry, and
// its first is used as a path, without a PATH search. A negative out_fd leaves the child on the
// parent's stdout.
pid_t spawn(const std::vector<std::string> &argv, int out_fd, int err_fd)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // The argument array must end in a null pointer. The others point into argv's strings.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    // The duplicate on the standard descriptor survives exec, while the O_CLOEXEC pipe ends close
    // there.
    posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int decode(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// Reads what is there on each open descriptor until both close or time runs out.
void collect(int out, int err, std::string *out_text, std::string *err_text, Clock::time_point deadline)
{
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *texts[2] = {out_text, err_text};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // The time left is worked out anew each round, so a steady trickle of output cannot
        // stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // End of file or an error retires this stream: poll skips an entry with a negative
            // descriptor.
            if (n <= 0)
                fds[i].fd = -1;
            else
                texts[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
}

} // namespace

Ran run(const std::vector<std::string> &argv, int seconds)
{
    Ran r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    const pid_t pid = spawn(argv, out[1], err[1]);
    // While the parent held a write end, collect would not see end of file and would wait out the
    // full time.
    close(out[1]);
    close(err[1]);
    if (pid > 0) {
        collect(out[0], err[0], &r.out, &r.err, Clock::now() + std::chrono::seconds(seconds));
        kill(pid, SIGKILL); // a no-op when it has ended
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) == pid)
            r.status = decode(wstatus);
    }
    close(out[0]);
    close(err[0]);
    return r;
}

Daemon::Daemon(const std::vector<std::string> &args)
{
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> argv = {DISPSIMD_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, -1, err[1]);
    close(err[1]);
    err_fd_ = err[0];
    // drain reads until nothing is left, which would block on an ordinary pipe.
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && Clock::now() < deadline) {
        drain(50);
        // A read can end in the middle of the line, so the newline after the text is needed too.
        if (err_.find("dispsimd: listening on ") != std::string::npos &&
            err_.find('\n', err_.find("dispsimd: listening on ")) != std::string::npos) {
            ready_ = true;
            return;
        }
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            status_ = decode(wstatus);
            drain(0);
            pid_ = -1;
            return;
        }
    }
}

Daemon::~Daemon()
{
    if (pid_ > 0)
        stop(SIGKILL);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void Daemon::drain(int timeout_ms)
{
    if (err_fd_ < 0)
        return;
    pollfd p{err_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(err_fd_, buffer, sizeof buffer);
        if (n <= 0)
            return;
        err_.append(buffer, static_cast<std::size_t>(n));
    }
}

const std::string &Daemon::err()
{
    drain(0);
    return err_;
}

int Daemon::stop(int signal)
{
    if (pid_ <= 0)
        return status_;
    kill(pid_, signal);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            status_ = decode(wstatus);
            pid_ = -1;
            drain(0);
            return status_;
        }
        // Emptying the pipe while waiting keeps a child from blocking on a full pipe and so not
        // ending.
        drain(20);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

} // namespace dispmw::sim::test
