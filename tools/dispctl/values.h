// SPDX-License-Identifier: MIT
// dispctl's reading and writing of values: numbers of a checked width,
// windows and word lists, hex blocks, and the shell-like splitting of a
// batch file's lines.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dispmw.h"

namespace dispmw::dispctl {

// A mistake in how dispctl was called: exit status 2.  The message has no
// "dispctl: " in front.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decimal (no leading zeros but "0") or 0x-hex (a small x), without a sign
// or anything after it, within `bits` bits; `what` names the argument in the
// message.
uint32_t parse_unsigned(std::string_view text, unsigned bits, std::string_view what);
// A signed 32-bit value: decimal with an optional '-', or 0x-hex of up to
// 32 bits taken as its two's complement.
int32_t parse_signed(std::string_view text, std::string_view what);
// A finite decimal fraction ("0.75", "-1e-3"): no nan, inf or hex float.
double parse_double(std::string_view text, std::string_view what);
// "x,y,w,h".
DispWindow parse_window(std::string_view text, std::string_view what);
// Exactly N comma-separated unsigned values of `bits` bits each.
template <std::size_t N>
std::array<uint32_t, N> parse_list(std::string_view text, unsigned bits, std::string_view what);

// Pairs of hex digits, nothing else ("00112233").
std::vector<uint8_t> parse_hex(std::string_view text, std::string_view what);
std::string to_hex(std::span<const uint8_t> bytes);

// The shortest text that reads back as the same double.
std::string format_double(double value);

// Splits a line as a shell does, without expansions: words separated by
// blanks; '...' quotes literally; "..." quotes with \" and \\ escaped; a
// backslash outside quotes takes the next character as it is; a '#' that
// starts a word comments out the rest of the line.
std::vector<std::string> split_words(std::string_view line);

} // namespace dispmw::dispctl
