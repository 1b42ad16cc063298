/* SPDX-License-Identifier: MIT */
/*
 * The driver IPC transport as this library uses it: one synchronous call
 * that hands a message to a driver service and returns when the driver is
 * done with it.  A reply is written back into the same buffer, in the
 * request's layout, within dLength bytes.
 *
 * The platform's driver IPC library defines IPC_FunctionCall on the target;
 * on the host it comes from our stand-in (libdrvipc) or from a test.  The
 * display library only declares it, so a program that defines and exports
 * it takes over the library's calls.
 *
 * Plain C so that the stand-in, the tests and tools can share it.
 */
#ifndef DISPMW_DRVIPC_H
#define DISPMW_DRVIPC_H

#include <stdint.h>

#include "wire/services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns 0 for success.  On IPC_SVC_DISP and for the PQ entry message any
 * other value is a failure; for the tool chunk words and the debug record
 * only a negative value is. */
int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength);

#ifdef __cplusplus
}
#endif

#endif /* DISPMW_DRVIPC_H */
