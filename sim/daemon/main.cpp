// SPDX-License-Identifier: MIT
// dispsimd: the simulated display driver.  Host programs linked with the
// library reach it through the host stand-ins (libdrvipc.so.1 and the chunk
// memory preload); `dispsim` inspects and steers it.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot start (another
// daemon on the socket, a directory open to others) or cannot save its
// --state at the stop, 2 for a usage error, a bad fault file or state file
// (or one that is no regular file within its bound).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/output.h"
#include "common/own_file.h"
#include "common/usage.h"
#include "dispmw_version.h"
#include "sim/client/client.h"
#include "sim/client/unique_fd.h"
#include "sim/daemon/answer_from.h"
#include "sim/daemon/chunks.h"
#include "sim/daemon/driver.h"
#include "sim/daemon/http.h"
#include "sim/daemon/kernel_chunks.h"
#include "sim/daemon/server.h"
#include "sim/daemon/state_file.h"
#include "sim/daemon/trace.h"
#include "wire/tools.h"

namespace {

using namespace dispmw::sim;
namespace usage = dispmw::common::usage;

// Turns the command line into a running daemon and its end into an exit status. The options are
// checked first; then the trace, the chunk pool and the driver are built, and the recording, the
// fault rules and the saved state go into the driver, so a bad input ends the program before a
// socket is opened. The server then runs on the main thread until a stop signal, and only after it
// is gone is the state saved. Locals are destroyed in reverse order, which is why the trace is
// declared before the driver and the driver before the live view.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The whole message, NUL bytes and all (a fault file's words are escaped
// before they come here).
int say(int status, const std::string &message)
{
    const std::string line = "dispsimd: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return status;
}

// "67108864", "64M", "64MiB", "1G", "512k".
std::optional<uint64_t> parse_size(std::string_view text)
{
    uint64_t n = 0;
    // For an unsigned type from_chars takes no sign and no leading blank, so "-1" and " 64" are
    // refused here, as is a number past 64 bits.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc{} || r.ptr == text.data())
        return std::nullopt;
    std::string_view unit(r.ptr, static_cast<std::size_t>(text.data() + text.size() - r.ptr));
    // Stripped before the unit is compared, so "64MiB" becomes "M" and gives 64 << 20 = 67108864.
    // A lone "B" is not stripped: "64MB" is refused.
    if (unit.ends_with("iB"))
        unit.remove_suffix(2);
    unsigned shift = 0;
    if (unit == "K" || unit == "k")
        shift = 10;
    else if (unit == "M" || unit == "m")
        shift = 20;
    else if (unit == "G" || unit == "g")
        shift = 30;
    else if (!unit.empty())
        return std::nullopt;
    // Tested before the shift, which would drop high bits silently: with G the largest number
    // accepted is 17179869183, and one more would be 2^64 and wrap to 0.
    if (n > (UINT64_MAX >> shift))
        return std::nullopt;
    return n << shift;
}

// Fault files are taken only as regular files of at most this size: a
// directory, a device (/dev/zero), a FIFO nobody writes or a huge file
// gets a clear refusal, never an endless read or a hang before listening.
constexpr uint64_t kMaxFaultFile = 1u << 20;
constexpr uint64_t kMaxHardwareFile = 64u << 10;

constexpr std::string_view kOptions[] = {
    "--socket",       "--carveout-size", "--faults", "--no-faults", "--trace",    "--trace-max-size",
    "--trace-format", "--no-trace",      "--http",   "--state",     "--help",     "--version",
    "--misbehave",    "--answer-from",   "--strict", "--watch-fd",  "--hardware", "--chunk-device",
};

int usage_error(const std::string &line)
{
    return usage::fail("dispsimd", line);
}

int dispsimd_main(int argc, char **argv)
{
    CLI::App app{"dispsimd: a simulated display driver for the display middleware library.\n"
                 "Keeps what clients set, answers their queries, carries tool blocks through a shared\n"
                 "carve-out, fails on demand, and traces every message by name."};
    app.set_version_flag("-V,--version", "dispsimd " DISPSIM_VERSION " (libdispmw " DISPMW_VERSION_STRING ")",
                         "print the version and exit");
    std::string socket;
    std::string carveout = "64M";
    std::string faults_file;
    std::string trace_file;
    std::string trace_format = "text";
    std::string trace_max = "64M";
    std::string http;
    std::string state_file;
    bool no_faults = false;
    bool no_trace = false;
    app.add_option("--socket", socket,
                   "listen here (default: $DISPSIM_SOCKET, else $XDG_RUNTIME_DIR/dispsim/driver, "
                   "else /tmp/dispsim-$UID/driver)")
        ->type_name("PATH");
    app.add_option("--carveout-size", carveout, "size of the shared chunk memory: bytes, or with K, M, G (default 64M)")
        ->type_name("SIZE");
    auto *faults_option =
        app.add_option("--faults", faults_file, "fault rules to start with, one a line")->type_name("FILE");
    auto *no_faults_option = app.add_flag("--no-faults", no_faults, "refuse every fault rule (conformance runs)");
    auto *trace_option =
        app.add_option("--trace", trace_file, "append the trace to FILE instead of stderr")->type_name("FILE");
    auto *trace_max_option =
        app.add_option("--trace-max-size", trace_max,
                       "with --trace: at this size the file moves to FILE.1 and a new FILE begins; bytes, or with "
                       "K, M, G (default 64M, at least 4K)")
            ->type_name("SIZE");
    app.add_option("--trace-format", trace_format, "text (default) or json (one JSON object a line)")
        ->type_name("FORMAT");
    auto *no_trace_option = app.add_flag("--no-trace", no_trace, "write no trace (for benchmarks)");
    auto *http_option =
        app.add_option("--http", http,
                       "serve the live view (a read-only page) on PORT of 127.0.0.1, or on HOST:PORT as named; "
                       "0 picks a free port (default: off)")
            ->type_name("[HOST:]PORT");
    app.add_option("--state", state_file,
                   "load the settings and the blocks from FILE at the start (none there: start empty) and save "
                   "them to it at a clean stop")
        ->type_name("FILE");
    std::vector<std::string> misbehave;
    app.add_option("--misbehave", misbehave,
                   "a testing aid: break on purpose, MODE no-readback (setters keep nothing) or cross-thread "
                   "(a query gets another connection's answer); may be repeated")
        ->type_name("MODE");
    std::string answer_from_file;
    bool strict = false;
    app.add_option("--answer-from", answer_from_file,
                   "answer each call from this recording (made by dispmw-trace) when it holds a call of the same "
                   "service, command and keys, in recorded order; the model answers the rest")
        ->type_name("FILE");
    auto *strict_option =
        app.add_flag("--strict", strict, "with --answer-from: refuse a call the recording does not hold");
    int watch_fd = -1;
    auto *watch_option =
        app.add_option("--watch-fd", watch_fd,
                       "stop as at SIGTERM when the other end of this inherited pipe closes: the starter is gone")
            ->type_name("FD");
    std::string hardware_file;
    app.add_option("--hardware", hardware_file,
                   "what the simulated TV has: a description FILE (displays, planes, osds), or 'any' to accept "
                   "every selector (default: displays 0 1, planes 1 2, osds 0 1)")
        ->type_name("FILE|any");
    std::string chunk_device;
    auto *chunk_device_option =
        app.add_option("--chunk-device", chunk_device,
                       "also carry tool blocks in chunks of the kernel's chunk memory driver at PATH, for programs "
                       "that open it themselves (default: /dev/chunkmem when it is that driver; none: the carve-out "
                       "only)")
            ->type_name("PATH");
    app.allow_extras();
    if (const std::optional<int> ended = usage::parse(app, argc, argv, [](const CLI::ParseError &e) {
            return usage_error(usage::describe(e, "dispsimd --help"));
        }))
        return *ended;
    for (const std::string &extra : app.remaining()) {
        if (extra.starts_with("-"))
            return usage_error("no option '" + extra + "'; " +
                               usage::suggestion(extra, kOptions, "see 'dispsimd --help'"));
        return usage_error("unexpected argument '" + extra + "': dispsimd takes options only (see 'dispsimd --help')");
    }
    if (faults_option->count() > 0 && no_faults_option->count() > 0)
        return usage_error("--faults and --no-faults exclude each other: give one");
    if (trace_option->count() > 0 && no_trace_option->count() > 0)
        return usage_error("--trace and --no-trace exclude each other: give one");
    if (trace_max_option->count() > 0 && trace_option->count() == 0)
        return usage_error("--trace-max-size bounds a trace file: give --trace FILE too");
    if (trace_format != "text" && trace_format != "json")
        return usage_error("--trace-format: '" + trace_format + "' is neither text nor json");
    if (watch_option->count() > 0 && (watch_fd < 0 || ::fcntl(watch_fd, F_SETFD, FD_CLOEXEC) != 0))
        return usage_error("--watch-fd: " + std::to_string(watch_fd) + " is no open descriptor");
    if (state_file.empty() && app.get_option("--state")->count() > 0)
        return usage_error("--state needs a FILE, not an empty name");

    const std::optional<uint64_t> carveout_size = parse_size(carveout);
    if (!carveout_size)
        return say(kExitUsage, "--carveout-size: '" + carveout + "' is not a size");
    const std::optional<uint64_t> trace_max_size = parse_size(trace_max);
    if (!trace_max_size || *trace_max_size < 4096)
        return say(kExitUsage, "--trace-max-size: '" + trace_max + "' is not a size of 4K or more");
    std::optional<HttpAddress> http_address;
    std::string error;
    if (http_option->count() > 0 && !(http_address = parse_http_address(http, &error)))
        return say(kExitUsage, "--http: " + error);

    Trace trace;
    const Trace::Format format = trace_format == "json" ? Trace::Format::Json : Trace::Format::Text;
    if (!trace_file.empty()) {
        if (!trace.open(trace_file, format, &error, *trace_max_size))
            return say(kExitFailed, "--trace: " + error);
    } else if (!no_trace) {
        trace.attach(STDERR_FILENO, format);
    } else {
        trace.attach(-1, format);
    }
    // The live view shows the last lines, --no-trace or not.
    if (http_address)
        trace.keep_recent();

    std::unique_ptr<ChunkPool> pool = ChunkPool::create(*carveout_size, &error);
    if (!pool)
        return say(kExitUsage, "--carveout-size: " + error);
    Driver driver(std::move(pool), !no_faults, trace);
    std::string chunk_device_note;
    if (chunk_device != "none") {
        // Named: it must be usable.  Not named: used when it is there.
        const bool named = chunk_device_option->count() > 0;
        const std::string device = named ? chunk_device : std::string(dispmw::wire::kChunkMemDevice);
        std::unique_ptr<KernelChunks> kernel;
        if (named || access(device.c_str(), F_OK) == 0) {
            if (!(kernel = KernelChunks::open(device, &error)) && named)
                return say(kExitUsage, "--chunk-device " + error);
            // Said with "listening on": a start that stops says only why.
            chunk_device_note = kernel ? "tool chunks from " + device + " too (the kernel's chunk memory driver)"
                                       : "not using " + error;
        }
        driver.use_kernel_chunks(std::move(kernel));
    }
    if (strict_option->count() > 0 && answer_from_file.empty())
        return usage_error("--strict refuses what a recording does not hold: give --answer-from FILE too");
    std::unique_ptr<AnswerFrom> answer_from;
    if (!answer_from_file.empty()) {
        if (!(answer_from = AnswerFrom::load(answer_from_file, strict, &error)))
            return say(kExitUsage, "--answer-from " + error);
        driver.set_answer_from(answer_from.get());
    }
    if (hardware_file == "any") {
        driver.set_hardware(Hardware::any());
    } else if (!hardware_file.empty()) {
        std::string text;
        if (!read_bounded_file(hardware_file, kMaxHardwareFile, "a hardware description", &text, &error))
            return say(kExitUsage, "--hardware " + hardware_file + ": " + error);
        std::optional<Hardware> hardware = Hardware::parse(text, &error);
        if (!hardware)
            return say(kExitUsage, "--hardware " + hardware_file + ": " + error);
        driver.set_hardware(std::move(*hardware));
    }
    for (const std::string &mode : misbehave)
        if (!driver.misbehave().enable(mode))
            return usage_error("--misbehave: '" + mode + "' is neither no-readback nor cross-thread");
    if (!faults_file.empty()) {
        std::string rules;
        if (!read_bounded_file(faults_file, kMaxFaultFile, "a fault file", &rules, &error))
            return say(kExitUsage, "--faults " + faults_file + ": " + error);
        if (!driver.faults().add(rules, &error))
            return say(kExitUsage, faults_file + ": " + escape_peer_text(error, 1024));
    }
    if (!state_file.empty()) {
        // What the daemon keeps it can save: no more block bytes than a
        // state file holds.
        driver.blocks().set_max_kept_bytes(kMaxSavedBlockBytes);
        // None there yet: the first start of a state, empty.
        std::string text;
        int error_number = 0;
        if (!read_bounded_file(state_file, kMaxStateFile, "a state file", &text, &error, &error_number)) {
            if (error_number != ENOENT)
                return say(kExitUsage, "--state " + state_file + ": " + error);
        } else if (!load_state_text(text, driver.model(), driver.blocks(), &error)) {
            return say(kExitUsage, "--state " + state_file + ": " + error);
        }
        // A save that cannot happen is said now, not only at the stop.
        if (!dispmw::common::may_write_own_file(state_file, &error))
            say(0, "--state " + state_file + ": cannot be saved at the stop: " + error);
    }

    // The signals end the accept loop through a signalfd, in no thread
    // asynchronously; a client gone mid-answer is an error return, not a
    // SIGPIPE.  Dispositions first: a daemon started in the background of a
    // script inherits SIGINT ignored, and an ignored signal never reaches the fd.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    UniqueFd stop(signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!stop)
        return say(kExitFailed, std::string("signalfd: ") + std::strerror(errno));

    // The watcher has the stop signals blocked, as every thread does: its
    // SIGTERM ends the accept loop through the signalfd like any other.
    if (watch_fd >= 0)
        std::thread([watch_fd] {
            pollfd p{watch_fd, POLLIN, 0};
            char byte;
            while (poll(&p, 1, -1) < 0 || ((p.revents & POLLIN) != 0 && ::read(watch_fd, &byte, 1) > 0))
                continue;
            ::kill(::getpid(), SIGTERM);
        }).detach();

    const std::string path = socket_path(socket);
    std::optional<Listener> listener = listen_at(path, &error);
    if (!listener)
        return say(kExitFailed, error);
    // Before "listening on": whoever waits for that line finds the page's
    // address said already.
    std::optional<LiveView> view;
    if (http_address) {
        view.emplace(driver);
        if (!view->start(*http_address, &error))
            return say(kExitFailed, "--http: " + error);
        say(0, "live view on " + view->url());
    }
    {
        Server server(driver, std::move(*listener));
        if (!chunk_device_note.empty())
            say(0, chunk_device_note);
        say(0, "listening on " + server.path());
        server.run(stop.get());
    }
    if (!state_file.empty()) {
        const std::string text = state_text(driver.model(), driver.blocks());
        const std::string kept = ": the file is kept as it was";
        if (text.size() > kMaxStateFile)
            return say(kExitFailed, "--state " + state_file + ": not saved: the state is " +
                                        std::to_string(text.size()) + " bytes, more than a state file may have (" +
                                        std::to_string(kMaxStateFile) + ")" + kept);
        if (!dispmw::common::write_own_file(state_file, text, &error))
            return say(kExitFailed, "--state " + state_file + ": not saved: " + error + kept);
        say(0, "state saved to " + state_file);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Its output goes through the C++ streams alone.
    dispmw::common::own_stdout();
    return dispmw::common::finish_output("dispsimd", dispsimd_main(argc, argv));
}
