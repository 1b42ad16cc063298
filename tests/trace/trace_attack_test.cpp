// SPDX-License-Identifier: MIT
// The tracer against hostile trace targets and variables: a FIFO (with or
// without a reader), a device, a symbolic link are refused with one line
// and the program runs on unchanged and untraced, never held before main; a
// process that makes no call opens nothing; a variable cannot forge a line
// or put a terminal control on stderr.  Each run is killed after 20 s.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trace_paths.h"
#include "trace_runner.h"

namespace {

using namespace trace_test;

constexpr std::size_t kProbeCalls = 13; // trace_probe calls: one line each

class TraceAttack : public TraceTest {
protected:
    void SetUp() override
    {
        TraceTest::SetUp();
        limit_ = std::chrono::seconds(20);
        plain_ = run(kProbe, {"calls"}, {}, false);
        ASSERT_EQ(plain_.status, 0) << plain_.err;
    }
    Outcome plain_;
};

bool has_control(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\n') || b >= 0x7f;
    });
}

TEST_F(TraceAttack, TargetsThatAreNeitherRegularFilesNorTerminalsAreRefusedAndTheProgramRunsOn)
{
    const std::filesystem::path lonely = work_ / "fifo-without-reader";
    const std::filesystem::path read = work_ / "fifo-with-reader";
    ASSERT_EQ(mkfifo(lonely.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(mkfifo(read.c_str(), 0600), 0) << std::strerror(errno);
    const int reader = open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const std::filesystem::path target = work_ / "target.log", link = work_ / "link.log";
    std::ofstream(target) << "kept\n";
    std::filesystem::create_symlink(target, link);

    const struct {
        std::string path, why;
    } cases[] = {
        {lonely.string(), "not a regular file or a terminal"}, // an open() that blocked held the program before main
        {read.string(), "not a regular file or a terminal"},
        {"/dev/null", "not a regular file or a terminal"},
        {link.string(), "a symbolic link (DISPMW_TRACE_FOLLOW=1 follows one)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome traced = run(kProbe, {"calls"}, {"DISPMW_TRACE=" + c.path});
        EXPECT_FALSE(traced.timed_out);
        EXPECT_EQ(traced.status, 0);
        EXPECT_EQ(traced.out, plain_.out) << "the program's results or allocations changed";
        EXPECT_EQ(traced.err, "dispmw-trace: " + c.path + ": " + c.why + "; not tracing\n");
    }
    char buffer[64];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << "a line reached the FIFO";
    close(reader);
    EXPECT_EQ(read_file(target), "kept\n");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(TraceAttack, ASymbolicLinkIsFollowedOnlyWhenAsked)
{
    const std::filesystem::path target = work_ / "target.log", link = work_ / "link.log";
    std::ofstream(target) << "earlier\n";
    std::filesystem::create_symlink(target, link);
    const Outcome traced = run(kProbe, {"calls"}, {"DISPMW_TRACE=" + link.string(), "DISPMW_TRACE_FOLLOW=1"});
    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.err, "");
    const std::vector<std::string> lines = lines_of(read_file(target));
    ASSERT_EQ(lines.size(), 1 + kProbeCalls);
    EXPECT_EQ(lines[0], "earlier");
    // '[' as a char: GCC 12 warns falsely (-Wrestrict, bug 105329) on "[" + a temporary string.
    EXPECT_EQ(lines[1], '[' + std::to_string(traced.pid) + "] DISP SetSrcWin mask=0x3 win=(0,0,1920,1080) -> 0");

    // Anything else but 1 does not follow.
    const Outcome other = run(kProbe, {"calls"}, {"DISPMW_TRACE=" + link.string(), "DISPMW_TRACE_FOLLOW=yes"});
    EXPECT_EQ(other.status, 0);
    EXPECT_TRUE(other.err.ends_with("; not tracing\n")) << other.err;
    EXPECT_EQ(lines_of(read_file(target)).size(), 1 + kProbeCalls);
}

TEST_F(TraceAttack, ATerminalIsATraceTarget)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    // Held open here too, so the terminal is not hung up when the program ends.
    const int held = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    const Outcome traced = run(kProbe, {"calls"}, {"DISPMW_TRACE=" + slave});
    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.err, "");
    EXPECT_EQ(traced.out, plain_.out);
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    const std::vector<std::string> lines = lines_of(text);
    EXPECT_EQ(lines.size(), kProbeCalls) << text;
    close(held);
    close(master);
}

// The preload reaches every process of a command line (a shell, `timeout`);
// only one that calls the driver opens the file.
TEST_F(TraceAttack, NothingIsOpenedBeforeTheFirstCall)
{
    const std::filesystem::path file = work_ / "trace.log", fifo = work_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    Outcome idle = run(kProbe, {"idle"}, {"DISPMW_TRACE=" + file.string()});
    EXPECT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(idle.err, "");
    EXPECT_FALSE(std::filesystem::exists(file)) << "opened by a process that made no call";
    idle = run(kProbe, {"idle"}, {"DISPMW_TRACE=" + fifo.string()});
    EXPECT_EQ(idle.status, 0);
    EXPECT_EQ(idle.err, "") << "a process that made no call looked at its trace target";
}

// What the tracer says about itself carries values from the environment:
// they come out escaped, on the one line.
TEST_F(TraceAttack, VariablesCannotForgeALineOrSendATerminalControl)
{
    const std::string forged = "\n[1] DISP SetSysMode value=0x2 -> 0\x1b[2J\r";
    const std::filesystem::path file = work_ / "trace.log";
    Outcome traced = run(kProbe, {"calls"}, {"DISPMW_TRACE=" + file.string(), "DISPMW_TRACE_FORMAT=x" + forged});
    EXPECT_EQ(traced.status, 0);
    EXPECT_EQ(traced.err, "dispmw-trace: unknown DISPMW_TRACE_FORMAT \"x\\x0a[1] DISP SetSysMode value=0x2 -> "
                          "0\\x1b[2J\\x0d\" (text or json); tracing as text\n");
    EXPECT_EQ(lines_of(read_file(file)).size(), kProbeCalls);

    // A file name that cannot be opened: the lines go to stderr after the
    // one about it, and only those.
    const std::string missing = (work_ / ("no" + forged + "\xff") / "trace.log").string();
    traced = run(kProbe, {"calls"}, {"DISPMW_TRACE=" + missing});
    EXPECT_EQ(traced.status, 0);
    const std::vector<std::string> lines = lines_of(traced.err);
    ASSERT_EQ(lines.size(), 1 + kProbeCalls) << traced.err;
    EXPECT_TRUE(lines[0].starts_with("dispmw-trace: cannot open ")) << lines[0];
    EXPECT_NE(lines[0].find("\\x0a[1] DISP SetSysMode value=0x2 -> 0\\x1b[2J\\x0d\\xff"), std::string::npos)
        << lines[0];
    EXPECT_FALSE(has_control(traced.err)) << traced.err;
}

} // namespace
