/* SPDX-License-Identifier: MIT */
/* The dry-run transport, inside libdrvipc only. */
#ifndef DISPMW_DRVIPC_DRYRUN_H
#define DISPMW_DRVIPC_DRYRUN_H

#include <stdint.h>

#include "channel/drvipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the message and answers 0, the message unchanged. */
int32_t drvipc_dry_run(uint32_t dService, void *pMsg, uint32_t dLength);

#ifdef __cplusplus
}
#endif

#endif /* DISPMW_DRVIPC_DRYRUN_H */
