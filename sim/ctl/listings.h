// SPDX-License-Identifier: MIT
// What dispsim prints for others rather than for its user, made from the
// catalogue and the model so that it cannot fall behind them:
//   dispsim __complete fail|reply   the words bash completes after `fault fail`/`fault reply`
//   dispsim __state-table           the state table of docs/simulator.md
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dispmw::sim {

// Every command after "fail", the queries after "reply", one a line.
[[nodiscard]] std::string completion_words(std::string_view after);
// One Markdown row per state: its keys, defaults, setters and queries.
[[nodiscard]] std::string state_table();

// argv[1] is one of the words above: prints its listing and answers the
// exit status; any other argv[1] answers -1.
[[nodiscard]] int print_listing(std::span<char *const> argv);

} // namespace dispmw::sim
