// SPDX-License-Identifier: MIT
// dispmw-compliance: checks that a display driver honours what the display
// middleware library relies on, through the library's own exports, and
// leaves the driver as it found it.
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <android/log.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "dispmw_version.h"
#include "suite.h"
#include "tools/common/nearest.h"
#include "tools/common/output.h"

namespace {

using dispmw::compliance::Check;
using dispmw::compliance::Options;
using dispmw::compliance::Test;
using dispmw::compliance::Verdict;

constexpr int kExitUsage = 2;

std::atomic<bool> g_stop{false};

// The first signal stops the run at the next test's end, after it has put
// back what it changed; a second one ends the program at once.
// The library's own lines (a failure the checks provoke on purpose writes
// one) only with -v.
bool g_show_log = false;
extern "C" void log_line(const struct __android_logger_data *data, const char *message)
{
    if (!g_show_log)
        return;
    static constexpr char kLetters[] = "??VDIWEF";
    const unsigned priority = static_cast<unsigned>(data->priority);
    std::string_view text(message);
    while (text.ends_with('\n'))
        text.remove_suffix(1);
    std::fprintf(stderr, "    log: %c %.*s\n", priority < 8 ? kLetters[priority] : '?', static_cast<int>(text.size()),
                 text.data());
}

extern "C" void on_signal(int signal)
{
    if (g_stop.exchange(true))
        _exit(128 + signal);
}

int usage_error(const std::string &line)
{
    std::cerr << "dispmw-compliance: " << line << "\n";
    return kExitUsage;
}

std::optional<uint32_t> parse_number(const std::string &text)
{
    uint32_t value = 0;
    const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *first = text.data() + (is_hex ? 2 : 0);
    const char *last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, is_hex ? 16 : 10);
    if (error != std::errc{} || end != last || first == last)
        return std::nullopt;
    return value;
}

bool selected(const Test &test, const std::vector<std::string> &patterns)
{
    if (patterns.empty())
        return true;
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string &p) {
        return p == test.name || p == test.family || ::fnmatch(p.c_str(), test.name.c_str(), 0) == 0;
    });
}

// Why a test is left out of this run, or "" when it runs.
std::string left_out(const Test &test, const Options &options)
{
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

int compliance_main(int argc, char **argv)
{
    CLI::App app{"dispmw-compliance: check a display driver against what the display middleware library relies "
                 "on.\nEvery value a test changes is read first and put back, also on failure and on SIGINT or "
                 "SIGTERM."};
    app.set_version_flag("-V,--version",
                         "dispmw-compliance " DISPMW_VERSION_STRING " (libdispmw " DISPMW_VERSION_STRING ")",
                         "print the version and exit");
    Options options;
    bool list = false, dry_list = false, json = false;
    std::vector<std::string> patterns;
    std::string panel_scratch, pq_scratch, large_chunk;
    double max_latency = 0;
    app.add_flag("--list", list, "list the tests, one a line with what each checks");
    app.add_flag("--dry-list", dry_list, "print what a run of the chosen tests would change, and change nothing");
    app.add_option("--run", patterns, "run only the tests named, a family, or a glob (setting.*); may be repeated")
        ->type_name("NAME|GLOB");
    app.add_flag("-v,--verbose", options.verbose, "print every test's notes (info: lines)");
    app.add_flag("--json", json, "print the results as one JSON document");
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(std::string(e.what()) + " (see 'dispmw-compliance --help')");
    }
    if (options.latency_calls == 0 || options.thread_calls == 0)
        return usage_error(std::string(options.latency_calls == 0 ? "--latency-calls" : "--thread-calls") +
                           ": give at least 1");
    if (max_latency_option->count() > 0) {
        if (!(max_latency > 0))
            return usage_error("--max-latency-ms: give a positive number of milliseconds");
        options.max_latency_ms = max_latency;
    }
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
        const std::string_view near = dispmw::tools::nearest(patterns.front(), names, 3);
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
            for (const std::string &c : why.empty() ? t->changes : std::vector<std::string>{})
                std::cout << t->name << ": " << c << "\n";
        }
        return 0;
    }

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    nlohmann::json results = nlohmann::json::array();
    std::size_t total = 0, succeeded = 0, failed = 0, warnings = 0, not_run = 0;
    for (const Test *t : chosen) {
        if (g_stop.load()) {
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
        t->run(check);
        check.restore_all();
        const Verdict v = check.verdict();
        ++total;
        (v == Verdict::Fail ? failed : succeeded) += 1;
        warnings += check.warns().size();
        if (json) {
            nlohmann::json r = {{"name", t->name},        {"family", t->family},       {"result", verdict_text(v)},
                                {"fails", check.fails()}, {"warnings", check.warns()}, {"info", check.infos()}};
            for (const auto &[name, value] : check.figures)
                r["figures"][name] = value;
            results.push_back(std::move(r));
            continue;
        }
        if (options.verbose || t->family == "latency")
            for (const std::string &i : check.infos())
                std::cout << "    info: " << i << "\n";
        for (const std::string &w : check.warns())
            std::cout << "    warn: " << w << "\n";
        for (const std::string &f : check.fails())
            std::cout << "    fail: " << f << "\n";
        std::cout << "test " << t->name << ": " << verdict_text(v) << "\n" << std::flush;
    }
    const bool interrupted = g_stop.load();
    if (json) {
        nlohmann::json doc = {
            {"tool", "dispmw-compliance"},
            {"version", DISPMW_VERSION_STRING},
            {"tests", results},
            {"summary", {{"total", total}, {"succeeded", succeeded}, {"failed", failed}, {"warnings", warnings}}},
            {"interrupted", interrupted}};
        std::cout << doc.dump(2) << "\n";
    } else {
        if (interrupted)
            std::cout << "interrupted: every value changed was put back; " << not_run << " tests not run\n";
        std::cout << "Total: " << total << ", Succeeded: " << succeeded << ", Failed: " << failed
                  << ", Warnings: " << warnings << "\n";
    }
    if (interrupted)
        return 130;
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Its output goes through the C++ streams alone.
    dispmw::tools::own_stdout();
    return dispmw::tools::finish_output("dispmw-compliance", compliance_main(argc, argv));
}
