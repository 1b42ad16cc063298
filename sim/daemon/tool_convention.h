// SPDX-License-Identifier: MIT
// How the simulated tool services read the blocks they are handed: the
// simulator's own convention, in this one place (docs/simulator.md tells
// tool writers and tests the same).
//
// The library's READ and WRITE put the same thing on the wire -- the
// caller's four-word header in a chunk, its reference as a 4-byte message
// -- so the header itself says what to do:
//
//   word 0   the selector: which block (a tool keeps one per selector)
//   word 1   PQ tool: the payload length
//   word 2   panel tool: the payload length
//   word 3   the direction: kToolRead asks for the block kept under the
//            selector
//
// Any other header hands the tool a block to keep -- but not an empty one:
// a READ made without the flag arrives as a WRITE of 0 bytes, so a length
// word of 0 is refused ("an empty write is refused: a read must set header
// word 3 to 1") and the block kept stays.  `dispsim clear-block` forgets
// one on purpose.
//
// A READ gets back the header as it was written (its word 3 included) and
// the payload behind it; for a selector never written, the caller's own
// header with the length word 0.
//
// The PQ entry message (832 bytes) and the debug record (16 bytes) carry
// their selector in bytes 0 to 3 too.  The PQ entry's byte 11 is the
// library's read case: non-zero hands the driver a record to keep, zero
// asks for the record kept under the selector, which comes back with byte
// 11 zero (so the library copies it to its caller).  The debug record
// uses word 3 as the tools do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/tool_block.h"
#include "wire/tools.h"

namespace dispmw::sim::convention {

// The header words, as the call tracer reads them too.
inline constexpr uint32_t kSelectorWord = wire::kToolSelectorWord;
inline constexpr uint32_t kDirectionWord = wire::kToolDirectionWord;
inline constexpr uint32_t kToolRead = wire::kToolRead;
using wire::tool_read;

inline constexpr std::size_t kPqEntrySelectorOffset = 0;
inline constexpr std::size_t kPqEntryDirectionByte = wire::kPqEntryReadCaseByte; // zero: read

inline constexpr std::size_t kDebugSelectorOffset = 0;
inline constexpr std::size_t kDebugDirectionOffset = kDirectionWord * sizeof(uint32_t); // kToolRead: read

} // namespace dispmw::sim::convention
