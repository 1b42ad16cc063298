/* SPDX-License-Identifier: MIT */
/* The call rate of THREADS threads calling MID_DISP_GetHue through the
 * library, the two displays of the simulated TV in turn, for the Python bindings' comparison
 * (test_threads.py makes the same measurement from Python threads):
 *   thread_rate THREADS CALLS_PER_THREAD
 * prints one line, "threads=8 calls=16000 seconds=0.101 rate=158000", and
 * exits 1 if any call failed. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "dispmw.h"

static long g_calls;
static int g_failed;
static pthread_barrier_t g_start;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void *work(void *arg)
{
    const uint32_t disp = (uint32_t)(uintptr_t)arg % 2;
    uint32_t hue = 0;
    int failed = 0;
    failed |= MID_DISP_GetHue(&hue, disp); /* this thread's connection, before the clock starts */
    pthread_barrier_wait(&g_start);
    for (long i = 0; i < g_calls; ++i)
        failed |= MID_DISP_GetHue(&hue, disp);
    if (failed)
        __atomic_store_n(&g_failed, 1, __ATOMIC_RELAXED);
    return NULL;
}

int main(int argc, char **argv)
{
    const long threads = argc > 1 ? strtol(argv[1], NULL, 10) : 8;
    g_calls = argc > 2 ? strtol(argv[2], NULL, 10) : 2000;
    if (threads < 1 || threads > 64 || g_calls < 1) {
        fprintf(stderr, "usage: thread_rate THREADS CALLS_PER_THREAD\n");
        return 2;
    }
    pthread_t ids[64];
    pthread_barrier_init(&g_start, NULL, (unsigned)threads + 1);
    for (long t = 0; t < threads; ++t)
        pthread_create(&ids[t], NULL, work, (void *)(uintptr_t)t);
    pthread_barrier_wait(&g_start);
    const double start = now();
    for (long t = 0; t < threads; ++t)
        pthread_join(ids[t], NULL);
    const double seconds = now() - start;
    const long total = threads * g_calls;
    printf("threads=%ld calls=%ld seconds=%.3f rate=%.0f\n", threads, total, seconds, (double)total / seconds);
    return g_failed ? 1 : 0;
}
