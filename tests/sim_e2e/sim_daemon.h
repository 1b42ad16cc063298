// SPDX-License-Identifier: MIT
// A dispsimd of the test's own, through the simulator's launcher: on a
// socket in a private temporary folder, stopped whatever happens (by the
// fixture's TearDown, by the destructor, and when the test process ends,
// through the pipe it watches).
//
// The daemon is the native one even in the ARM build (DISPSIM_DAEMON, given
// by the build, or $DISPSIM_HOST_DAEMON); where there is none, the tests
// skip and say why.  What it says goes to a file in its folder.
// The test process points the stand-ins at the daemon through
// $DISPSIM_SOCKET, which the fixture sets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "sim/client/client.h"
#include "sim/launcher/launcher.h"

namespace dispmw::test {

class SimDaemon {
public:
    // The daemon program this build runs; empty when it has none.
    static std::string program();

    SimDaemon() = default;
    SimDaemon(const SimDaemon &) = delete;
    SimDaemon &operator=(const SimDaemon &) = delete;
    ~SimDaemon();

    // Starts it with `options` besides its socket and trace file, and waits
    // until it answers.  False, with the reason in *error, when it does not
    // get that far.  After kill() it starts again on the same socket.
    bool start(const std::vector<std::string> &options, std::string *error);
    // SIGTERM, then SIGKILL if it lingers; removes the folder.  Idempotent.
    void stop();
    // SIGKILL at once (a daemon that died); its folder goes with it.
    void kill();

    [[nodiscard]] pid_t pid() const noexcept { return sim_.pid(); }
    [[nodiscard]] const std::string &socket() const noexcept { return socket_; }
    [[nodiscard]] const std::string &folder() const noexcept { return sim_.folder(); }
    // The decoded trace so far, and what the daemon wrote on stderr.
    [[nodiscard]] std::string trace() const;
    [[nodiscard]] std::string stderr_text() const;

    // One dispsim command over a connection of the test's own.
    sim::Status control(std::string_view line, std::string *reply = nullptr);

private:
    sim::PrivateSimulator sim_;
    std::string socket_;
    std::string trace_file_;
    std::optional<sim::Connection> control_;
};

// Names parameterised cases after their `name` member.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return info.param.name;
    }
};

// A fixture with a daemon of its own for each test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Options the daemon starts with (beyond socket and trace).
    virtual std::vector<std::string> daemon_options() const { return {}; }

    // Expects the control command to be accepted.
    void control_ok(std::string_view line);

    SimDaemon daemon_;
};

// Runs `child` in a forked process, which ends with _exit(child()) and dies
// with the test (PR_SET_PDEATHSIG); its pid, or -1.
pid_t spawn(const std::function<int()> &child);
// Its exit status (as waitpid's), or -1 when it did not end in time (it is
// killed then).
int wait_child(pid_t pid, unsigned timeout_seconds = 300);
inline int run_in_child(const std::function<int()> &child, unsigned timeout_seconds = 300)
{
    return wait_child(spawn(child), timeout_seconds);
}

} // namespace dispmw::test
