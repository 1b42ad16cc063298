/* SPDX-License-Identifier: MIT */
/*
 * The driver services: the first argument of IPC_FunctionCall.
 *
 * Plain C, so that the host IPC library and any C tool can share it.
 */
#ifndef DISPMW_WIRE_SERVICES_H
#define DISPMW_WIRE_SERVICES_H

enum {
    IPC_SVC_PQ = 7,          /* PQ entry message (832 bytes), PQ tool chunk word (4) */
    IPC_SVC_DISP = 9,        /* display command records (4 to 44 bytes) */
    IPC_SVC_PANEL_TOOL = 12, /* panel tool chunk word (4) */
    IPC_SVC_SDEBUG = 14      /* debug record (16) */
};

#endif /* DISPMW_WIRE_SERVICES_H */
