// SPDX-License-Identifier: MIT
// JSON from outside (a state file, a recording line, a control request) read
// with a bound on its nesting.  The bound is checked while parsing, so no
// later recursive walk (dump, comparison, destruction) ever meets a value
// deeper than it, and a file of a million '[' costs no more than its first
// few.  Error texts quote at most kQuotedBytes of the input.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace dispmw::common {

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
// and where ("nested deeper than 64 levels", "not JSON at byte 12"), and
// `out` is left discarded.  With `max_values`, a text of more values than
// that is refused as it is read ("more than N values"): each value costs
// some 16 bytes however short its text, so a long list of small numbers
// would cost many times its size.
inline bool parse_bounded_json(std::string_view text, nlohmann::json &out, std::string &why,
                               int max_depth = kMaxJsonDepth, std::size_t max_values = 0)
{
    struct TooDeep {};
    struct TooMany {};
    std::size_t values = 0;
    const auto guard = [max_depth, max_values, &values](int depth, nlohmann::json::parse_event_t event,
                                                        nlohmann::json &) {
        using Event = nlohmann::json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= max_depth)
            throw TooDeep{};
        if (max_values != 0 && (event == Event::object_start || event == Event::array_start || event == Event::value) &&
            ++values > max_values)
            throw TooMany{};
        return true;
    };
    try {
        out = nlohmann::json::parse(text.begin(), text.end(), guard, true);
        return true;
    } catch (const TooDeep &) {
        why = "nested deeper than " + std::to_string(max_depth) + " levels";
    } catch (const TooMany &) {
        why = "more than " + std::to_string(max_values) + " values";
    } catch (const nlohmann::json::parse_error &e) {
        why = "not JSON at byte " + std::to_string(e.byte);
    } catch (const nlohmann::json::exception &) {
        why = "not JSON";
    }
    out = nlohmann::json(nlohmann::json::value_t::discarded);
    return false;
}

// The first member of `object` that is not among `known` (a misspelt one,
// which a reader would otherwise pass over), quoted for a message; empty
// when there is none.
inline std::string unknown_member(const nlohmann::json &object, std::initializer_list<std::string_view> known)
{
    if (!object.is_object())
        return {};
    for (const auto &[name, value] : object.items())
        if (std::find(known.begin(), known.end(), name) == known.end())
            return "unknown member \"" + quoted_excerpt(name) + "\"";
    return {};
}

// At most kQuotedBytes of a value's JSON text, for an error message.
inline std::string json_excerpt(const nlohmann::json &value)
{
    return quoted_excerpt(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace dispmw::common
