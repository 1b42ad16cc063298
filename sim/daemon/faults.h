// SPDX-License-Identifier: MIT
// Fault injection: rules that make the simulated driver fail a call, answer
// a query field with a chosen value, or refuse a chunk, the next N times
// or always.
//
// One rule a line; '#' starts a comment:
//   fail COMMAND|service:N [result R] [count N|always]     (result -1, count 1)
//   reply QUERY FIELD=VALUE... [count N|always]
//   fail chunk-alloc|chunk-free [result R] [count N|always]
// COMMAND and QUERY are catalogue names (SetSrcWin) or export names
// (MID_DISP_SetSrcWin); FIELD is a reply field of the query.  The first
// fail rule that matches a call decides it; every reply rule of a query
// that succeeded applies.  Each use takes one off a rule's count, and a
// rule whose count is used up is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "sim/daemon/values.h"

namespace dispmw::sim {

struct FaultRule {
    enum class Kind : uint8_t { Fail, Reply };
    enum class Target : uint8_t { Command, Service, ChunkAlloc, ChunkFree };
    struct Answer {
        const catalogue::Field *field = nullptr;
        Value value;
    };

    Kind kind = Kind::Fail;
    Target target = Target::Command;
    const catalogue::Command *command = nullptr; // Target::Command
    uint32_t service = 0;                        // Target::Service
    int32_t result = -1;                         // Kind::Fail
    bool always = false;
    uint32_t count = 1;          // uses left, unless always
    std::vector<Answer> answers; // Kind::Reply
};

// All the rules of a text, or none: nullopt with "line N: reason" in
// *error.
[[nodiscard]] std::optional<std::vector<FaultRule>> parse_fault_rules(std::string_view text, std::string *error);
// The rule as a line that parses back to it (the uses left as its count).
[[nodiscard]] std::string format_fault_rule(const FaultRule &rule);
// `dispsim fault` arguments, each a rule or words of one, quoted or not:
// one rule a line (a rule starts at each "fail" or "reply").
[[nodiscard]] std::string rules_from_words(std::span<const std::string> words);

class Faults {
public:
    static constexpr std::size_t kMaxRules = 1024;

    // Disabled (--no-faults), every rule is refused.
    explicit Faults(bool enabled) : enabled_(enabled) {}

    [[nodiscard]] bool enabled() const noexcept { return enabled_; }
    // Adds every rule of the text after the present ones, or none.
    bool add(std::string_view text, std::string *error);
    void clear();
    // One rule a line, as format_fault_rule() writes it.
    [[nodiscard]] std::string list() const;
    [[nodiscard]] std::size_t size() const;

    // The result of a fail rule that matches the call (a message that
    // decoded to no command matches service rules only), if any.
    std::optional<int32_t> fail_call(uint32_t service, const catalogue::Command *command);
    std::optional<int32_t> fail_chunk(FaultRule::Target which);
    // Writes the values of the reply rules of this query into its reply;
    // true if any applied.
    bool answer(const catalogue::Command &query, std::span<uint8_t> message);

private:
    void used(std::size_t index); // mutex_ held

    const bool enabled_;
    mutable std::mutex mutex_;
    std::vector<FaultRule> rules_;
    std::atomic<std::size_t> active_{0}; // rules_.size(), read without the lock
};

} // namespace dispmw::sim
