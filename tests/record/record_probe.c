/* SPDX-License-Identifier: MIT */
/*
 * A program that a recording must survive: it makes COUNT calls, then ends
 * as told.  Arguments after COUNT are only carried (the recorder keeps them).
 *
 *   record_probe exit|return|term|abort|fork|steps|infinite|fds|exec COUNT [ARG...]
 *     exit      exit(0) from a function
 *     return    return 0 from main
 *     term      print "ready", then wait for SIGTERM with its default action
 *     abort     abort(): a crash, which writes no closing line
 *     fork      then a child makes COUNT calls of its own (hue 100+i) and exits;
 *               the parent waits for it
 *     steps     COUNT calls, "ready", a line from stdin, again until its end
 *     infinite  one SetSaturation of +infinity and one of -infinity first
 *     fds       then prints the lowest free descriptor ("next fd N")
 *     exec      then executes itself in place as "return COUNT"
 */
#include "dispmw.h"

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void leave(void)
{
    exit(0);
}

static void calls(unsigned long count, uint32_t first)
{
    unsigned long i;

    for (i = 0; i < count; ++i)
        (void)MID_DISP_SetHue(first + (uint32_t)i, 0);
}

int main(int argc, char **argv)
{
    unsigned long count;

    if (argc < 3) {
        fprintf(stderr, "usage: record_probe exit|return|term|abort|fork|steps|infinite|fds|exec COUNT [ARG...]\n");
        return 2;
    }
    count = strtoul(argv[2], NULL, 0);
    if (strcmp(argv[1], "infinite") == 0) {
        (void)MID_DISP_SetSaturation(INFINITY, 0);
        (void)MID_DISP_SetSaturation(-INFINITY, 0);
    }
    if (strcmp(argv[1], "steps") == 0) {
        char line[64];
        uint32_t round = 0;

        do {
            calls(count, round * 1000u);
            ++round;
            printf("ready\n");
            fflush(stdout);
        } while (fgets(line, sizeof line, stdin) != NULL);
        return 0;
    }
    calls(count, 0);
    if (strcmp(argv[1], "fork") == 0) {
        int status = 0;
        const pid_t child = fork();

        if (child < 0)
            return 1;
        if (child == 0) {
            calls(count, 100);
            exit(0);
        }
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 1;
    }
    if (strcmp(argv[1], "exec") == 0) {
        execl("/proc/self/exe", argv[0], "return", argv[2], (char *)NULL);
        return 1;
    }
    if (strcmp(argv[1], "fds") == 0) {
        const int fd = dup(0);

        printf("next fd %d\n", fd);
        return fd >= 0 ? 0 : 1;
    }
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
