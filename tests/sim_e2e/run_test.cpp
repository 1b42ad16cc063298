// SPDX-License-Identifier: MIT
// `dispsim run`: a program against a daemon of its own, as a person runs
// it, with no environment set by hand: the example program passes, the
// program's exit status comes back, nothing is left behind (no daemon, no
// directory), signals reach the program, and an existing daemon is used
// when named.  Native only: dispsim runs on the build machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_daemon.h"

extern char **environ;

namespace dispmw::test {
namespace {

namespace fs = std::filesystem;

struct Ran {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

std::string read_file(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory that is also the runs' TMPDIR: what dispsim run
// leaves behind shows there.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/dispsim-run-test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        scratch_ = name;
        tmp_ = scratch_ / "tmp";
        fs::create_directory(tmp_);
    }
    void TearDown() override { fs::remove_all(scratch_); }

    // The environment of a person's shell: no DISPSIM_*, no preload.
    std::vector<std::string> environment(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("DISPSIM_") || entry.starts_with("LD_PRELOAD=") || entry.starts_with("TMPDIR="))
                continue;
            env.emplace_back(entry);
        }
        env.push_back("TMPDIR=" + tmp_.string());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Starts argv; its pid.  Output goes to files in the scratch directory.
    pid_t start(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    {
        const std::string out = (scratch_ / "out").string(), err = (scratch_ / "err").string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            std::vector<std::string> a = argv, v = env;
            std::vector<char *> args, vars;
            for (std::string &s : a)
                args.push_back(s.data());
            for (std::string &s : v)
                vars.push_back(s.data());
            args.push_back(nullptr);
            vars.push_back(nullptr);
            execve(args[0], args.data(), vars.data());
            _exit(99);
        }
        return pid;
    }

