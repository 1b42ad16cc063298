// SPDX-License-Identifier: MIT
// peak_memory FILE PROGRAM ARGS...: runs PROGRAM and writes its peak
// resident memory in KiB to FILE, exiting with its status (128 + signal
// when killed).  A test that measures a program starts it through this
// small process, since a child keeps the peak of the process it was
// forked from: started from a large test, any program would look large.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_memory FILE PROGRAM ARGS...\n");
        return 125;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return 126;
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 126;
    if (FILE *out = std::fopen(argv[1], "w")) {
        std::fprintf(out, "%ld\n", usage.ru_maxrss);
        std::fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
