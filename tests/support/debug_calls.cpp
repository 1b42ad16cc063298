// SPDX-License-Identifier: MIT
#include "debug_calls.h"

#include <ostream>

// Counts calls to the two debug exports: under the linker's symbol wrapping, a call lands in the
// __wrap_ function, which raises its counter, then hands argument and result through the __real_
// one.
extern "C" int __real_MID_DISP_SDBG_CMD_READ(void *pSdbgCmd);
extern "C" int __real_MID_DISP_SDBG_CMD_WRITE(void *pSdbgCmd);

extern "C" int __wrap_MID_DISP_SDBG_CMD_READ(void *pSdbgCmd)
{
    ++dispmw::test::debug_calls().read;
    return __real_MID_DISP_SDBG_CMD_READ(pSdbgCmd);
}

extern "C" int __wrap_MID_DISP_SDBG_CMD_WRITE(void *pSdbgCmd)
{
    ++dispmw::test::debug_calls().write;
    return __real_MID_DISP_SDBG_CMD_WRITE(pSdbgCmd);
}

namespace dispmw::test {

DebugCalls &debug_calls()
{
    // One set of counts for the whole program, running on between tests unless a caller resets it.
    static DebugCalls calls;
    return calls;
}

} // namespace dispmw::test

namespace dispmw::signatures {

void PrintTo(const Signature *s, std::ostream *os)
{
    *os << s->c_name;
}

} // namespace dispmw::signatures
