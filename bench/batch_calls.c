/* SPDX-License-Identifier: MIT */
/* The C side of dispctl's batch benchmark: the calls of a 10,000-line batch
 * (set-sys-mode 4 and get-sys-mode in turn) made by a program through the
 * library, to the same driver.  Prints the figure as one line:
 *   calls=10000 seconds=0.812 per_call_us=81.2
 * and exits 1 if any call failed or a query answered anything but 4.
 *   batch_calls [CALLS]
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "dispmw.h"

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    const long calls = argc > 1 ? strtol(argv[1], NULL, 10) : 10000;
    int failed = 0;
    const double start = now();
    for (long i = 0; i < calls; ++i) {
        if (i % 2 == 0) {
            failed |= MID_DISP_SetSysMode(4);
        } else {
            uint32_t mode = 0;
            failed |= MID_DISP_GetSysMode(&mode);
            failed |= mode != 4;
        }
    }
    const double took = now() - start;
    printf("calls=%ld seconds=%.3f per_call_us=%.1f\n", calls, took, calls > 0 ? took / (double)calls * 1e6 : 0.0);
    return failed ? 1 : 0;
}
