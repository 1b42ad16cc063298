/* SPDX-License-Identifier: MIT */
/*
 * Dry-run driver IPC transport for the host (DRVIPC_DRY_RUN=1): no driver
 * behind it.  Each message is printed to stderr (service, length, bytes in
 * hex) and answered with 0, the message left as it was, so a query sees its
 * own zeroed reply fields come back.
 */
#include "dryrun.h"

#include <stdio.h>

static const char *service_name(uint32_t service)
{
    switch (service) {
    case IPC_SVC_PQ:
        return "PQ";
    case IPC_SVC_DISP:
        return "DISP";
    case IPC_SVC_PANEL_TOOL:
        return "PANEL_TOOL";
    case IPC_SVC_SDEBUG:
        return "SDEBUG";
    default:
        return "?";
    }
}

int32_t drvipc_dry_run(uint32_t dService, void *pMsg, uint32_t dLength)
{
    const unsigned char *bytes = pMsg;
    char line[3 * 16 + 1];

    fprintf(stderr, "drvipc: service %u (%s), %u bytes\n", (unsigned)dService, service_name(dService),
            (unsigned)dLength);
    for (uint32_t row = 0; row < dLength; row += 16) {
        int used = 0;
        for (uint32_t i = row; i < dLength && i < row + 16; ++i)
            used += snprintf(line + used, sizeof line - (size_t)used, " %02x", bytes[i]);
        fprintf(stderr, "drvipc:   %04x:%s\n", (unsigned)row, line);
    }
    return 0;
}
