// SPDX-License-Identifier: MIT
// For the programs that drive every export through the signature table: a
// count of how often each debug export really ran (the two put the same
// record on the wire, so only a count tells them apart), and test names
// that name the export rather than an address.
//
// The counts come from the linker: a program that links debug_calls.cpp
// links with ${DISPMW_DEBUG_CALL_WRAPS} (tests/CMakeLists.txt).
#pragma once

#include <ostream>

#include "catalogue/signatures.h"

namespace dispmw::test {

struct DebugCalls {
    int read = 0;  // MID_DISP_SDBG_CMD_READ
    int write = 0; // MID_DISP_SDBG_CMD_WRITE
};
DebugCalls &debug_calls();

} // namespace dispmw::test

namespace dispmw::signatures {
// Test names that stay the same from run to run: the export's, not an address.
void PrintTo(const Signature *s, std::ostream *os);
} // namespace dispmw::signatures
