// SPDX-License-Identifier: MIT
// The dispsimd and dispsim programs run as the tests' child processes:
// started, waited on for their ready line, stopped by a signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dispmw::sim::test {

// A fresh folder under /tmp for one test, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A finished program: its exit status (or 128 + signal) and what it wrote.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (at most `seconds`).
Ran run(const std::vector<std::string> &argv, int seconds = 20);

// dispsimd in the background.
class Daemon {
public:
    // Starts it and waits (at most 10 s) for "dispsimd: listening on ..."
    // or its end; ready() tells which.
    explicit Daemon(const std::vector<std::string> &args);
    ~Daemon(); // SIGKILL if still running
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    [[nodiscard]] bool ready() const noexcept { return ready_; }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Everything on its stderr so far (the ready line and the trace).
    const std::string &err();

    // Sends the signal and waits for the end: the exit status, 128 + signal
    // when killed, -1 when it did not end within 10 s.
    int stop(int signal);

private:
    void drain(int timeout_ms);
    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
    bool ready_ = false;
    int status_ = -1;
};

} // namespace dispmw::sim::test
