// SPDX-License-Identifier: MIT
// write_all against a write(2) that takes a few bytes at a time and is
// interrupted once: the whole line must arrive, and a write that takes
// nothing must say so and why.  This program's own write() stands in for the C
// library's (an executable's definition comes first), for one descriptor.
#include "common/write_all.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

namespace {

std::atomic<int> g_slow_fd{-1};
std::atomic<int> g_calls{0};
std::atomic<bool> g_interrupt_first{false};
std::atomic<bool> g_take_nothing{false};
std::atomic<bool> g_take_zero{false}; // a write that answers 0 bytes
constexpr std::size_t kMostPerWrite = 7;

} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t length)
{
    if (fd != g_slow_fd.load())
        return ::syscall(SYS_write, fd, data, length);
    ++g_calls;
    if (g_interrupt_first.exchange(false)) {
        errno = EINTR;
        return -1;
    }
    if (g_take_zero.load())
        return 0;
    if (g_take_nothing.load()) {
        errno = ENOSPC;
        return -1;
    }
    return ::syscall(SYS_write, fd, data, length < kMostPerWrite ? length : kMostPerWrite);
}

namespace {

std::string drain(int fd)
{
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

class WriteAll : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::pipe(pipe_), 0);
        g_slow_fd = pipe_[1];
        g_calls = 0;
    }
    void TearDown() override
    {
        g_slow_fd = -1;
        g_take_nothing = false;
        g_take_zero = false;
        g_interrupt_first = false;
        ::close(pipe_[0]);
        if (pipe_[1] >= 0)
            ::close(pipe_[1]);
    }
    std::string written()
    {
        ::close(pipe_[1]);
        pipe_[1] = -1;
        return drain(pipe_[0]);
    }

    int pipe_[2] = {-1, -1};
};

TEST_F(WriteAll, GoesOnAfterAPartialWriteAndASignalUntilAllIsWritten)
{
    const std::string line = R"({"n":1,"pid":42,"service":9,"request":"190000000000000033000000","result":0})"
                             "\n";
    g_interrupt_first = true;
    EXPECT_TRUE(dispmw::common::write_all(g_slow_fd, line.data(), line.size()));
    EXPECT_EQ(written(), line);
    EXPECT_EQ(g_calls.load(), 1 + static_cast<int>((line.size() + kMostPerWrite - 1) / kMostPerWrite));
}

// The reason stays in errno (a file of ours and standard output name it):
// the write's own, or EIO for a write that took nothing.
TEST_F(WriteAll, SaysSoWhenNothingCanBeWrittenAndWhy)
{
    for (const auto &[zero, reason] : {std::pair{false, ENOSPC}, std::pair{true, EIO}}) {
        SCOPED_TRACE(zero ? "0 bytes taken" : "ENOSPC");
        g_calls = 0;
        g_take_nothing = !zero;
        g_take_zero = zero;
        errno = 0;
        EXPECT_FALSE(dispmw::common::write_all(g_slow_fd, "line\n", 5));
        EXPECT_EQ(errno, reason);
        EXPECT_EQ(g_calls.load(), 1) << "no retry of a write that failed";
    }
    EXPECT_EQ(written(), "");
}

} // namespace
