// SPDX-License-Identifier: MIT
#include "channel/exchange.h"

#include "channel/log.h"

namespace dispmw {

bool standard_ok(int32_t transport_result) noexcept
{
    if (transport_result == 0)
        return true;
    DISPMW_ERROR("PQ IPC fails\n");
    return false;
}

int display_call(void *record, uint32_t length) noexcept
{
    return standard_ok(IPC_FunctionCall(IPC_SVC_DISP, record, length)) ? 0 : 1;
}

} // namespace dispmw
