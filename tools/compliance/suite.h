// SPDX-License-Identifier: MIT
// The compliance suite: named checks grouped by family, each made from the
// catalogue and the signature table, and what a check needs while it runs
// (its findings, the values it must put back, the run's options).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dispmw::compliance {

struct Options {
    bool verbose = false;
    bool allow_tool_writes = false;
    std::optional<uint32_t> panel_scratch;
    std::optional<uint32_t> pq_scratch;
    std::optional<double> max_latency_ms;
    unsigned latency_calls = 1000;
    unsigned thread_calls = 200; // set-and-read rounds of each thread
    uint32_t large_chunk = 4u << 20;
    bool no_tools = false; // leave out what needs the chunk device
    double timeout_s = 5;  // how long one call may go unanswered
    // The commands the platform declares it has not got (catalogue names),
    // each with the reason given ("" for none).
    std::map<std::string, std::string, std::less<>> unsupported;

    [[nodiscard]] bool declared(std::string_view command) const { return unsupported.contains(command); }
};

// The first time in the run that a command declared unsupported answered;
// true once per command.
bool first_answer_of(std::string_view command);

enum class Verdict {
    Ok,
    NotSupported,
    Fail,
};

// One value the run changed and how to put it back.
struct Restore {
    std::string what;                                 // "SetHue disp=0x0 hue=0x0"
    std::function<std::optional<std::string>()> undo; // nullopt, or why it failed
};

class Check {
public:
    Check(const Options &options, const std::atomic<bool> &stop) : options_(options), stop_(stop) {}

    void fail(std::string condition) { fails_.push_back(std::move(condition)); }
    void warn(std::string text) { warns_.push_back(std::move(text)); }
    void info(std::string text) { infos_.push_back(std::move(text)); }
    // The test could not go on without a command the platform declared
    // unsupported; `text` says which (printed with the verdict).
    void not_supported(std::string text)
    {
        not_supported_ = true;
        notes_.push_back(std::move(text));
    }
    // Registers how to undo a change about to be made; undone last first.
    void changing(Restore restore) { restores_.push_back(std::move(restore)); }

    [[nodiscard]] const Options &options() const noexcept { return options_; }
    // A signal asked the run to stop: a long check ends early.
    [[nodiscard]] bool stopping() const noexcept { return stop_.load(std::memory_order_relaxed); }
    [[nodiscard]] bool failed() const noexcept { return !fails_.empty(); }

    // Puts back everything registered; a failure to do so is a failure.
    void restore_all();
    [[nodiscard]] Verdict verdict() const noexcept;

    [[nodiscard]] const std::vector<std::string> &fails() const noexcept { return fails_; }
    [[nodiscard]] const std::vector<std::string> &warns() const noexcept { return warns_; }
    [[nodiscard]] const std::vector<std::string> &infos() const noexcept { return infos_; }
    [[nodiscard]] const std::vector<std::string> &notes() const noexcept { return notes_; }
    // Figures a check reports (the latency checks), for --json.
    std::vector<std::pair<std::string, double>> figures;

private:
    const Options &options_;
    const std::atomic<bool> &stop_;
    std::vector<std::string> fails_, warns_, infos_, notes_;
    std::vector<Restore> restores_;
    bool not_supported_ = false;
};

struct Test {
    std::string name;   // "setting.SetHue"
    std::string family; // "setting"
    std::string summary;
    // What a run would change on the driver, for --dry-list; empty: nothing.
    std::vector<std::string> changes;
    // Whether it writes tool blocks (run only with --allow-tool-writes).
    bool tool_writes = false;
    std::function<void(Check &)> run;
};

// Every check, in the order they run.
std::vector<Test> make_suite(const Options &options);

} // namespace dispmw::compliance
