/* SPDX-License-Identifier: MIT */
/*
 * A program of another project: the installed header, the installed
 * library, one query and one command.  It prints the header's version and
 * both results, and fails if the library answered what no build of it can.
 */
#include <dispmw.h>

#include <stdio.h>

int main(void)
{
    DispWindow window = {0, 0, 1920, 1080};
    uint32_t version = 0xffffffffu;
    int result;

    MID_DISP_GetVersion(&version);
    result = MID_DISP_SetSrcWin(1, window);
    printf("dispmw %s: MID_DISP_GetVersion %u, MID_DISP_SetSrcWin %d\n", DISPMW_VERSION_STRING, (unsigned)version,
           result);
    /* 0 from the dry-run stand-in, 1 where no driver answers. */
    return version == 0 && (result == 0 || result == 1) ? 0 : 1;
}
