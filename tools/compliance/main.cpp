// SPDX-License-Identifier: MIT
// dispmw-compliance: checks that a display driver honours what the display
// middleware library relies on, through the library's own exports, and
// leaves the driver as it found it.
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <android/log.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "common/nearest.h"
#include "common/next_transport.h"
#include "common/output.h"
#include "common/usage.h"
#include "dispmw.h"
#include "dispmw_version.h"
#include "sim/client/client.h"
#include "suite.h"
#include "transport.h"
#include "wire/tools.h"

namespace {

using dispmw::compliance::Check;
using dispmw::compliance::Options;
using dispmw::compliance::Test;
using dispmw::compliance::Verdict;

constexpr int kExitNoVerdict = 2; // the preflight failed, or the driver stopped answering
constexpr const char *kSeeHelp = " (see 'dispmw-compliance --help')";

std::atomic<bool> g_stop{false};

// The first signal stops the run at the next test's end, after it has put
// back what it changed; a second one ends the program at once.
// The library's own lines (a failure the checks provoke on purpose writes
// one) only with -v.
bool g_show_log = false;
extern "C" void log_line(const struct __android_logger_data *data, const char *message)
{
    static constexpr char kLetters[] = "??VDIWEF";
    const unsigned priority = static_cast<unsigned>(data->priority);
    std::string_view text(message);
    while (text.ends_with('\n'))
        text.remove_suffix(1);
    // Kept, so that a failure the library had before reaching the driver
    // can quote it.
    if (priority >= ANDROID_LOG_WARN)
        dispmw::compliance::note_log_line(text);
    if (!g_show_log)
        return;
    std::fprintf(stderr, "    log: %c %.*s\n", priority < 8 ? kLetters[priority] : '?', static_cast<int>(text.size()),
                 text.data());
}

extern "C" void on_signal(int signal)
{
    // exchange returns the value from before: false on the first signal, which only sets the flag,
    // and true on the second. A second SIGINT (2) then exits with 130. _exit may be called from a
    // handler, but it runs no destructors, so values still changed at that moment stay changed.
    if (g_stop.exchange(true))
        _exit(128 + signal);
}

int usage_error(const std::string &line)
{
    return dispmw::common::usage::fail("dispmw-compliance", line);
}

// The option names of the command line, for "did you mean".
std::vector<std::string> option_names(const CLI::App &app)
{
    std::vector<std::string> names;
    for (const CLI::Option *o : app.get_options()) {
        for (const std::string &n : o->get_lnames())
            names.push_back("--" + n);
        for (const std::string &n : o->get_snames())
            names.push_back("-" + n);
    }
    return names;
}

std::string did_you_mean(std::string_view word, const std::vector<std::string> &names, std::string_view otherwise)
{
    const std::string_view near = dispmw::common::nearest(word, names, 2);
    return near.empty() ? std::string(otherwise) : "did you mean '" + std::string(near) + "'?";
}

// A parse error of CLI11 in our own words, without the tool's name.
std::string parse_error_text(const CLI::ParseError &e, const CLI::App &app)
{
    const std::string what = e.what();
    const std::size_t colon = what.find(':');
    const std::string option = colon == std::string::npos ? std::string() : what.substr(0, colon);
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr) {
        std::string word = colon == std::string::npos ? what : what.substr(colon + 1);
        word.erase(0, word.find_first_not_of(' '));
        word = word.substr(0, word.find(' '));
        if (word.starts_with('-'))
            return "no option '" + word + "'; " +
                   did_you_mean(word, option_names(app), "see 'dispmw-compliance --help'");
        return "unexpected '" + word + "': the options take no words of their own" + std::string(kSeeHelp);
    }
    if (dynamic_cast<const CLI::ConversionError *>(&e) != nullptr) {
        // "Could not convert: --latency-calls = abc"
        const std::size_t equals = what.find(" = ");
        if (colon != std::string::npos && equals != std::string::npos && equals > colon)
            return what.substr(colon + 2, equals - colon - 2) + ": '" + what.substr(equals + 3) + "' is not a number" +
                   kSeeHelp;
        return "a value it cannot take" + std::string(kSeeHelp);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr)
        return (option.empty() ? std::string("an option") : option) + " needs a value" + kSeeHelp;
    if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr)
        return "a value it cannot take: " + what + kSeeHelp;
    return "cannot read the command line" + std::string(kSeeHelp);
}

