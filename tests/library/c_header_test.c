/* SPDX-License-Identifier: MIT */
/* The public header from strict C99: declarations, types and linkage. */
#include "dispmw.h"

#include <stdio.h>
#include <string.h>

/* The header brings the version macros, usable in #if, and they carry the
 * project's version that CMake passes in as EXPECTED_VERSION_*. */
#if !defined(DISPMW_VERSION_MAJOR) || !defined(DISPMW_VERSION_MINOR) || !defined(DISPMW_VERSION_PATCH) || \
    !defined(DISPMW_VERSION_STRING)
#error "dispmw.h does not define DISPMW_VERSION_MAJOR, _MINOR, _PATCH and _STRING"
#endif
#if !defined(EXPECTED_VERSION_MAJOR) || !defined(EXPECTED_VERSION_STRING)
#error "EXPECTED_VERSION_* not given: the build passes the project version"
#endif
#if DISPMW_VERSION_MAJOR != EXPECTED_VERSION_MAJOR || DISPMW_VERSION_MINOR != EXPECTED_VERSION_MINOR || \
    DISPMW_VERSION_PATCH != EXPECTED_VERSION_PATCH
#error "the version macros of dispmw.h are not the project version"
#endif

static unsigned char last_msg[64];
static uint32_t last_service, last_length;

/* This program's own transport takes over the library's calls. */
int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength)
{
    last_service = dService;
    last_length = dLength;
    memcpy(last_msg, pMsg, dLength < sizeof last_msg ? dLength : sizeof last_msg);
    return 0;
}

int main(void)
{
    static const unsigned char expected[8] = {29, 0, 0, 0, 0x11, 0x22, 0x33, 0};
    uint32_t version = 0xffffffffu;

    if (MID_DISP_SetBgColor(0x11, 0x22, 0x33) != 0 || last_service != 9 || last_length != 8 ||
        memcmp(last_msg, expected, sizeof expected) != 0) {
        fputs("MID_DISP_SetBgColor did not send its record\n", stderr);
        return 1;
    }
    if (strcmp(DISPMW_VERSION_STRING, EXPECTED_VERSION_STRING) != 0) {
        fprintf(stderr, "DISPMW_VERSION_STRING is \"%s\", the project version \"%s\"\n", DISPMW_VERSION_STRING,
                EXPECTED_VERSION_STRING);
        return 1;
    }
    MID_DISP_GetVersion(&version);
    if (version != 0) {
        fputs("MID_DISP_GetVersion did not answer 0\n", stderr);
        return 1;
    }
    return 0;
}
