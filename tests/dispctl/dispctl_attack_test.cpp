// SPDX-License-Identifier: MIT
// Hostile batch files, in-process against the fake transport: files without
// an end, FIFOs without a writer, files and lines beyond their bounds are
// refused at once with one line and exit 2, before any line runs; standard
// input is bounded as it is read; a large batch of good lines costs each
// line the same, however many came before.
#include "dispctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "harness.h"

namespace dispmw::test {
namespace {

// Run under valgrind (whose preload says so).
bool under_valgrind()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

struct Ran {
    int rc;
    std::string out;
    std::string err;
};

Ran dispctl_with(const std::vector<std::string> &args, std::istream &in)
{
    std::ostringstream out, err;
    const int rc = dispctl::run(args, {in, out, err});
    return {rc, out.str(), err.str()};
}

Ran dispctl(const std::vector<std::string> &args, const std::string &input = "")
{
    std::istringstream in(input);
    return dispctl_with(args, in);
}

// Standard input without an end: the same bytes for ever.
class Endless : public std::streambuf {
public:
    explicit Endless(std::string pattern) : pattern_(std::move(pattern))
    {
        while (buffer_.size() < 4096)
            buffer_ += pattern_;
    }

protected:
    int_type underflow() override
    {
        setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    std::string pattern_;
    std::string buffer_;
};

class DispctlAttack : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        std::string pattern = ::testing::TempDir() + "dispctl_attack_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string &p : made_)
            std::remove(p.c_str());
        ::rmdir(dir_.c_str());
        ChannelTest::TearDown();
    }
    std::string path(const std::string &name)
    {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }
    std::string file(const std::string &name, const std::string &text)
    {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

// Each refused at once: one line "dispctl: -f PATH: why", exit 2, nothing
// called, not a line of it run.
TEST_F(DispctlAttack, BatchFilesThatAreNotBoundedRegularFilesAreRefusedBeforeAnyLineRuns)
{
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string huge = path("huge");
    {
        // Sparse: 16 MiB and one byte, of which the first line is good.
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "set-sys-mode 1\n", 15), 15);
        ASSERT_EQ(::ftruncate(fd, (16 << 20) + 1), 0);
        ::close(fd);
    }
    std::string long_line = "set-sys-mode 1\nset-sys-mode 2 #";
    long_line.append(64 << 10, 'x');
    long_line += "\nset-sys-mode 3\n";
    std::string just_fits = "set-sys-mode 1 #";
    just_fits.append((64 << 10) - just_fits.size(), 'x');
    const std::string fits = file("fits", just_fits + "\n");

