// SPDX-License-Identifier: MIT
// The PQ entry exchange and the debug command channel: caller-built records
// sent outside the command record framing.
#include "dispmw.h"

#include <cstring>

#include "channel/drvipc.h"
#include "channel/exchange.h"
#include "channel/log.h"
#include "wire/tools.h"

using namespace dispmw::wire;

namespace {

// Out of line, so that the error line's set-up stays off the debug call's
// own path.
[[gnu::cold, gnu::noinline]] int debug_failure() noexcept
{
    DISPMW_ERROR("SDEBUG IPC fail\n");
    return 1;
}

} // namespace

extern "C" {

int MID_PQ_Entry(void *pPqEntry)
{
    // The exchange runs on a local copy: the caller's record changes only in
    // the read case, and then all of it, after the line is written.
    PqEntryMessage msg;
    std::memcpy(&msg, pPqEntry, sizeof msg);
    if (!dispmw::standard_ok(IPC_FunctionCall(IPC_SVC_PQ, &msg, sizeof msg)))
        return 1;
    if (msg.bytes[kPqEntryReadCaseByte] != 0)
        return 0;
    DISPMW_INFO("Enter read function switch\n");
    std::memcpy(pPqEntry, &msg, sizeof msg);
    return 0;
}

int MID_DISP_SDBG_CMD_READ(void *pSdbgCmd)
{
    // The caller's record goes out in place; whatever the driver writes back
    // stays there.
    if (!dispmw::tool_ok(IPC_FunctionCall(IPC_SVC_SDEBUG, pSdbgCmd, kSdbgCmdLength)))
        return debug_failure();
    return 0;
}

int MID_DISP_SDBG_CMD_WRITE(void *pSdbgCmd)
{
    return MID_DISP_SDBG_CMD_READ(pSdbgCmd);
}

} // extern "C"
