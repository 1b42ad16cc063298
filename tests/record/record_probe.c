/* SPDX-License-Identifier: MIT */
/*
 * A program that a recording must survive: it makes COUNT calls, then ends
 * as told.
 *
 *   record_probe exit|return|term|abort COUNT
 *     exit    exit(0) from a function
 *     return  return 0 from main
 *     term    print "ready", then wait for SIGTERM with its default action
 *     abort   abort(): a crash, which writes no closing line
 */
#include "dispmw.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void leave(void)
{
    exit(0);
}

int main(int argc, char **argv)
{
    unsigned long count;
    unsigned long i;

    if (argc != 3) {
        fprintf(stderr, "usage: record_probe exit|return|term|abort COUNT\n");
        return 2;
    }
    count = strtoul(argv[2], NULL, 0);
    for (i = 0; i < count; ++i)
        (void)MID_DISP_SetHue((uint32_t)i, 0);
    if (strcmp(argv[1], "exit") == 0)
        leave();
    if (strcmp(argv[1], "term") == 0) {
        printf("ready\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    if (strcmp(argv[1], "abort") == 0)
        abort();
    return 0;
}
