// SPDX-License-Identifier: MIT
// JSON as the simulator writes it (the trace, control replies, the live
// view): one line, and bytes that are not UTF-8 (a peer's text, a file's
// name) replaced rather than thrown on.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace dispmw::common {

// Any nlohmann type: the live view keeps its keys in order (ordered_json).
template <class Json>
std::string json_dump(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `s` as a JSON string, quotes included.
inline std::string json_string(std::string_view s)
{
    return json_dump(nlohmann::json(std::string(s)));
}

} // namespace dispmw::common
