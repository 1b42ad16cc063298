// SPDX-License-Identifier: MIT
// Files the daemon and dispsim read: read whole within a bound (a fault
// file, a saved state).  A saved state is written as every file of ours is
// (common/own_file.h): whole, or not at all.
//
// A saved state is JSON, `dispsim state --json` with the blocks' bytes:
//   {"format": "dispsim-state", "version": 1, "changes": N, "settings": N,
//    "states": {"src_win": {"keys": [...], "defaults": {...},
//                           "set": [{"keys": {"mask": 3}, "values": {"win": [0,0,720,480]}}]}, ...},
//    "blocks": {"panel_tool": [{"selector": 7, "header": [...], "length": 256, "bytes": "HEX"}], ...}}
// Reading it takes each state's "set" and each block's "selector" and
// "bytes"; the rest is there for people, and a member not listed here is
// refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dispmw::sim {

class Model;
class Blocks;

inline constexpr std::string_view kStateFormat = "dispsim-state";
inline constexpr int kStateVersion = 1;
// A saved state of the model at its bound is about 1 MiB; the blocks add
// twice their bytes (hex).  A daemon that keeps a --state keeps no more
// block bytes than such a file holds (Blocks::set_max_kept_bytes).
inline constexpr uint64_t kMaxStateFile = 64u << 20;
inline constexpr uint64_t kMaxSavedBlockBytes = 28u << 20;
// JSON values in a state file: a model at its bound has some 100,000,
// and each costs about 16 bytes once read, whatever its text.
inline constexpr std::size_t kMaxStateValues = 1u << 20;

// The whole of a regular file of at most `max` bytes; false with the
// reason (`what` names the file in it: "a fault file") and, when given,
// the errno in *error_number (ENOENT: there is none; 0: not a regular
// file, or too large).  A FIFO or a device is refused without waiting.
bool read_bounded_file(const std::string &path, uint64_t max, std::string_view what, std::string *text,
                       std::string *why, int *error_number = nullptr);

// The model and the blocks as a saved state, and back.  Loading is all or
// nothing: false with the reason, and both as they were.
std::string state_text(const Model &model, const Blocks &blocks);
bool load_state_text(std::string_view text, Model &model, Blocks &blocks, std::string *why);

} // namespace dispmw::sim
