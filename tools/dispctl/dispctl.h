// SPDX-License-Identifier: MIT
// dispctl: every function of the display middleware from the command line.
//
// The command code is a library of its own (dispctl_core) with a thin main,
// so tests run it in-process against a fake transport.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace dispmw::dispctl {

// Exit statuses.
inline constexpr int kAnswered0 = 0;    // the function answered 0 (or has no result)
inline constexpr int kAnswered1 = 1;    // the function failed; dispctl says why
inline constexpr int kUsage = 2;        // dispctl was called wrongly; nothing, or nothing more, was called
inline constexpr int kNoneAnswered = 2; // dump: not one query answered (no driver there)

struct Io {
    std::istream &in;  // `-f -`, `--in -`
    std::ostream &out; // outputs, help, `list`, `--out -`
    std::ostream &err; // "dispctl: ..." messages
};

// What the driver answered to the call being made: the program's own
// IPC_FunctionCall, in front of the platform's, reports every result here,
// so that a failure names it (the library answers only 0 or 1).
void note_driver_result(uint32_t service, int32_t result) noexcept;

// Shows the library's log lines one each on standard error ("E DispMiddleware:
// text") and keeps the last warning or error for a failure's message;
// the program calls it, with its own IPC_FunctionCall linked in.
void install_log_lines() noexcept;

// Runs one command line (the arguments after the program's name) and
// answers its exit status.
int run(const std::vector<std::string> &args, const Io &io);

} // namespace dispmw::dispctl
