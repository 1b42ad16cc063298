// SPDX-License-Identifier: MIT
#include "sim_daemon.h"

#include <android/log.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

extern char **environ;

namespace dispmw::test {
namespace {

constexpr char kReadyLine[] = "dispsimd: listening on ";
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// Waits for `pid` up to `timeout`; its status, or nullopt if it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        usleep(2000);
    }
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The environment for the daemon: the test's own without what only the
// test program's loader should see (the ARM sysroot's libraries, a preload).
std::vector<std::string> daemon_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("LD_LIBRARY_PATH=") ||
            entry.starts_with("DISPSIM_SOCKET="))
            continue;
        env.emplace_back(entry);
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::mutex log_mutex;
std::vector<LogLine> log_lines;

void capture(const struct __android_logger_data *data, const char *message)
{
    std::lock_guard lock(log_mutex);
    log_lines.push_back({data->priority, data->tag != nullptr ? data->tag : "", message != nullptr ? message : ""});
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
    if (pid_ > 0)
        kill();
    // After kill() the folder stays, and so does the dead daemon's socket.
    if (folder_.empty()) {
        char folder[] = "/tmp/dispsim-e2e.XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            *error = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        folder_ = folder;
        socket_ = folder_ + "/driver";
        trace_file_ = folder_ + "/trace";
        stderr_file_ = folder_ + "/stderr";
    }

    std::vector<std::string> args = {program(), "--socket", socket_, "--trace", trace_file_};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> env = daemon_environment();
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);

    // What it says goes to a file: no thread of ours has to drain a pipe,
    // and the test forks its clients without one.
    const int out = open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = stderr_file_ + ": " + std::strerror(errno);
        return false;
    }
    const off_t said_before = lseek(out, 0, SEEK_END);
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(out);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(argv[0], argv.data(), envp.data());
        static const char failed[] = "cannot execute the daemon\n";
        (void)!write(2, failed, sizeof failed - 1);
        _exit(127);
    }
    pid_ = pid;
    close(out);

    // Its ready line, in what it says from this start on.
    const std::string ready_line = kReadyLine + socket_;
    const auto until = std::chrono::steady_clock::now() + kReadyTimeout;
    std::optional<int> ended;
    bool ready = false;
    while (!ready && !ended && std::chrono::steady_clock::now() < until) {
        const std::string said = stderr_text();
        ready = said.size() > static_cast<std::size_t>(said_before) &&
                said.find(ready_line, static_cast<std::size_t>(said_before)) != std::string::npos;
        if (!ready)
            ended = wait_for(pid_, std::chrono::milliseconds(1));
    }
    if (!ready) {
        if (ended)
            pid_ = -1;
        const std::string said = stderr_text();
        stop();
        *error = program() + " did not get ready" +
                 (ended ? " (" + describe_status(*ended) + ")" : std::string(" in time")) + "; it said:\n" + said;
        return false;
    }
    setenv("DISPSIM_SOCKET", socket_.c_str(), 1);
    return true;
}

void SimDaemon::stop()
{
    control_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_for(pid_, kStopTimeout)) {
            ::kill(pid_, SIGKILL);
            wait_for(pid_, kStopTimeout);
        }
        pid_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

void SimDaemon::kill()
{
    control_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_for(pid_, kStopTimeout);
        pid_ = -1;
    }
}

std::string SimDaemon::trace() const
{
    return read_file(trace_file_);
}

std::string SimDaemon::stderr_text() const
{
    return read_file(stderr_file_);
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

void PrintTo(const LogLine &line, std::ostream *os)
{
    std::string text = line.text;
    if (!text.empty() && text.back() == '\n')
        text = text.substr(0, text.size() - 1) + "\\n";
    *os << "{prio " << line.priority << ", \"" << line.tag << "\", \"" << text << "\"}";
}

LogLine log_error(std::string text)
{
    return {ANDROID_LOG_ERROR, "DispMiddleware", std::move(text)};
}
LogLine log_warn(std::string text)
{
    return {ANDROID_LOG_WARN, "DispMiddleware", std::move(text)};
}
LogLine log_info(std::string text)
{
    return {ANDROID_LOG_INFO, "DispMiddleware", std::move(text)};
}

void LogCapture::start()
{
    static const bool installed = [] {
        __android_log_set_logger(capture);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        return true;
    }();
    (void)installed;
    std::lock_guard lock(log_mutex);
    log_lines.clear();
}

std::vector<LogLine> LogCapture::lines()
{
    std::lock_guard lock(log_mutex);
    return log_lines;
}

std::vector<LogLine> LogCapture::problems()
{
    std::vector<LogLine> out;
    for (LogLine &l : lines())
        if (l.priority >= ANDROID_LOG_WARN)
            out.push_back(std::move(l));
    return out;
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
