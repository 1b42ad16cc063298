// SPDX-License-Identifier: MIT
#include "sim_daemon.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/eintr.h"

namespace dispmw::test {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// Waits for `pid` up to `timeout`; its status, or nullopt if it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = dispmw::common::retry_eintr([&] { return waitpid(pid, &status, WNOHANG); });
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        usleep(2000);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

std::string SimDaemon::program()
{
    if (const char *env = std::getenv("DISPSIM_HOST_DAEMON"); env != nullptr && *env != '\0')
        return env;
    return DISPSIM_DAEMON;
}

SimDaemon::~SimDaemon()
{
    stop();
}

bool SimDaemon::start(const std::vector<std::string> &options, std::string *error)
{
    control_.reset();
    sim::LaunchOptions launch;
    launch.daemon = program();
    launch.name = "dispsim-e2e";
    launch.trace = "trace";
    launch.args = options;
    launch.ready_timeout = kReadyTimeout;
    launch.stop_timeout = kStopTimeout;
    if (!sim_.start(launch, error)) {
        *error = program() + ": " + *error;
        return false;
    }
    socket_ = sim_.socket();
    trace_file_ = sim_.folder() + "/trace";
    setenv("DISPSIM_SOCKET", socket_.c_str(), 1);
    return true;
}

void SimDaemon::stop()
{
    control_.reset();
    sim_.stop();
}

void SimDaemon::kill()
{
    control_.reset();
    sim_.kill();
}

std::string SimDaemon::trace() const
{
    return read_file(trace_file_);
}

std::string SimDaemon::stderr_text() const
{
    return sim_.said();
}

sim::Status SimDaemon::control(std::string_view line, std::string *reply)
{
    std::string error;
    if (!control_ || !control_->usable())
        control_ = sim::Connection::open(socket_, &error);
    if (!control_) {
        if (reply != nullptr)
            *reply = error;
        return sim::Status::BadFrame;
    }
    return control_->control(line, reply);
}

void SimTest::SetUp()
{
    if (SimDaemon::program().empty())
        GTEST_SKIP() << "no native dispsimd for this build: configure it with "
                        "-DDISPSIM_HOST_DAEMON=<native build>/sim/daemon/dispsimd (the arm preset does)";
    std::string error;
    ASSERT_TRUE(daemon_.start(daemon_options(), &error)) << error;
    LogCapture::start();
}

void SimTest::TearDown()
{
    if (HasFailure() && daemon_.pid() > 0) {
        std::string trace = daemon_.trace();
        if (trace.size() > 4000)
            trace = "..." + trace.substr(trace.size() - 4000);
        std::printf("dispsimd said:\n%s\nits trace ends:\n%s\n", daemon_.stderr_text().c_str(), trace.c_str());
    }
    daemon_.stop();
}

void SimTest::control_ok(std::string_view line)
{
    std::string reply;
    const sim::Status status = daemon_.control(line, &reply);
    EXPECT_EQ(status, sim::Status::Ok) << "dispsim " << line << ": " << reply;
}

pid_t spawn(const std::function<int()> &child)
{
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int code = child();
        std::fflush(nullptr);
        _exit(code);
    }
    return pid;
}

int wait_child(pid_t pid, unsigned timeout_seconds)
{
    if (pid < 0)
        return -1;
    std::optional<int> status = wait_for(pid, std::chrono::seconds(timeout_seconds));
    if (!status) {
        ::kill(pid, SIGKILL);
        wait_for(pid, kStopTimeout);
        return -1;
    }
    return *status;
}

} // namespace dispmw::test
