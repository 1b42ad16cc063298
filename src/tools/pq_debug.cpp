// The PQ entry exchange and the debug command channel: caller-built records
// sent outside the command record framing.
#include <cstring>

#include "dispmw.h"

#include "channel/drvipc.h"
#include "channel/log.h"
#include "channel/record.h"
#include "tools/tool_result.h"

namespace dispmw {
namespace {

// The PQ entry record travels whole; the library looks only at byte 11 of
// the driver's answer, where zero marks the read case.
struct PqEntryMessage {
    uint8_t bytes[832];
};
static_assert(sizeof(PqEntryMessage) == 832, "PqEntryMessage must be 832 bytes");
constexpr std::size_t kReadCaseByte = 11;

constexpr uint32_t kSdbgCmdLength = 16;

} // namespace
} // namespace dispmw

extern "C" {

int MID_PQ_Entry(void *pPqEntry)
{
    // The exchange runs on a local copy: the caller's record changes only in
    // the read case, and then all of it.
    dispmw::PqEntryMessage msg;
    std::memcpy(&msg, pPqEntry, sizeof msg);
    if (!dispmw::standard_ok(IPC_FunctionCall(IPC_SVC_PQ, &msg, sizeof msg)))
        return 1;
    if (msg.bytes[dispmw::kReadCaseByte] != 0)
        return 0;
    DISPMW_INFO("Enter read function switch\n");
    std::memcpy(pPqEntry, &msg, sizeof msg);
    return 0;
}

int MID_DISP_SDBG_CMD_READ(void *pSdbgCmd)
{
    // The caller's record goes out in place; whatever the driver writes back
    // stays there.
    if (dispmw::tool_ok(IPC_FunctionCall(IPC_SVC_SDEBUG, pSdbgCmd, dispmw::kSdbgCmdLength)))
        return 0;
    DISPMW_ERROR("SDEBUG IPC fail\n");
    return 1;
}

int MID_DISP_SDBG_CMD_WRITE(void *pSdbgCmd)
{
    return MID_DISP_SDBG_CMD_READ(pSdbgCmd);
}

} // extern "C"