    Ran finish(pid_t pid)
    {
        Ran r;
        int status = 0;
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (r.status < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        r.out = read_file(scratch_ / "out");
        r.err = read_file(scratch_ / "err");
        return r;
    }

    Ran dispsim(std::vector<std::string> args, const std::vector<std::string> &extra_env = {},
                const std::string &program = DISPSIM_PROGRAM)
    {
        args.insert(args.begin(), program);
        return finish(start(args, environment(extra_env)));
    }

    // Nothing left: the TMPDIR is empty, and no dispsimd runs on a socket in it.
    void expect_nothing_left()
    {
        EXPECT_TRUE(fs::is_empty(tmp_)) << "dispsim run left " << fs::directory_iterator(tmp_)->path();
        for (const fs::directory_entry &p : fs::directory_iterator("/proc")) {
            const std::string cmdline = read_file(p.path() / "cmdline");
            EXPECT_EQ(cmdline.find(tmp_.string()), std::string::npos) << "a process lives on: " << p.path();
        }
    }

    fs::path scratch_;
    fs::path tmp_;
};

TEST_F(RunTest, TheExampleProgramPassesWithNothingSetByHand)
{
    const Ran r = dispsim({"run", "--", TV_APP_PROGRAM, "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tv_app: channel 3\n"), std::string::npos) << r.out;
    // Its numbers as the trace shows the fields: hue=0x35, not 53.
    EXPECT_NE(r.out.find("tv_app: picture set and read back: hue=0x35 saturation=1.375 contrast=0x83 "
                         "brightness=0x7d\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    expect_nothing_left();
}

// The scene in one command: fault rules and a recording to answer from,
// the trace on standard error, the frame taken when the program has ended.
TEST_F(RunTest, FaultsAnAnswerFromAndASnapshotInOneCommand)
{
    std::ofstream(scratch_ / "rules") << "fail SetContrast result -5\n";
    // One recorded GetHue of display 0 that answers 0x99.
    std::ofstream(scratch_ / "rec") << R"({"format":"dispmw-recording","version":"1.0","pid":7})"
                                       "\n"
                                       R"({"n":1,"pid":7,"service":9,"request":"400000000000000000000000",)"
                                       R"("reply":"400000009900000000000000","result":0})"
                                       "\n"
                                       R"({"pid":7,"end":{"how":"exit"}})"
                                       "\n";
    const std::string png = (scratch_ / "out.png").string();
    const Ran r = dispsim({"run", "--faults", (scratch_ / "rules").string(), "--answer-from",
                           (scratch_ / "rec").string(), "--snapshot", png, "--trace", "-", "--", TV_APP_PROGRAM, "3"});
    EXPECT_EQ(r.status, 1) << r.err; // tv_app says what went wrong
    EXPECT_NE(r.err.find("tv_app: setting the contrast failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tv_app: hue reads back 0x99, set 0x35\n"), std::string::npos) << r.err;
    // The daemon's trace, on dispsim's standard error.
    EXPECT_NE(r.err.find("] DISP SetContrast disp=0x0 contrast=0x83 -> -5 [fault]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] DISP GetHue disp=0x0 -> 0 hue=0x99 [recorded #1]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("answer-from: the recording is used up: every later call is answered by the model; "
                         "'dispsim rewind' starts it again\n"),
              std::string::npos)
        << r.err;
    const std::string frame = read_file(png);
    EXPECT_EQ(frame.substr(0, 8), "\x89PNG\r\n\x1a\n");
    expect_nothing_left();
}

// What run cannot use is said before anything starts, pointing at run's help.
TEST_F(RunTest, ItsOptionErrorsPointAtItsHelp)
{
    ASSERT_EQ(mkfifo((scratch_ / "fifo").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"run", "--fault", "F", "--", "true"}, "run: no option '--fault'; did you mean '--faults'?"},
        {{"run", "--strict", "--", "true"},
         "run: --strict refuses what a recording does not hold: give --answer-from FILE too (see 'dispsim run "
         "--help')"},
        {{"run", "--trace", (scratch_ / "fifo").string(), "--", "true"},
         "run: --trace " + (scratch_ / "fifo").string() +
             ": not a regular file; '--trace -' traces to standard error (see 'dispsim run --help')"},
        {{"run", "--snapshot", "/no/dir/x.png", "--", "true"},
         "run: --snapshot /no/dir/x.png: no directory /no/dir (see 'dispsim run --help')"},
        {{"run", "--socket", (scratch_ / "s").string(), "--faults", "F", "--", "true"},
         "run: --faults sets up a daemon of run's own: drop --socket (see 'dispsim run --help')"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const Ran r = dispsim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "dispsim: " + c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
    expect_nothing_left();
}

// The program sees a socket in a private directory and the stand-in
// appended to its own preload; with --trace the daemon's trace is kept.
TEST_F(RunTest, TheProgramsEnvironmentAndTheTrace)
{
#if defined(__SANITIZE_ADDRESS__)
    // /bin/sh is no sanitized program: the sanitized stand-in cannot be loaded into it.
    GTEST_SKIP() << "system programs with a sanitized preload";
#endif
    const std::string trace = (scratch_ / "trace").string();
    const Ran r = dispsim({"run", "--trace", trace, "--", "/bin/sh", "-c",
                           "echo \"$LD_PRELOAD\"; stat -c %a \"$(dirname \"$DISPSIM_SOCKET\")\"; " TV_APP_PROGRAM},
                          {"LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("tv_app")),
              "/lib/x86_64-linux-gnu/libm.so.6:" + fs::canonical(CHUNKMEM_LIBRARY).string() + "\n700\n");
    EXPECT_NE(read_file(trace).find("DISP SetSrcWin"), std::string::npos) << read_file(trace);
    expect_nothing_left();
}

TEST_F(RunTest, TheProgramsExitStatusPassesThrough)
{
#if defined(__SANITIZE_ADDRESS__)
    // /bin/sh is no sanitized program: the sanitized stand-in cannot be loaded into it.
    GTEST_SKIP() << "system programs with a sanitized preload";
#endif
    const struct {
        const char *name;
        std::vector<std::string> program;
        int status;
        std::string err;
    } cases[] = {
        {"exit 7", {"/bin/sh", "-c", "exit 7"}, 7, ""},
        {"killed by SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
        {"killed by SIGSEGV", {"/bin/sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV, ""},
        {"no such program",
         {"/nonexistent/program"},
         127,
         "dispsim: run: /nonexistent/program: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        const Ran r = dispsim(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        expect_nothing_left();
    }
}

// SIGTERM or SIGINT sent to dispsim goes on to the program; then the
// daemon is stopped and the directory removed as ever.
TEST_F(RunTest, ASignalToDispsimReachesTheProgram)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const fs::path ready = scratch_ / "ready";
        fs::remove(ready);
        const pid_t pid =
            start({DISPSIM_PROGRAM, "run", "--", "/bin/sh", "-c",
                   "trap 'echo got it; exit 42' INT TERM; touch " + ready.string() + "; while :; do sleep 0.05; done"},
                  environment());
        for (int i = 0; i < 1000 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(ready)) << read_file(scratch_ / "err");
        ASSERT_EQ(kill(pid, signal), 0);
        const Ran r = finish(pid);
        EXPECT_EQ(r.status, 42) << r.err;
        EXPECT_EQ(r.out, "got it\n");
        expect_nothing_left();
    }
}

// Installed, dispsim finds dispsimd beside it and the stand-in in
// LIBDIR/dispmw, by the path the build computed.
TEST_F(RunTest, FindsItsPartsWhereTheyAreInstalled)
{
    const fs::path prefix = scratch_ / "prefix";
    const fs::path preload_dir = prefix / "bin" / DISPSIM_INSTALL_PRELOAD_REL;
    fs::create_directories(preload_dir);
    fs::copy_file(DISPSIM_PROGRAM, prefix / "bin/dispsim");
    fs::copy_file(DISPSIM_DAEMON_PROGRAM, prefix / "bin/dispsimd");
    fs::copy_file(CHUNKMEM_LIBRARY, preload_dir / "libdispsim-chunkmem.so");
    const Ran r = dispsim({"run", "--", "/bin/sh", "-c", "echo \"$LD_PRELOAD\"; " TV_APP_PROGRAM " 2"}, {},
                          (prefix / "bin/dispsim").string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), fs::canonical(preload_dir / "libdispsim-chunkmem.so").string());
    EXPECT_NE(r.out.find("tv_app: channel 2\n"), std::string::npos) << r.out;
    expect_nothing_left();

    // Without them: what to set.
    fs::remove(prefix / "bin/dispsimd");
    const Ran lost = dispsim({"run", "--", "/bin/true"}, {}, (prefix / "bin/dispsim").string());
    EXPECT_EQ(lost.status, 125);
    EXPECT_EQ(lost.err, "dispsim: run: no dispsimd beside dispsim (" + (prefix / "bin/dispsimd").string() +
                            "): set DISPSIM_DAEMON to it\n");
    const Ran found = dispsim({"run", "--", "/bin/true"}, {std::string("DISPSIM_DAEMON=") + DISPSIM_DAEMON_PROGRAM},
                              (prefix / "bin/dispsim").string());
    EXPECT_EQ(found.status, 0) << found.err;
    expect_nothing_left();
}

// An ARM program needs the ARM build's stand-in, which this build cannot
// guess: dispsim says how to name it.
TEST_F(RunTest, AnArmProgramNeedsItsStandInNamed)
{
    const fs::path arm = scratch_ / "arm-program";
    {
        // An ELF header of a 32-bit little-endian ARM executable.
        unsigned char header[52] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
        header[16] = 2;  // ET_EXEC
        header[18] = 40; // EM_ARM
        std::ofstream(arm, std::ios::binary).write(reinterpret_cast<const char *>(header), sizeof header);
    }
    fs::permissions(arm, fs::perms::owner_all);
    const Ran r = dispsim({"run", "--", arm.string()});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "dispsim: run: " + arm.string() +
                         " is an ARM program: name the ARM build's chunk memory stand-in with --preload PATH or "
                         "DISPSIM_CHUNKMEM (BUILD/sim/chunkmem/libdispsim-chunkmem.so)\n");
    expect_nothing_left();
}

// --socket: the daemon already running is used, and keeps what the program set.
class RunAgainstADaemon : public SimTest {};

TEST_F(RunAgainstADaemon, UsesTheDaemonNamed)
{
    char name[] = "/tmp/dispsim-run-test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string tmp = name;
    const std::string command = std::string(DISPSIM_PROGRAM) + " run --socket " + daemon_.socket() + " -- " +
                                TV_APP_PROGRAM + " 3 >/dev/null && env -u DISPSIM_SOCKET TMPDIR=" + tmp + " " +
                                DISPSIM_PROGRAM + " --socket " + daemon_.socket() + " run -- " + TV_APP_PROGRAM +
                                " 3 >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string state;
    ASSERT_EQ(daemon_.control("state", &state), sim::Status::Ok);
    EXPECT_NE(state.find("hue disp=0x0: hue=0x35\n"), std::string::npos) << state;
    EXPECT_NE(state.find("panel_tool sel=0xca1:"), std::string::npos) << state;
    EXPECT_TRUE(fs::is_empty(tmp)) << "a private directory was made";
    // The example fails as it would on the target, and says so: exit 1.
    control_ok("fault fail SetHue");
    EXPECT_EQ(std::system((std::string(DISPSIM_PROGRAM) + " run --socket " + daemon_.socket() + " -- " +
                           TV_APP_PROGRAM + " 3 >/dev/null 2>&1")
                              .c_str()),
              1 << 8);
    fs::remove_all(tmp);
    // And one not there is said so, before the program runs.
    const int status = std::system((std::string(DISPSIM_PROGRAM) + " run --socket " + tmp +
                                    "/none -- /bin/sh -c 'echo ran' 2>/dev/null | grep -q ran")
                                       .c_str());
    EXPECT_NE(status, 0) << "the program ran without a daemon";
}

} // namespace
} // namespace dispmw::test
