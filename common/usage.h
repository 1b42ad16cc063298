// SPDX-License-Identifier: MIT
// Usage errors of dispsim and dispsimd in their own words: the tool's name
// first, what was wrong, what to do; never CLI11's text as it is.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace CLI {
class ParseError;
} // namespace CLI

namespace dispmw::common::usage {

// Exit status of every usage error.
inline constexpr int kExitUsage = 2;

// The name of `names` nearest to `word` within two edits (the first of
// equals); empty when none is that near.
std::string_view nearest(std::string_view word, std::span<const std::string_view> names);

// "did you mean 'state'?" when a name is near, else `otherwise`.
std::string suggestion(std::string_view word, std::span<const std::string_view> names, std::string_view otherwise);

// A parse error of CLI11 as one line without the tool's name:
// "--socket needs a value (see 'dispsim --help')".  `help` is the command
// line that shows the usage ("dispsim state --help").
std::string describe(const CLI::ParseError &error, std::string_view help);

// Writes "TOOL: LINE" on stderr and returns kExitUsage.
int fail(std::string_view tool, std::string_view line);

} // namespace dispmw::common::usage
