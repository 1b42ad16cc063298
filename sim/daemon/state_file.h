// SPDX-License-Identifier: MIT
// Files the daemon and dispsim read and write: read whole within a bound
// (a fault file, a saved state), and written whole or not at all (a saved
// state: a temporary file beside it, renamed over it).
//
// A saved state is JSON, `dispsim state --json` with the blocks' bytes:
//   {"format": "dispsim-state", "version": 1, "changes": N, "settings": N,
//    "states": {"src_win": {"keys": [...], "defaults": {...},
//                           "set": [{"keys": {"mask": 3}, "values": {"win": [0,0,720,480]}}]}, ...},
//    "blocks": {"panel_tool": [{"selector": 7, "header": [...], "length": 256, "bytes": "HEX"}], ...}}
// Reading it takes each state's "set" and each block's "selector" and
// "bytes"; the rest is there for people.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dispmw::sim {

class Model;
class Blocks;

inline constexpr std::string_view kStateFormat = "dispsim-state";
inline constexpr int kStateVersion = 1;
// A saved state of the model at its bound is about 1 MiB; the blocks may
// add to it.
inline constexpr uint64_t kMaxStateFile = 64u << 20;

// The whole of a regular file of at most `max` bytes; false with the
// reason (`what` names the file in it: "a fault file") and, when given,
// the errno in *error_number (ENOENT: there is none; 0: not a regular
// file, or too large).  A FIFO or a device is refused without waiting.
bool read_bounded_file(const std::string &path, uint64_t max, std::string_view what, std::string *text,
                       std::string *why, int *error_number = nullptr);

// Writes `content` to a temporary file in path's directory (mode 0600),
// syncs it and renames it over `path`: a reader sees the old file or the
// new one, never half of one.  False with the reason.
bool write_file_atomically(const std::string &path, std::string_view content, std::string *why);

// The model and the blocks as a saved state, and back.  Loading is all or
// nothing: false with the reason, and both as they were.
std::string state_text(const Model &model, const Blocks &blocks);
bool load_state_text(std::string_view text, Model &model, Blocks &blocks, std::string *why);

} // namespace dispmw::sim
