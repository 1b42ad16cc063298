// SPDX-License-Identifier: MIT
// dispctl: every function of the display middleware from the command line.
//
// The command code is a library of its own (dispctl_core) with a thin main,
// so tests run it in-process against a fake transport.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace dispmw::dispctl {

// Exit statuses.
inline constexpr int kAnswered0 = 0; // the function answered 0 (or has no result)
inline constexpr int kAnswered1 = 1; // the function answered 1
inline constexpr int kUsage = 2;     // dispctl was called wrongly; nothing, or nothing more, was called

struct Io {
    std::istream &in;  // `-f -`, `--in -`
    std::ostream &out; // outputs, help, `list`, `--out -`
    std::ostream &err; // "dispctl: ..." messages
};

// Runs one command line (the arguments after the program's name) and
// answers its exit status.
int run(const std::vector<std::string> &args, const Io &io);

} // namespace dispmw::dispctl
