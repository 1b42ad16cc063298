// SPDX-License-Identifier: MIT
#include "channel/exchange.h"

#include "channel/log.h"

namespace dispmw {

void standard_failure() noexcept
{
    DISPMW_ERROR("PQ IPC fails\n");
}

} // namespace dispmw
