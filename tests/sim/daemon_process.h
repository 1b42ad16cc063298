// SPDX-License-Identifier: MIT
// The dispsimd and dispsim programs run as the tests' child processes:
// started (dispsimd through the simulator's launcher), stopped by a signal.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "sim/launcher/launcher.h"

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

// dispsimd in the background, with the tests' options: the socket they
// name with --socket, else the one it finds as every client does.
class Daemon {
public:
    // Starts it and waits (at most 10 s) until it answers or ends; ready()
    // tells which.
    explicit Daemon(const std::vector<std::string> &args);
    ~Daemon() { sim_.stop(SIGKILL); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    [[nodiscard]] bool ready() const noexcept { return ready_; }
    [[nodiscard]] pid_t pid() const noexcept { return sim_.pid(); }
    // Everything it wrote on stderr so far (the trace too, without
    // --trace), and why it is not ready when it is not.
    [[nodiscard]] std::string err() const { return ready_ ? sim_.said() : sim_.said() + why_; }

    // Sends the signal and waits for the end: the exit status, 128 + signal
    // when killed, -1 when it did not end within 10 s.
    int stop(int signal) { return sim_.stop(signal); }

private:
    PrivateSimulator sim_;
    bool ready_ = false;
    std::string why_;
};

} // namespace dispmw::sim::test
