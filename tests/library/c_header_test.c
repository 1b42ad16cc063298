/* The public header from strict C99: declarations, types and linkage. */
#include "dispmw.h"

#include <stdio.h>
#include <string.h>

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
    MID_DISP_GetVersion(&version);
    if (version != 0) {
        fputs("MID_DISP_GetVersion did not answer 0\n", stderr);
        return 1;
    }
    return 0;
}