// The catalogue's name of a command given by it or by an export that sends
// it; "" when none.
std::string command_named(std::string_view word)
{
    for (const dispmw::catalogue::Command &c : dispmw::catalogue::commands()) {
        if (c.name == word)
            return std::string(c.name);
        if (std::find(c.exports.begin(), c.exports.end(), word) != c.exports.end())
            return std::string(c.name);
    }
    return "";
}

// An unknown command's line: "unknown command 'GetSrcWn'; did you mean 'GetSrcWin'?"
std::string unknown_command(std::string_view word)
{
    std::vector<std::string_view> names;
    for (const dispmw::catalogue::Command &c : dispmw::catalogue::commands())
        names.push_back(c.name);
    const std::string_view near = dispmw::common::nearest(word, names, 3);
    return "unknown command '" + std::string(word) + "'" +
           (near.empty() ? std::string("; the names are the catalogue's (dispctl --list)")
                         : "; did you mean '" + std::string(near) + "'?");
}

std::string trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return "";
    const std::size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// A profile: one declared command a line, an optional reason after it, '#'
// to the end of a line a comment.  The error line, or "".
std::string read_profile(const std::string &path, Options &options)
{
    std::ifstream in(path);
    if (!in)
        return "--profile: cannot read '" + path + "': " + std::strerror(errno);
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        if (number > 1000 || line.size() > 1000)
            return "--profile: '" + path + "' is no profile: more than 1000 lines or a line of over 1000 bytes";
        const std::string text = trimmed(std::string_view(line).substr(0, line.find('#')));
        if (text.empty())
            continue;
        const std::size_t space = text.find_first_of(" \t");
        const std::string word = text.substr(0, space);
        const std::string command = command_named(word);
        if (command.empty())
            return "--profile: " + path + ": line " + std::to_string(number) + ": " + unknown_command(word);
        options.unsupported[command] = space == std::string::npos ? std::string() : trimmed(text.substr(space));
    }
    return "";
}

// Reads a whole string as a 32-bit number, decimal or with a 0x prefix: "16" and "0x10" both give
// 16. There is no octal form, so "010" is 10.
std::optional<uint32_t> parse_number(const std::string &text)
{
    uint32_t value = 0;
    // A bare "0x" is too short to count as hex. It is read as decimal, stops at the x and is
    // refused by the check that the end was reached.
    const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *first = text.data() + (is_hex ? 2 : 0);
    const char *last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, is_hex ? 16 : 10);
    // from_chars skips no spaces and takes no sign here, and it stops at the first character it
    // cannot use. Text left over is therefore refused, as are an empty string and a value above
    // 0xffffffff.
    if (error != std::errc{} || end != last || first == last)
        return std::nullopt;
    return value;
}

bool selected(const Test &test, const std::vector<std::string> &patterns)
{
    // Without --run every test is chosen. Those that need a scratch selector are still held back
    // later, by left_out.
    if (patterns.empty())
        return true;
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string &p) {
        // The flags are 0, so a star also matches dots: "setting.*" takes every name that begins
        // with "setting.". A family is compared as plain text and not as a glob.
        return p == test.name || p == test.family || ::fnmatch(p.c_str(), test.name.c_str(), 0) == 0;
    });
}

// Why a test is left out of this run, or "" when it runs.
std::string left_out(const Test &test, const Options &options)
{
    if (options.no_tools && (test.family == "chunk" || test.family == "tool"))
        return "--no-tools";
    if (!test.tool_writes)
        return "";
    const bool panel = test.name.starts_with("tool.panel");
    if (!options.allow_tool_writes)
        return "it writes a tool block: give --allow-tool-writes and " +
               std::string(panel ? "--panel-scratch SEL" : "--pq-scratch SEL");
    if (panel ? !options.panel_scratch : !options.pq_scratch)
        return std::string("it writes a tool block: give ") + (panel ? "--panel-scratch SEL" : "--pq-scratch SEL");
    return "";
}

