// SPDX-License-Identifier: MIT
// Usage errors of the tools in their own words: the tool's name first, what
// was wrong, what to do; never CLI11's text as it is.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace CLI {
class App;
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

// Parses the command line.  --help and --version print what CLI11 prints
// and answer its status; any other complaint of CLI11 answers what
// `refuse` makes of it (a usage error in the tool's words, kExitUsage).
// nullopt when the program goes on.
std::optional<int> parse(CLI::App &app, int argc, const char *const *argv,
                         const std::function<int(const CLI::ParseError &)> &refuse);

// Writes "TOOL: LINE" on stderr and returns kExitUsage.
int fail(std::string_view tool, std::string_view line);

} // namespace dispmw::common::usage