    const struct {
        std::string path, why;
    } cases[] = {
        {"/dev/zero", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {fifo, "not a regular file"}, // no writer: opening it must not wait for one
        {dir_, "not a regular file"},
        {huge, "larger than 16 MiB (16777217 bytes)"},
        {file("long", long_line), "line 2 is longer than 64 KiB"},
        {path("missing"), "cannot read it: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        transport().reset();
        const auto start = std::chrono::steady_clock::now();
        const Ran ran = dispctl({"-f", c.path});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(ran.rc, 2);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "dispctl: -f " + c.path + ": " + c.why + "\n");
        EXPECT_TRUE(calls().empty()) << "a line ran";
    }
    // A line of exactly 64 KiB is still one.
    transport().reset();
    EXPECT_EQ(dispctl({"-f", fits}).rc, 0);
    EXPECT_EQ(calls().size(), 1u);
}

// A refusal quotes at most 100 bytes of what it was given: a word of 60 KiB
// (a batch line may have one) is named, not echoed.
TEST_F(DispctlAttack, ARefusalQuotesAtMostAHundredBytesOfAWord)
{
    const std::string word(60 << 10, 'x');
    const std::vector<std::vector<std::string>> lines = {
        {word}, {"set-sys-mode", "1", word}, {"set-sys-mode", "--" + word}, {"set-sys-mode", word}};
    for (const std::vector<std::string> &args : lines) {
        const Ran ran = dispctl(args);
        EXPECT_EQ(ran.rc, 2);
        EXPECT_LT(ran.err.size(), 300u) << ran.err.substr(0, 300);
        EXPECT_NE(ran.err.find(std::string(90, 'x') + "..."), std::string::npos) << ran.err.substr(0, 300);
    }
    EXPECT_TRUE(calls().empty());
}

// Standard input has no size to check first: it is bounded as it is read,
// and the lines before the bound have run.
TEST_F(DispctlAttack, StandardInputIsBoundedAsItIsRead)
{
    Endless zeros(std::string(1, '\0'));
    std::istream endless_zeros(&zeros);
    Ran ran = dispctl_with({"-f", "-"}, endless_zeros);
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: -f -: line 1 is longer than 64 KiB\n");

    // Comment lines for ever: 16 MiB of them, then the end.
    Endless comments("# " + std::string(61, 'c') + "\n");
    std::istream endless_comments(&comments);
    ran = dispctl_with({"-f", "-"}, endless_comments);
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: -f -: larger than 16 MiB\n");
    EXPECT_TRUE(calls().empty());

    std::string input = "set-sys-mode 1\nset-sys-mode 2 #";
    input.append(64 << 10, 'x');
    ran = dispctl({"-f", "-"}, input + "\nset-sys-mode 3\n");
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: -f -: line 2 is longer than 64 KiB\n");
    EXPECT_TRUE(calls().empty()) << "a batch is read whole before its first line runs";
}

// --in is bounded the same way: an input without an end is refused.
TEST_F(DispctlAttack, ABlockWithoutAnEndIsRefused)
{
    const Ran ran = dispctl({"panel-tool-write", "--chunk-size", "64", "--in", "/dev/zero"});
    EXPECT_EQ(ran.rc, 2);
    EXPECT_EQ(ran.err, "dispctl: panel-tool-write: /dev/zero holds more than 16 MiB\n");
    EXPECT_TRUE(calls().empty());
}

// Each line costs the same however long the batch: the parser is made once,
// not once per line (which cost about 2 ms a line natively: 10 MB of lines
// took half an hour).
TEST_F(DispctlAttack, ALargeBatchRunsInTimeLinearInItsSize)
{
    // Under memcheck a line's time says nothing (7.8 ms seen with two of
    // them on two cores): there it is not run.
    if (under_valgrind())
        GTEST_SKIP() << "timed under memcheck";
    const auto run_lines = [&](std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += i % 2 == 0 ? "get-sys-mode\n" : "set-src-win 0x3 0,0,1920,1080\n";
        const std::string batch = file("batch" + std::to_string(n), text);
        transport().reset();
        const auto start = std::chrono::steady_clock::now();
        const Ran ran = dispctl({"-f", batch});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ran.rc, 0) << ran.err;
        EXPECT_EQ(calls().size(), n);
        return took.count();
    };
    // What a parser made per line costs each line: a whole command line (the
    // parser made, one call), measured here, the best of five, so that it
    // is judged against the same machine and load as the batch.
    double one = 1e9;
    for (int i = 0; i < 5; ++i) {
        transport().reset();
        const auto start = std::chrono::steady_clock::now();
        const Ran ran = dispctl({"get-sys-mode"});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ran.rc, 0) << ran.err;
        one = std::min(one, took.count());
    }
    const std::size_t lines = 20000;
    const double seconds = run_lines(lines);
    const double per_line = seconds / static_cast<double>(lines);
    std::printf("%zu lines in %.3f s: %.1f us a line; one command line %.1f us\n", lines, seconds, per_line * 1e6,
                one * 1e6);
    // A line costs some 100 times less than a command line natively and
    // under the emulator or a sanitizer; a parser made per line costs as
    // much.  The room is for a loaded machine's moments.
    EXPECT_LT(per_line, one / 4);
}

} // namespace
} // namespace dispmw::test
