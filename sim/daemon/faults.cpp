// SPDX-License-Identifier: MIT
#include "sim/daemon/faults.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalogue/catalogue.h"
#include "common/nearest.h"
#include "sim/daemon/values.h"

namespace dispmw::sim {
namespace {

using catalogue::Command;
using catalogue::Field;
using catalogue::Kind;

// These spellings are read by parse_rule() and written by format_fault_rule(), so changing one
// changes both what a client may type and what the list shows, and the two stay in step.
constexpr std::string_view kChunkAlloc = "chunk-alloc";
constexpr std::string_view kChunkFree = "chunk-free";
constexpr std::string_view kServicePrefix = "service:";

// The views returned point into the caller's text, which must outlive them. A newline is no
// separator here, so both callers cut the text into lines first; counting '\r' as a blank lets
// CRLF text through.
std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
            ++j;
        // Trailing blanks bring the loop here with j equal to i, which must not add an empty word.
        if (j > i)
            words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// The whole text has to be one number in range for T: "12x" is refused because parsing stops
// before the end, though *out may already hold 12 by then. Callers must not use *out after a false
// return.
template <typename T>
bool number(std::string_view text, T *out)
{
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return !text.empty() && r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

std::string quoted(std::string_view s)
{
    // '\'' as a char: GCC 12 warns falsely (-Wrestrict, bug 105329) on "'" + a temporary string.
    return '\'' + std::string(s) + '\'';
}

// Comma-separated list for error messages, so that someone who mistypes a field sees which ones
// the command has.
std::string reply_fields(const Command &c)
{
    std::string names;
    for (const Field &f : c.fields)
        if (f.kind == Kind::Reply)
            names += (names.empty() ? "" : ", ") + std::string(f.name);
    return names;
}

// One rule from its words; false with the reason in *error.
bool parse_rule(const std::vector<std::string_view> &w, FaultRule *rule, std::string *error)
{
    std::size_t i = 0;
    if (w[i] == "fail") {
        rule->kind = FaultRule::Kind::Fail;
    } else if (w[i] == "reply") {
        rule->kind = FaultRule::Kind::Reply;
    } else {
        *error = "expected 'fail' or 'reply', got " + quoted(w[i]);
        return false;
    }
    ++i;
    if (i == w.size()) {
        *error = rule->kind == FaultRule::Kind::Fail ? "fail needs a command, service:N, chunk-alloc or chunk-free"
                                                     : "reply needs a query and FIELD=VALUE";
        return false;
    }

    const std::string_view target = w[i++];
    if (rule->kind == FaultRule::Kind::Fail && target == kChunkAlloc) {
        rule->target = FaultRule::Target::ChunkAlloc;
    } else if (rule->kind == FaultRule::Kind::Fail && target == kChunkFree) {
        rule->target = FaultRule::Target::ChunkFree;
    } else if (rule->kind == FaultRule::Kind::Fail && target.starts_with(kServicePrefix)) {
        rule->target = FaultRule::Target::Service;
        if (!number(target.substr(kServicePrefix.size()), &rule->service)) {
            *error = "service:N needs a service number, got " + quoted(target);
            return false;
        }
    } else {
        rule->target = FaultRule::Target::Command;
        rule->command = catalogue::find(target);
        if (rule->command == nullptr) {
            *error = "unknown command " + quoted(target);
            std::vector<std::string_view> names;
            for (const catalogue::Command &c : catalogue::commands()) {
                names.push_back(c.name);
                names.insert(names.end(), c.exports.begin(), c.exports.end());
            }
            const std::string_view best = common::nearest(target, names, std::max<std::size_t>(2, target.size() / 4));
            if (!best.empty())
                *error += "; did you mean '" + std::string(best) + "'?";
            return false;
        }
        if (rule->kind == FaultRule::Kind::Reply && !rule->command->query()) {
            *error = std::string(rule->command->name) + " is not a query: a reply rule needs one";
            return false;
        }
    }

    // FIELD=VALUE, for a reply rule, before the options.
    while (rule->kind == FaultRule::Kind::Reply && i < w.size() && w[i].find('=') != std::string_view::npos) {
        const std::string_view word = w[i++];
        const std::size_t eq = word.find('=');
        const std::string_view name = word.substr(0, eq);
        const Field *f = rule->command->field(name);
        if (f == nullptr || f->kind != Kind::Reply) {
            *error = std::string(rule->command->name) + " has no reply field " + quoted(name) + " (it has " +
                     reply_fields(*rule->command) + ")";
            return false;
        }
        for (const FaultRule::Answer &a : rule->answers) {
            if (a.field == f) {
                *error = "field " + quoted(name) + " given twice";
                return false;
            }
        }
        FaultRule::Answer answer{f, {}};
        std::string why;
        if (!parse_value(word.substr(eq + 1), f->show, f->width, &answer.value, &why)) {
            *error = std::string(f->name) + ": " + why;
            return false;
        }
        rule->answers.push_back(answer);
    }
    if (rule->kind == FaultRule::Kind::Reply && rule->answers.empty()) {
        *error = "reply " + std::string(rule->command->name) +
                 " needs FIELD=VALUE (its reply fields: " + reply_fields(*rule->command) + ")";
        return false;
    }

    bool have_result = false;
    bool have_count = false;
    while (i < w.size()) {
        const std::string_view option = w[i++];
        if (option == "result" && rule->kind == FaultRule::Kind::Fail) {
            if (have_result) {
                *error = "'result' given twice";
                return false;
            }
            have_result = true;
            if (i == w.size() || !number(w[i], &rule->result)) {
                *error = "result needs a 32-bit number";
                return false;
            }
            ++i;
            if (rule->result == 0) {
                *error = "result 0 is a success, not a fault";
                return false;
            }
            const bool chunk =
                rule->target == FaultRule::Target::ChunkAlloc || rule->target == FaultRule::Target::ChunkFree;
            if (chunk && rule->result > 0) {
                *error = "a chunk ioctl fails with a negative result";
                return false;
            }
        } else if (option == "count" || option == "always") {
            if (have_count) {
                *error = "'count' given twice";
                return false;
            }
            have_count = true;
            if (option == "count") {
                if (i == w.size()) {
                    *error = "count needs a number or 'always'";
                    return false;
                }
                if (w[i] == "always") {
                    rule->always = true;
                } else if (!number(w[i], &rule->count) || rule->count == 0) {
                    *error = "count needs a number from 1, or 'always', got " + quoted(w[i]);
                    return false;
                }
                ++i;
            } else {
                rule->always = true;
            }
        } else {
            *error = rule->kind == FaultRule::Kind::Fail
                         ? "expected 'result R', 'count N' or 'always', got " + quoted(option)
                         : "expected FIELD=VALUE, 'count N' or 'always', got " + quoted(option);
            return false;
        }
    }
    if (rule->always)
        rule->count = 0;
    return true;
}

} // namespace

// All or nothing: the first bad line discards the rules already read. Empty text, or text with
// only comments, gives an empty list and not an error.
std::optional<std::vector<FaultRule>> parse_fault_rules(std::string_view text, std::string *error)
{
    std::vector<FaultRule> rules;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // A '#' starts a comment anywhere, even inside a word. Without one, find() gives npos and
        // substr() keeps the whole line.
        line = line.substr(0, line.find('#'));
        const std::vector<std::string_view> words = words_of(line);
        if (words.empty())
            continue;
        FaultRule rule;
        std::string why;
        if (!parse_rule(words, &rule, &why)) {
            *error = "line " + std::to_string(line_no) + ": " + why;
            return std::nullopt;
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Writes a rule in the order parse_rule() reads it: kind, target, fields, result, then count or
// always.
std::string format_fault_rule(const FaultRule &rule)
{
    std::string line = rule.kind == FaultRule::Kind::Fail ? "fail " : "reply ";
    switch (rule.target) {
    case FaultRule::Target::Command:
        line += rule.command->name;
        break;
    case FaultRule::Target::Service:
        line += std::string(kServicePrefix) + std::to_string(rule.service);
        break;
    case FaultRule::Target::ChunkAlloc:
        line += kChunkAlloc;
        break;
    case FaultRule::Target::ChunkFree:
        line += kChunkFree;
        break;
    }
    for (const FaultRule::Answer &a : rule.answers)
        line += ' ' + std::string(a.field->name) + "=" + value_text(a.value, true); // ' ', see quoted()
    if (rule.kind == FaultRule::Kind::Fail)
        line += " result " + std::to_string(rule.result);
    // used() counts down in place, so for a stored rule this is the number of uses left, not the
    // number first given.
    line += rule.always ? " always" : " count " + std::to_string(rule.count);
    return line;
}

// Turns separate arguments into rule text with one rule a line. The words fail, chunk-alloc,
// count, 2, fail, service:3 become "fail chunk-alloc count 2" and, on the next line, "fail
// service:3".
std::string rules_from_words(std::span<const std::string> words)
{
    std::string text;
    bool first = true;
    for (const std::string &word : words) {
        std::string_view rest = word;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            // A comment runs to the end of its line or of its argument, whichever comes first; the
            // next argument is read afresh.
            const std::string_view line = rest.substr(0, end).substr(0, rest.substr(0, end).find('#'));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            for (std::string_view w : words_of(line)) {
                // Only "fail" or "reply" starts a new line. A newline inside an argument becomes a
                // space, so a rule may be spread over several lines here.
                if (!first)
                    text += (w == "fail" || w == "reply") ? '\n' : ' ';
                text += w;
                first = false;
            }
        }
    }
    return text;
}

// Either every rule in the text is added or none is. New rules go to the end, and that order
// decides which fail rule is tried first.
bool Faults::add(std::string_view text, std::string *error)
{
    if (!enabled_) {
        *error = "fault injection is off (--no-faults)";
        return false;
    }
    std::optional<std::vector<FaultRule>> rules = parse_fault_rules(text, error);
    if (!rules)
        return false;
    // Parsing is done before the lock is taken, so it does not hold up driver calls. The limit
    // test and the append share one lock, so two callers cannot both pass the test and together
    // exceed kMaxRules.
    std::lock_guard lock(mutex_);
    if (rules_.size() + rules->size() > kMaxRules) {
        *error = "more than " + std::to_string(kMaxRules) + " rules";
        return false;
    }
    for (FaultRule &r : *rules)
        rules_.push_back(std::move(r));
    // active_ mirrors rules_.size() so that calls can skip the mutex when there are no rules.
    // Every change to the size of rules_ must store it again while the lock is held.
    active_.store(rules_.size(), std::memory_order_release);
    return true;
}

void Faults::clear()
{
    std::lock_guard lock(mutex_);
    rules_.clear();
    active_.store(0, std::memory_order_release);
}

std::string Faults::list() const
{
    std::lock_guard lock(mutex_);
    std::string out;
    for (const FaultRule &r : rules_)
        out += format_fault_rule(r) + "\n";
    return out;
}

std::size_t Faults::size() const
{
    std::lock_guard lock(mutex_);
    return rules_.size();
}

// Spends one use of a rule; the caller holds mutex_. With count 2 the first use leaves 1 and the
// second erases the rule, which shifts later rules down by one and invalidates references into
// rules_.
void Faults::used(std::size_t index)
{
    FaultRule &r = rules_[index];
    if (r.always || --r.count != 0)
        return;
    rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(index));
    active_.store(rules_.size(), std::memory_order_release);
}

// The first matching fail rule in the order added wins, and only that one is spent. With "count 1"
// followed by "always" for one command, the second rule takes over from the second call. When
// command is null, only a service rule can match.
std::optional<int32_t> Faults::fail_call(uint32_t service, const Command *command)
{
    // A call racing with add() may still see 0 here and pass as if it had come before the rule.
    if (active_.load(std::memory_order_acquire) == 0)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const FaultRule &r = rules_[i];
        if (r.kind != FaultRule::Kind::Fail)
            continue;
        const bool match = (r.target == FaultRule::Target::Command && command != nullptr && r.command == command) ||
                           (r.target == FaultRule::Target::Service && r.service == service);
        if (match) {
            // Copied out first, because used() may erase the rule that r refers to.
            const int32_t result = r.result;
            used(i);
            return result;
        }
    }
    return std::nullopt;
}

// Compares the target kind alone, not a command or service, so it suits only ChunkAlloc and
// ChunkFree.
std::optional<int32_t> Faults::fail_chunk(FaultRule::Target which)
{
    if (active_.load(std::memory_order_acquire) == 0)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].kind == FaultRule::Kind::Fail && rules_[i].target == which) {
            const int32_t result = rules_[i].result;
            used(i);
            return result;
        }
    }
    return std::nullopt;
}

// Unlike fail_call(), this applies every matching reply rule and spends one use of each; where two
// set the same field, the later one stands. Bytes outside the named fields are left as they were.
// The query must be the catalogue's own entry, since a copy would have another address.
bool Faults::answer(const Command &query, std::span<uint8_t> message)
{
    if (active_.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard lock(mutex_);
    bool applied = false;
    for (std::size_t i = 0; i < rules_.size();) {
        const FaultRule &r = rules_[i];
        if (r.kind != FaultRule::Kind::Reply || r.command != &query) {
            ++i;
            continue;
        }
        // A field that would run past the message is skipped: offset 8 with width 4 needs at least
        // 12 bytes. The rule still counts as applied and is spent.
        for (const FaultRule::Answer &a : r.answers)
            if (a.field->offset + a.field->width <= message.size())
                std::memcpy(message.data() + a.field->offset, a.value.bytes.data(), a.field->width);
        applied = true;
        // If used() erased the rule, the next one now sits at index i, so i moves on only when the
        // size is unchanged; otherwise a rule would be passed over.
        const std::size_t before = rules_.size();
        used(i);
        if (rules_.size() == before)
            ++i;
    }
    return applied;
}

} // namespace dispmw::sim
