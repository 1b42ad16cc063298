// SPDX-License-Identifier: MIT
// The launcher of a private dispsimd: ready means answered, and by its own
// daemon; the daemon and its folder go however the caller ends; a killed
// daemon leaves its folder for the next start.
#include "sim/launcher/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "daemon_process.h"

namespace dispmw::sim {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

bool alive(pid_t pid)
{
    // A zombie that init has yet to reap counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// Whether it has gone within a few seconds (a killed process takes a moment).
bool gone(pid_t pid)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !alive(pid);
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

LaunchOptions options(std::vector<std::string> args = {"--no-trace"})
{
    LaunchOptions o;
    o.daemon = DISPSIMD_PROGRAM;
    o.name = "dispsim-launcher-test";
    o.args = std::move(args);
    return o;
}

TEST(Launcher, StartsInAPrivateFolderAndStopsLeavingNothing)
{
    PrivateSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.start(options(), &error)) << error;
    const std::string folder = sim.folder();
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(sim.socket(), folder + "/driver");
    EXPECT_EQ(sim.environment(), std::vector<std::string>{"DISPSIM_SOCKET=" + sim.socket()});
    const pid_t pid = sim.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(sim.said(), "dispsimd: listening on " + sim.socket() + "\n");

    EXPECT_EQ(sim.stop(), 0) << sim.said();
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(exists(folder));
    EXPECT_EQ(sim.said(), "dispsimd: listening on " + folder + "/driver\n") << "what it said outlives the folder";
    EXPECT_EQ(sim.stop(), 0) << "twice: nothing more";
}

// A daemon that says it listens but never answers is no start, and it does
// not outlive the failed start.
TEST(Launcher, ASaidLineIsNoAnswer)
{
    TempDir tmp;
    const std::string fake = tmp / "dispsimd";
    std::ofstream(fake) << "#!/bin/sh\necho \"dispsimd: listening on $2\" >&2\necho $$ > " << (tmp / "pid")
                        << "\nexec sleep 60\n";
    ASSERT_EQ(chmod(fake.c_str(), 0700), 0);
    LaunchOptions o = options();
    o.daemon = fake;
    o.ready_timeout = 300ms;
    o.stop_timeout = 300ms;
    PrivateSimulator sim;
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(sim.start(o, &error));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(error.rfind("dispsimd did not answer within 300 ms (it said dispsimd: listening on ", 0), 0u) << error;
    pid_t pid = 0;
    std::ifstream(tmp / "pid") >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid)) << "the silent daemon outlived its failed start";
    EXPECT_EQ(sim.folder(), "");
}

// A socket another daemon holds: the new one ends, and the old one's
// answer is not taken for its own.
TEST(Launcher, AnAnswerFromAnotherDaemonIsNoStart)
{
    PrivateSimulator first;
    std::string error;
    ASSERT_TRUE(first.start(options(), &error)) << error;
    LaunchOptions o = options();
    o.socket = first.socket();
    PrivateSimulator second;
    EXPECT_FALSE(second.start(o, &error));
    EXPECT_EQ(error, "dispsimd did not start: dispsimd: another dispsimd (pid " + std::to_string(first.pid()) +
                         ") is listening on " + first.socket() + " (exit status 1)");
    EXPECT_EQ(second.status(), 1);
    EXPECT_EQ(first.stop(), 0);
}

// A caller killed outright: the watched pipe ends the daemon, and the keeper
// removes the folder.
TEST(Launcher, TheDaemonAndItsFolderGoWithAKilledCaller)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::fflush(nullptr);
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        close(report[0]);
        PrivateSimulator sim;
        std::string error;
        if (!sim.start(options(), &error))
            _exit(1);
        const std::string line = std::to_string(sim.pid()) + " " + sim.folder() + "\n";
        (void)!write(report[1], line.data(), line.size());
        pause();
        _exit(0);
    }
    close(report[1]);
    char buffer[512] = {};
    const ssize_t n = read(report[0], buffer, sizeof buffer - 1);
    close(report[0]);
    ASSERT_GT(n, 0) << "the caller did not start its daemon";
    pid_t pid = 0;
    char folder[400] = {};
    ASSERT_EQ(std::sscanf(buffer, "%d %399s", &pid, folder), 2);
    ASSERT_TRUE(alive(pid));
    ASSERT_TRUE(exists(folder));

    ASSERT_EQ(kill(caller, SIGKILL), 0);
    ASSERT_EQ(waitpid(caller, nullptr, 0), caller);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((alive(pid) || exists(folder)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(pid)) << "the daemon outlived its caller";
    EXPECT_FALSE(exists(folder)) << "the folder outlived its caller";
}

// kill() is a daemon that died: its folder and socket stay, and the next
// start takes them.
TEST(Launcher, AKilledDaemonLeavesItsFolderForTheNextStart)
{
    PrivateSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.start(options(), &error)) << error;
    const std::string folder = sim.folder(), socket = sim.socket();
    const pid_t first = sim.pid();
    std::ofstream(folder + "/mine") << "kept";
    sim.kill();
    EXPECT_TRUE(gone(first));
    EXPECT_EQ(sim.status(), 128 + SIGKILL);
    EXPECT_TRUE(exists(socket)) << "a killed daemon leaves its socket";
    EXPECT_TRUE(exists(folder + "/mine"));

    ASSERT_TRUE(sim.start(options(), &error)) << error;
    EXPECT_EQ(sim.folder(), folder);
    EXPECT_EQ(sim.socket(), socket);
    EXPECT_NE(sim.pid(), first);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(exists(folder));
}

} // namespace
} // namespace dispmw::sim
