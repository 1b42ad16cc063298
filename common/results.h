// SPDX-License-Identifier: MIT
// The results that the driver simulator, the host IPC stand-in and the
// chunk memory stand-in give, by name: one table, so that every tool's
// failure line and the simulator's trace say the same thing for a number.
//
//   describe_result(-90) -> "-90 (EMSGSIZE: the block is longer than the chunk)"
//   describe_result(-107) -> "-107 (ENOTCONN, from the IPC stand-in: no simulator reachable)"
//   describe_result(-77) -> "-77"
//
// A real driver may answer other numbers, or these with another meaning:
// a result not in the table is shown as the bare number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dispmw::common {

struct NamedResult {
    int32_t value;
    std::string_view name;    // "EMSGSIZE"
    std::string_view meaning; // one line, lower case, no full stop
    bool from_standin;        // given by the host IPC stand-in, not by a driver
};

inline constexpr NamedResult kResults[] = {
    {-2, "ENOENT", "no chunk of that reference", false},
    {-5, "EIO", "input/output error", false},
    {-13, "EACCES", "the chunk is another process's", false},
    {-19, "ENODEV", "the selector addresses nothing this TV has", false},
    {-22, "EINVAL", "a malformed message: unknown service or code, or a wrong length", false},
    {-28, "ENOSPC", "the driver's settings or blocks are full", false},
    {-32, "EPIPE", "the simulator went away with the call", true},
    {-42, "ENOMSG", "the recording holds no call like it (answer-from --strict)", false},
    {-71, "EPROTO", "the simulator's answer was not one", true},
    {-90, "EMSGSIZE", "the block is longer than the chunk", false},
    {-107, "ENOTCONN", "no simulator reachable", true},
    {-110, "ETIMEDOUT", "no answer in time", true},
};

// The table's entry for `value`, or nullptr.
inline const NamedResult *find_result(int32_t value) noexcept
{
    for (const NamedResult &r : kResults)
        if (r.value == value)
            return &r;
    return nullptr;
}

// "EMSGSIZE", or "" for a result not in the table.
inline std::string_view result_name(int32_t value) noexcept
{
    const NamedResult *r = find_result(value);
    return r == nullptr ? std::string_view{} : r->name;
}

// The number, then its name and meaning in brackets when it has them.
inline std::string describe_result(int32_t value)
{
    std::string out = std::to_string(value);
    if (const NamedResult *r = find_result(value)) {
        out += " (";
        out += r->name;
        out += r->from_standin ? ", from the IPC stand-in: " : ": ";
        out += r->meaning;
        out += ')';
    }
    return out;
}

} // namespace dispmw::common
