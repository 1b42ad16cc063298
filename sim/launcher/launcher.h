// SPDX-License-Identifier: MIT
// A dispsimd of the caller's own, in a private (0700) folder: `dispsim run`,
// the test harnesses, the benchmarks and the Python package all start it
// through this.
//
// The daemon's parent is a small keeper (/bin/sh), which removes the folder
// once the daemon has ended, unless a signal ended it.  The daemon watches a
// pipe whose other end only the caller holds (--watch-fd): it stops as at
// SIGTERM when the caller stops it or ends, however it ends (SIGKILL too),
// and the keeper then removes the folder.  The keeper and the daemon have a process group of
// their own, so a ^C on the caller's terminal is the caller's.
//
// start() returns once the daemon answers a control request on its socket
// (a "listening" line is not yet serving), and the answer is its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/client/unique_fd.h"

namespace dispmw::sim {

// A wait status as a shell gives it: the exit status, or 128 + the signal;
// -1 for neither (a stopped child).
int exit_status_of(int wait_status) noexcept;

struct LaunchOptions {
    std::string daemon;           // the dispsimd program
    std::string name = "dispsim"; // the folder is NAME.XXXXXX in $TMPDIR (where the socket fits) or /tmp
    // Where it listens: empty, FOLDER/driver.  Given as --socket, unless the
    // daemon is to find it as every client does ($DISPSIM_SOCKET, ...).
    std::string socket;
    bool socket_from_environment = false;
    // A trace file in the folder, given as --trace FOLDER/NAME; empty: the
    // options decide.
    std::string trace;
    std::vector<std::string> args; // its other options
    // Its standard error stays the caller's (a trace shown there); else it
    // goes to the log with its standard output.
    bool keep_stderr = false;
    std::chrono::milliseconds ready_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds stop_timeout{std::chrono::seconds(10)};
};

class PrivateSimulator {
public:
    PrivateSimulator() = default;
    ~PrivateSimulator() { stop(); }
    PrivateSimulator(const PrivateSimulator &) = delete;
    PrivateSimulator &operator=(const PrivateSimulator &) = delete;

    // Makes the folder (after kill(), takes the one left), starts the daemon
    // and waits until it answers.  False, with the reason in *error,
    // when it does not: then it is reaped, the folder is gone and status()
    // has its exit status if it ended.
    bool start(const LaunchOptions &options, std::string *error);

    // Ends it: `signal` to the daemon, else the watched pipe closed (as
    // SIGTERM); SIGKILL when it lingers past the stop timeout.  Reaps it and
    // removes the folder.  Its exit status (128 + N after signal N), or -1
    // when it was killed for lingering or was not started.  Idempotent.
    int stop(int signal = 0);
    // SIGKILL at once, reaped: a daemon that died.  Its folder and socket
    // stay, for the next start() or stop().
    void kill();

    // For a caller that reaps with waitpid(-1): whether `pid` was this
    // simulator's (its keeper); its status is then kept.
    bool reaped(pid_t pid, int wait_status);
    // Whether the daemon still runs (reaps it when it has ended).
    bool running();

    // The daemon's process, as it answered.
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    [[nodiscard]] const std::string &folder() const noexcept { return folder_; }
    [[nodiscard]] const std::string &socket() const noexcept { return socket_; }
    // What a client needs to reach it.
    [[nodiscard]] std::vector<std::string> environment() const { return {"DISPSIM_SOCKET=" + socket_}; }
    // Its exit status once it has ended (128 + N after signal N), else -1.
    [[nodiscard]] int status() const noexcept { return status_; }
    // What it wrote on stdout and (unless kept) stderr since this start;
    // kept after stop().
    [[nodiscard]] std::string said() const;

private:
    bool make_folder(const std::string &name, std::string *error);
    bool fail(std::string message, std::string *error);
    bool wait_keeper(std::chrono::milliseconds timeout);
    void keep(int wait_status);

    pid_t keeper_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string folder_;
    std::string socket_;
    std::chrono::milliseconds stop_timeout_{std::chrono::seconds(10)};
    UniqueFd watch_; // the caller's end of the watched pipe
    UniqueFd log_;
    mutable std::string said_; // what the log held when it was closed
};

// The daemon's words on one line: its lines joined by "; ", or "nothing".
std::string one_line(std::string text);

} // namespace dispmw::sim