std::string_view verdict_text(Verdict v)
{
    // There is no default label, so a compiler that checks enum switches can point out a verdict
    // added later. The return after the switch covers a value outside the enum.
    switch (v) {
    case Verdict::Ok:
        return "OK";
    case Verdict::NotSupported:
        return "OK (Not Supported)";
    case Verdict::Fail:
        return "FAIL";
    }
    return "FAIL";
}

// Where the library's IPC_FunctionCall goes: the file of the definition
// behind the tool's own.
std::string transport_file()
{
    Dl_info info{};
    const auto next = dispmw::common::next_transport();
    if (next == nullptr || ::dladdr(reinterpret_cast<void *>(next), &info) == 0 || info.dli_fname == nullptr)
        return "none found";
    return info.dli_fname;
}

bool host_stand_in(const std::string &file)
{
    const std::size_t slash = file.rfind('/');
    return file.compare(slash == std::string::npos ? 0 : slash + 1, 9, "libdrvipc") == 0;
}

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string library_file()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&MID_DISP_GetHue), &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

// Runs `work` on a thread of its own and waits for it, watching its calls:
// one that goes unanswered for `timeout` seconds is returned and the thread
// is left where it hangs (the caller ends the program: a call blocked in the
// transport cannot be taken back).
std::optional<std::string> watched(const std::function<void()> &work, double timeout)
{
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    // The signals go to this thread, which waits, not to a call in the
    // transport: the test's threads start with them blocked.
    sigset_t signals, before;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, &before);
    std::thread worker([&] {
        work();
        const std::lock_guard<std::mutex> hold(lock);
        done = true;
        done_cv.notify_one();
    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::unique_lock<std::mutex> hold(lock);
    while (!done) {
        done_cv.wait_for(hold, std::chrono::milliseconds(50));
        if (done)
            break;
        if (std::optional<std::string> stuck = dispmw::compliance::stuck_call(timeout)) {
            worker.detach();
            return stuck;
        }
    }
    hold.unlock();
    worker.join();
    return std::nullopt;
}

std::string seconds_text(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// Before any test: a driver answers, and the chunk device opens.  The
// failure's one line, or "".
std::string preflight(const Options &options, const std::string &transport, const std::string &socket)
{
    namespace c = dispmw::compliance;
    uint32_t hue = 0;
    c::forget_exchange();
    const int r = [&] {
        const c::Waiting waiting("MID_DISP_GetHue");
        return MID_DISP_GetHue(&hue, 0);
    }();
    const c::Exchange &e = c::last_exchange();
    if (r != 0 && !e.made)
        return "no driver: " + c::blame("MID_DISP_GetHue");
    if (r != 0 && !c::no_answer_reason(e.result).empty()) {
        if (host_stand_in(transport))
            return "no driver answers at " + socket + ": " + c::describe(e) +
                   ": start dispsimd there, or give --socket PATH of one that runs";
        return "no driver answers: " + c::describe(e) + ": is the display driver loaded?";
    }
    c::clear_driver_gone();
    if (options.no_tools)
        return "";
    const int fd = ::open(dispmw::wire::kChunkMemDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot open the chunk device ") + dispmw::wire::kChunkMemDevice + ": " +
               std::strerror(errno) +
               ": against the simulator preload its stand-in (LD_PRELOAD=libdispsim-chunkmem.so), on a TV run as a "
               "user who may open " +
               dispmw::wire::kChunkMemDevice + "; or give --no-tools to leave out the chunk and tool tests";
    ::close(fd);
    return "";
}

int compliance_main(int argc, char **argv)
{
    namespace c = dispmw::compliance;
    CLI::App app{"dispmw-compliance: check a display driver against what the display middleware library relies "
                 "on.\nEvery value a test changes is read first and put back, also on failure and on SIGINT or "
                 "SIGTERM."};
    app.set_version_flag("-V,--version",
                         "dispmw-compliance " DISPMW_VERSION_STRING " (libdispmw " DISPMW_VERSION_STRING ")",
                         "print the version and exit");
    Options options;
    bool list = false, dry_list = false, json = false;
    std::vector<std::string> patterns, declared;
    std::string panel_scratch, pq_scratch, large_chunk, socket, profile;
    double max_latency = 0;
    app.add_flag("--list", list, "list the tests, one a line with what each checks");
    app.add_flag("--dry-list", dry_list, "print what a run of the chosen tests would change, and change nothing");
    app.add_option("--run", patterns, "run only the tests named, a family, or a glob (setting.*); may be repeated")
        ->type_name("NAME|GLOB");
    app.add_flag("-v,--verbose", options.verbose, "print every test's notes (info: lines, the latency figures)");
    app.add_flag("--json", json, "print the results as one JSON document");
    app.add_option("--socket", socket, "the simulator's socket (sets DISPSIM_SOCKET; no effect on a TV)")
        ->type_name("PATH");
    app.add_option("--not-supported", declared,
                   "commands the platform has not got (catalogue names, comma-separated; may be repeated): their "
                   "refusal is Not Supported, not a failure")
        ->type_name("CMD[,CMD...]");
    app.add_option("--profile", profile, "the platform's profile: one command it has not got a line, with a reason")
        ->type_name("FILE");
    app.add_flag("--no-tools", options.no_tools, "leave out the chunk and tool tests (no chunk device needed)");
    auto *timeout_option = app.add_option("--timeout", options.timeout_s,
                                          "seconds a call may go unanswered before the run ends (default 5)")
                               ->type_name("SECONDS");
    auto *max_latency_option = app.add_option("--max-latency-ms", max_latency,
                                              "fail a latency test whose 99th percentile is over MS milliseconds")
                                   ->type_name("MS");
    app.add_option("--latency-calls", options.latency_calls, "calls per latency test (default 1000)")->type_name("N");
    app.add_option("--thread-calls", options.thread_calls,
                   "set-and-read rounds of each thread in the threads tests (default 200)")
        ->type_name("N");
    app.add_flag("--allow-tool-writes", options.allow_tool_writes,
                 "run the tool tests, which write blocks to the scratch selectors named (and put them back)");
    app.add_option("--panel-scratch", panel_scratch, "the panel tool selector that the tool tests may write")
        ->type_name("SEL");
    app.add_option("--pq-scratch", pq_scratch, "the PQ tool selector that the tool tests may write")->type_name("SEL");
    app.add_option("--large-chunk", large_chunk, "the large chunk size chunk.alloc asks for (default 4194304)")
        ->type_name("BYTES");
    if (const std::optional<int> ended = dispmw::common::usage::parse(
            app, argc, argv, [&](const CLI::ParseError &e) { return usage_error(parse_error_text(e, app)); }))
        return *ended;
    if (options.latency_calls == 0 || options.thread_calls == 0)
        return usage_error(std::string(options.latency_calls == 0 ? "--latency-calls" : "--thread-calls") +
                           ": give at least 1");
    if (max_latency_option->count() > 0) {
        if (!(max_latency > 0))
            return usage_error("--max-latency-ms: give a positive number of milliseconds");
        options.max_latency_ms = max_latency;
    }
    if (timeout_option->count() > 0 && !(options.timeout_s > 0 && options.timeout_s <= 3600))
        return usage_error("--timeout: give a number of seconds over 0, at most 3600");
    for (auto [text, option, slot] : {std::tuple{&panel_scratch, "--panel-scratch", &options.panel_scratch},
                                      std::tuple{&pq_scratch, "--pq-scratch", &options.pq_scratch}}) {
        if (app.get_option(option)->count() == 0)
            continue;
        *slot = parse_number(*text);
        if (!*slot)
            return usage_error(std::string(option) + ": '" + *text + "' is not a 32-bit selector");
        if (!options.allow_tool_writes)
            return usage_error(std::string(option) +
                               " names a block the tool tests write: give --allow-tool-writes too");
    }
    if (options.allow_tool_writes && !options.panel_scratch && !options.pq_scratch)
        return usage_error("--allow-tool-writes writes only to scratch selectors: give --panel-scratch SEL, "
                           "--pq-scratch SEL or both");
    if (!large_chunk.empty()) {
        const std::optional<uint32_t> size = parse_number(large_chunk);
        if (!size || *size < 4096)
            return usage_error("--large-chunk: '" + large_chunk + "' is not a size of 4096 bytes or more");
        options.large_chunk = *size;
    }
    if (!profile.empty())
        if (const std::string error = read_profile(profile, options); !error.empty())
            return usage_error(error);
    for (const std::string &list_text : declared) {
        std::string_view rest(list_text);
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string word = trimmed(rest.substr(0, comma));
            const std::string command = command_named(word);
            if (command.empty())
                return usage_error("--not-supported: " + unknown_command(word));
            options.unsupported.try_emplace(command, "");
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (app.get_option("--socket")->count() > 0) {
        if (socket.empty())
            return usage_error("--socket: give the PATH of the simulator's socket");
        ::setenv("DISPSIM_SOCKET", socket.c_str(), 1);
    }

    g_show_log = options.verbose;
    __android_log_set_logger(log_line);

    std::vector<Test> suite = dispmw::compliance::make_suite(options);
    std::vector<const Test *> chosen;
    for (const Test &t : suite)
        if (selected(t, patterns))
            chosen.push_back(&t);
    if (!patterns.empty() && chosen.empty()) {
        std::vector<std::string_view> names;
        for (const Test &t : suite)
            names.push_back(t.name);
        const std::string_view near = dispmw::common::nearest(patterns.front(), names, 3);
        return usage_error(
            "--run: no test named '" + patterns.front() + "'" +
            (near.empty() ? std::string("; see --list") : "; did you mean '" + std::string(near) + "'?"));
    }

    if (list) {
        for (const Test *t : chosen)
            std::cout << t->name << "  " << t->summary << "\n";
        return 0;
    }
    if (dry_list) {
        for (const Test *t : chosen) {
            const std::string why = left_out(*t, options);
            if (!why.empty())
                std::cout << t->name << ": not run (" << why << ")\n";
            else if (t->changes.empty())
                std::cout << t->name << ": changes nothing\n";
            for (const std::string &ch : why.empty() ? t->changes : std::vector<std::string>{})
                std::cout << t->name << ": " << ch << "\n";
        }
        return 0;
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    // What was tested, first.
    const std::string transport = transport_file();
    const std::string socket_path = dispmw::sim::socket_path();
    const std::string transport_text = transport + (host_stand_in(transport) ? " (socket " + socket_path + ")" : "");
    const std::string library = library_file();
    const std::string date = utc_now();
    if (!json)
        std::cout << "dispmw-compliance " DISPMW_VERSION_STRING ", libdispmw " DISPMW_VERSION_STRING
                  << (library.empty() ? "" : " (" + library + ")") << ", transport " << transport_text
                  << ", chunk device "
                  << (options.no_tools ? std::string("not used (--no-tools)")
                                       : std::string(dispmw::wire::kChunkMemDevice))
                  << ", " << date << "\n"
                  << std::flush;

    nlohmann::json results = nlohmann::json::array();
    std::size_t total = 0, succeeded = 0, failed = 0, not_supported = 0, warnings = 0, not_run = 0;
    std::string ended; // why the run ended before its last test
    const auto finish = [&]() -> int {
        const bool interrupted = g_stop.load() && ended.empty();
        if (json) {
            nlohmann::json doc = {{"tool", "dispmw-compliance"},
                                  {"version", DISPMW_VERSION_STRING},
                                  {"library", library},
                                  {"transport", transport_text},
                                  {"chunk_device", options.no_tools ? "" : dispmw::wire::kChunkMemDevice},
                                  {"date", date},
                                  {"tests", results},
                                  {"summary",
                                   {{"total", total},
                                    {"succeeded", succeeded},
                                    {"failed", failed},
                                    {"not_supported", not_supported},
                                    {"warnings", warnings}}},
                                  {"interrupted", interrupted},
                                  {"ended", ended.empty() ? nlohmann::json() : nlohmann::json(ended)},
                                  {"not_run", not_run}};
            std::cout << doc.dump(2) << "\n";
        } else {
            if (!ended.empty())
                std::cout << "run ended: " << ended << "; " << not_run << " tests not run\n";
            else if (interrupted)
                std::cout << "interrupted: every value changed was put back; " << not_run << " tests not run\n";
            std::cout << "Total: " << total << ", Succeeded: " << succeeded << ", Failed: " << failed
                      << ", Not Supported: " << not_supported << ", Warnings: " << warnings << "\n";
        }
        std::cout << std::flush;
        if (!ended.empty())
            return kExitNoVerdict;
        if (interrupted)
            return 130;
        return failed == 0 ? 0 : 1;
    };

    std::string before;
    const std::optional<std::string> stuck_early =
        watched([&] { before = preflight(options, transport, socket_path); }, options.timeout_s);
    if (stuck_early)
        before = "no answer in " + seconds_text(options.timeout_s) + ": " + *stuck_early + " has not returned";
    if (!before.empty()) {
        failed = 1;
        ended = "the preflight failed";
        not_run = chosen.size();
        if (json)
            results.push_back({{"name", "preflight"}, {"result", "FAIL"}, {"fails", {before}}});
        else
            std::cout << "preflight: FAIL: " << before << "\n";
        const int status = finish();
        if (stuck_early)
            ::_exit(status); // the call still hangs: the thread cannot be joined
        return status;
    }

    for (std::size_t index = 0; index < chosen.size(); ++index) {
        const Test *t = chosen[index];
        if (g_stop.load() || !ended.empty()) {
            ++not_run;
            continue;
        }
        const std::string why = left_out(*t, options);
        if (!why.empty()) {
            if (!json)
                std::cout << "    info: " << t->name << " not run: " << why << "\n";
            continue;
        }
        Check check(options, g_stop);
        const std::optional<std::string> stuck = watched(
            [&] {
                t->run(check);
                check.restore_all();
            },
            options.timeout_s);
        if (stuck) {
            // The test's thread still waits on the call: its findings are
            // not to be read, nor what it changed put back.
            const std::string line = "no answer in " + seconds_text(options.timeout_s) + ": " + *stuck +
                                     " has not returned (what the test changed is not put back)";
            ++total;
            ++failed;
            ended = "the driver stopped answering during " + t->name;
            not_run = chosen.size() - index - 1;
            if (json)
                results.push_back({{"name", t->name}, {"family", t->family}, {"result", "FAIL"}, {"fails", {line}}});
            else
                std::cout << "    fail: " << line << "\ntest " << t->name << ": FAIL\n";
            ::_exit(finish());
        }
        if (const std::optional<std::string> gone = c::driver_gone()) {
            check.fail("the driver stopped answering: " + *gone);
            ended = "the driver stopped answering during " + t->name + " (" + *gone + ")";
        }
        const Verdict v = check.verdict();
        ++total;
        (v == Verdict::Fail ? failed : v == Verdict::NotSupported ? not_supported : succeeded) += 1;
        warnings += check.warns().size();
        if (json) {
            nlohmann::json r = {{"name", t->name},
                                {"family", t->family},
                                {"result", verdict_text(v)},
                                {"fails", check.fails()},
                                {"warnings", check.warns()},
                                {"info", check.infos()},
                                {"unsupported", check.notes()}};
            for (const auto &[name, value] : check.figures)
                r["figures"][name] = value;
            results.push_back(std::move(r));
            continue;
        }
        if (options.verbose)
            for (const std::string &i : check.infos())
                std::cout << "    info: " << i << "\n";
        for (const std::string &n : check.notes())
            std::cout << "    info: " << n << "\n";
        for (const std::string &w : check.warns())
            std::cout << "    warn: " << w << "\n";
        for (const std::string &f : check.fails())
            std::cout << "    fail: " << f << "\n";
        std::cout << "test " << t->name << ": " << verdict_text(v) << "\n" << std::flush;
    }
    return finish();
}

} // namespace

int main(int argc, char **argv)
{
    // Its output goes through the C++ streams alone.
    dispmw::common::own_stdout();
    return dispmw::common::finish_output("dispmw-compliance", compliance_main(argc, argv));
}
