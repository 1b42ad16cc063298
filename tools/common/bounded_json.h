// SPDX-License-Identifier: MIT
// JSON from outside (a state file, a recording line, a control request) read
// with a bound on its nesting.  The bound is checked while parsing, so no
// later recursive walk (dump, comparison, destruction) ever meets a value
// deeper than it, and a file of a million '[' costs no more than its first
// few.  Error texts quote at most kQuotedBytes of the input.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace dispmw::tools {

// Deeper than anything we write (a state is 4 levels, a recording line 3).
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::size_t kQuotedBytes = 100;

// At most kQuotedBytes of `text`, with "..." when cut.
inline std::string quoted_excerpt(std::string_view text)
{
    if (text.size() <= kQuotedBytes)
        return std::string(text);
    return std::string(text.substr(0, kQuotedBytes)) + "...";
}

// Parses `text` into `out`.  On failure answers false with `why` saying what
// and where ("nested deeper than 64 levels at byte 65", "not JSON at byte 12"),
// and `out` is left discarded.
inline bool parse_bounded_json(std::string_view text, nlohmann::json &out, std::string &why,
                               int max_depth = kMaxJsonDepth)
{
    struct TooDeep {};
    const auto guard = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json &) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= max_depth)
            throw TooDeep{};
        return true;
    };
    try {
        out = nlohmann::json::parse(text.begin(), text.end(), guard, true);
        return true;
    } catch (const TooDeep &) {
        why = "nested deeper than " + std::to_string(max_depth) + " levels";
    } catch (const nlohmann::json::parse_error &e) {
        why = "not JSON at byte " + std::to_string(e.byte);
    } catch (const nlohmann::json::exception &) {
        why = "not JSON";
    }
    out = nlohmann::json(nlohmann::json::value_t::discarded);
    return false;
}

} // namespace dispmw::tools
