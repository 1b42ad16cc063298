// SPDX-License-Identifier: MIT
#include "sim/ctl/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/exec_args.h"
#include "sim/client/client.h"
#include "sim/client/unique_fd.h"
#include "sim/launcher/launcher.h"

#ifndef DISPSIM_INSTALL_PRELOAD_REL
#error "DISPSIM_INSTALL_PRELOAD_REL: the stand-in's directory relative to dispsim's, installed"
#endif

namespace dispmw::sim {
namespace {

// Runs a program with the chunk memory library preloaded and a simulator's socket in its
// environment, and gives back the program's exit status. run_program settles the paths first, then
// takes over the signals, then has a daemon listening (its own or the one named), and only then
// forks the program. Signals has to exist before the first fork, since both children need the old
// mask from it and the wait loop learns of their ends through it. From then on one loop serves
// both signals to pass on and ended children, until the program itself is reaped.
constexpr char kStandIn[] = "libdispsim-chunkmem.so";
constexpr uint16_t kElfMachineArm = 40;
// The messages in start() and stop() spell out 10 s, so a change of either limit has to be made
// there too.
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// Hands the status back so that a caller can report and return in one statement; stop() and reap()
// pass 0 and drop it.
int say(int status, const std::string &message)
{
    std::fprintf(stderr, "dispsim: run: %s\n", message.c_str());
    return status;
}

// An unset variable and an empty one look the same to the callers: both mean not given.
std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// stat follows links, so a link to a regular file counts; a path that cannot be looked up is
// simply no file.
bool is_file(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty when the link cannot be read, which run_program checks before it relies on a dispsimd
// found there.
std::string own_directory()
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

// The program as execvp would find it, to look at its ELF header.
std::string resolve(const std::string &program)
{
    // As with execvp, a name with a slash is a path already and PATH is not searched.
    if (program.find('/') != std::string::npos)
        return program;
    std::stringstream path(env("PATH"));
    for (std::string dir; std::getline(path, dir, ':');) {
        // An empty PATH entry stands for the current directory: ":/bin" tries "./prog", then
        // "/bin/prog".
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_file(candidate) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // Nothing found is no error here; the name goes back as given and the failure is left to
    // execvp in the child.
    return program;
}

// e_machine of a little-endian ELF file; 0 for anything else.
uint16_t elf_machine(const std::string &path)
{
    // Twenty bytes reach just to the end of e_machine, at offsets 18 and 19. A shorter file fails
    // the read and counts as no ELF file.
    unsigned char head[20] = {};
    std::ifstream in(path, std::ios::binary);
    // The magic is two literals because E is a hex digit and would be drawn into the \x7f escape.
    // Byte 5 is the data encoding, 1 for little-endian.
    if (!in.read(reinterpret_cast<char *>(head), sizeof head) ||
        std::memcmp(head,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        head[5] != 1)
        return 0;
    // Low byte first: 0x28 0x00 gives 40, the ARM value.
    return static_cast<uint16_t>(head[18] | head[19] << 8);
}

// The signals dispsim takes itself (and passes on) while a child runs.
class Signals {
public:
    Signals()
    {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
            sigaddset(&set_, s);
        // Blocked signals stay pending for the signalfd instead of taking their default action, so
        // a child that ends before anyone waits is still noticed. The mask survives fork and exec,
        // which is why each child has to call restore_in_child().
        sigprocmask(SIG_BLOCK, &set_, &old_);
        fd_.reset(signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    // A signal still pending at this point is delivered as soon as the old mask is back.
    ~Signals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;

    [[nodiscard]] bool ok() const noexcept { return static_cast<bool>(fd_); }
    // In a child before exec: the mask it had, default dispositions.
    void restore_in_child() const noexcept
    {
        // An ignored signal stays ignored across exec, so the defaults are set by hand. They come
        // before the mask, so that a signal already waiting for the child meets the default action
        // when it is let through.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    // The next signal within `timeout_ms`, if any.
    std::optional<signalfd_siginfo> next(int timeout_ms) const
    {
        // A timeout of -1 waits without limit. A timeout, an interrupted poll and a failed read
        // all come back as nothing, and the callers just go round their loops again.
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return std::nullopt;
        signalfd_siginfo info{};
        if (read(fd_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            return std::nullopt;
        return info;
    }

private:
    sigset_t set_{};
    sigset_t old_{};
    UniqueFd fd_;
};

int exit_status(int status)
{
    const int s = exit_status_of(status);
    return s < 0 ? kRunFailed : s;
}

// The daemon of run's own, through the launcher: on a socket in a private
// directory, with the scene the request names.
LaunchOptions own_daemon(const std::string &program, const RunRequest &request)
{
    LaunchOptions launch;
    launch.daemon = program;
    launch.name = "dispsim-run";
    if (request.trace.empty())
        launch.args.emplace_back("--no-trace");
    else if (request.trace != "-")
        launch.args.insert(launch.args.end(), {"--trace", request.trace});
    // Without --trace the daemon traces to its standard error: dispsim's own.
    launch.keep_stderr = request.trace == "-";
    for (const auto &[option, value] : {std::pair<const char *, const std::string &>{"--faults", request.faults},
                                        {"--answer-from", request.answer_from},
                                        {"--hardware", request.hardware}})
        if (!value.empty())
            launch.args.insert(launch.args.end(), {option, value});
    if (request.strict)
        launch.args.emplace_back("--strict");
    launch.ready_timeout = kReadyTimeout;
    launch.stop_timeout = kStopTimeout;
    return launch;
}

// What the daemon wrote, after a colon, on one line.
std::string said(const PrivateSimulator &own)
{
    const std::string text = own.said();
    return text.find_first_not_of('\n') == std::string::npos ? std::string() : ": " + one_line(text);
}

// Stops it, saying so when it did not end cleanly; nothing when it never
// started or has ended and was said.
void stop_own(PrivateSimulator &own)
{
    if (!own.running())
        return;
    const int status = own.stop();
    if (status < 0)
        say(0, "dispsimd did not stop within 10 s: killed");
    else if (status != 0)
        say(0, "dispsimd exit status " + std::to_string(status) + said(own));
}

// The frame the panel shows, asked of the daemon, as a PNG file; false,
// said, when there is none.
bool take_snapshot(const std::string &socket, const std::string &file)
{
    std::string error;
    std::optional<Connection> c = Connection::open(socket, &error);
    std::string png;
    if (!c) {
        say(0, "--snapshot " + file + ": " + error);
        return false;
    }
    if (c->control("snapshot", &png) != Status::Ok) {
        say(0, "--snapshot " + file + ": " + png);
        return false;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (out)
        out.close();
    if (!out) {
        say(0, "--snapshot " + file + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

// An ARM program runs under qemu-arm where dispsim itself is not ARM; on an
// ARM machine it runs as it is.
bool needs_emulator(const std::string &program)
{
    return elf_machine(resolve(program)) == kElfMachineArm && elf_machine("/proc/self/exe") != kElfMachineArm;
}

int run_program(const RunRequest &request)
{
    const std::string here = own_directory();
    std::string daemon = env("DISPSIM_DAEMON");
    if (daemon.empty() && request.socket.empty()) {
        daemon = here + "/dispsimd";
        if (here.empty() || !is_file(daemon))
            return say(kRunFailed, "no dispsimd beside dispsim (" + daemon + "): set DISPSIM_DAEMON to it");
    }
    if (request.socket.empty() && !is_file(daemon))
        return say(kRunFailed, "DISPSIM_DAEMON is " + daemon + ", which is no file");

    const bool arm = needs_emulator(request.argv.front());
    std::string standin = !request.preload.empty() ? request.preload : env("DISPSIM_CHUNKMEM");
    if (standin.empty() && arm)
        return say(kRunFailed, request.argv.front() +
                                   " is an ARM program: name the ARM build's chunk memory stand-in with --preload "
                                   "PATH or DISPSIM_CHUNKMEM (BUILD/sim/chunkmem/libdispsim-chunkmem.so)");
    if (standin.empty()) {
        // The build tree's layout, then the installed one.
        for (const std::string &candidate :
             {here + "/chunkmem/" + kStandIn, here + "/" DISPSIM_INSTALL_PRELOAD_REL "/" + kStandIn})
            if (is_file(candidate)) {
                standin = std::filesystem::weakly_canonical(candidate).string();
                break;
            }
        if (standin.empty())
            return say(kRunFailed, std::string("no ") + kStandIn + " beside dispsim (" + here + "/chunkmem/ or " +
                                       here + "/" DISPSIM_INSTALL_PRELOAD_REL "/): set DISPSIM_CHUNKMEM to it");
    } else if (!is_file(standin)) {
        return say(kRunFailed, "the chunk memory stand-in " + standin + " is no file");
    }

    Signals signals;
    if (!signals.ok())
        return say(kRunFailed, std::string("signalfd: ") + std::strerror(errno));
    PrivateSimulator own;
    std::string socket = request.socket;
    if (socket.empty()) {
        std::string error;
        if (!own.start(own_daemon(daemon, request), &error))
            return say(kRunFailed, error);
        // A signal that came while it started ends the run before the program.
        for (std::optional<signalfd_siginfo> s; (s = signals.next(0));)
            if (s->ssi_signo != SIGCHLD)
                return 128 + static_cast<int>(s->ssi_signo);
        socket = own.socket();
    } else {
        std::string error;
        if (!Connection::open(socket, &error))
            return say(kRunFailed, error);
    }

    std::vector<std::string> argv;
    if (arm) {
        argv = {"qemu-arm",
                "-L",
                "/usr/arm-linux-gnueabihf",
                "-E",
                "LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib",
                "-E",
                "LD_PRELOAD=" + standin,
                "-E",
                "DISPSIM_SOCKET=" + socket};
    }
    argv.insert(argv.end(), request.argv.begin(), request.argv.end());
    const pid_t child = fork();
    if (child < 0)
        return say(kRunFailed, std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        signals.restore_in_child();
        setenv("DISPSIM_SOCKET", socket.c_str(), 1);
        if (!arm) {
            const std::string before = env("LD_PRELOAD");
            setenv("LD_PRELOAD", (before.empty() ? standin : before + ":" + standin).c_str(), 1);
        }
        std::vector<char *> args = common::exec_pointers(argv);
        execvp(args[0], args.data());
        const int error = errno;
        std::fprintf(stderr, "dispsim: run: %s: %s%s\n", args[0], std::strerror(error),
                     arm ? " (an ARM program runs under qemu-arm)" : "");
        _exit(error == ENOENT ? kRunNoProgram : kRunCannotExec);
    }

    int status = 0;
    for (;;) {
        const std::optional<signalfd_siginfo> s = signals.next(-1);
        if (!s)
            continue;
        if (s->ssi_signo != SIGCHLD) {
            // A ^C from the terminal reached the program too (its process
            // group); a kill(1) of dispsim is passed on.
            if (s->ssi_code != SI_KERNEL)
                kill(child, static_cast<int>(s->ssi_signo));
            continue;
        }
        bool done = false;
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
            if (pid == child) {
                done = true;
                break;
            }
            if (own.reaped(pid, status))
                say(0, "dispsimd ended while the program ran (exit status " + std::to_string(own.status()) + ")" +
                           said(own));
        }
        if (done)
            break;
    }
    // The scene as the program left it; a snapshot that fails is said, and
    // the program's status still stands.
    const bool snapped = request.snapshot.empty() || take_snapshot(socket, request.snapshot);
    stop_own(own);
    const int program_status = exit_status(status);
    return program_status == 0 && !snapped ? kRunFailed : program_status;
}

} // namespace dispmw::sim
