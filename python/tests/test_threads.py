# SPDX-License-Identifier: MIT
"""Eight Python threads against one, calling through the simulator: the GIL is
released around each call, so the rate grows with the threads.  The same for
a C program (thread_rate.c) is printed beside it."""

import os
import subprocess
import threading
import time

import pytest

import dispmw

CALLS = 2000
# A held GIL makes eight threads no faster than one.  The rate of one thread
# swings with where the scheduler puts the client and the daemon's thread
# (12,000 to 60,000 calls/s here), and the C program's gain with it, so the
# figures are the median of three rounds and the bound is taken against the
# C program's gain measured beside them; on a machine so busy that the C
# program itself gains less than 2.5 times the test says so and skips.
ROUNDS = 3


def median(values):
    return sorted(values)[len(values) // 2]


def python_rate(threads):
    start = threading.Barrier(threads + 1)

    def work(disp):
        dispmw.get_hue(disp % 2)  # this thread's connection, before the clock starts (the TV has displays 0 and 1)
        start.wait()
        for _ in range(CALLS):
            dispmw.get_hue(disp % 2)

    pool = [threading.Thread(target=work, args=(d,)) for d in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in pool:
        t.join()
    return threads * CALLS / (time.perf_counter() - began)


def c_rate(threads):
    program = os.environ.get("DISPMW_THREAD_RATE")
    if not program:
        return None
    done = subprocess.run([program, str(threads), str(CALLS)], capture_output=True, text=True, check=True)
    return float(done.stdout.split("rate=")[1])


def test_eight_threads_call_faster_than_one(dispsim):
    # The cores this process may run on (taskset), not the machine's.
    if len(os.sched_getaffinity(0)) < 4:
        pytest.skip("fewer than 4 cores: no parallel calls to measure")
    rounds = []
    for _ in range(ROUNDS):
        one, eight = python_rate(1), python_rate(8)
        c_one, c_eight = c_rate(1), c_rate(8)
        rounds.append((one, eight, eight / one, c_one, c_eight, c_eight / c_one if c_one else None))
    one, eight, gain = median([r[0] for r in rounds]), median([r[1] for r in rounds]), median([r[2] for r in rounds])
    line = f"python: 1 thread {one:.0f} calls/s, 8 threads {eight:.0f} calls/s ({gain:.1f}x)"
    least = 2.0
    if rounds[0][3]:
        c_one, c_eight = median([r[3] for r in rounds]), median([r[4] for r in rounds])
        c_gain = median([r[5] for r in rounds])
        line += f"; C: 1 thread {c_one:.0f} calls/s, 8 threads {c_eight:.0f} calls/s ({c_gain:.1f}x)"
        least = max(1.3, 0.4 * c_gain)
    print("\n" + line + " (medians of %d rounds)" % ROUNDS)
    if rounds[0][3] and c_gain < 2.5:
        # A busy machine: the C program's threads gain little themselves, so
        # no figure here could tell a released GIL from a held one.
        pytest.skip("the machine is too busy to show parallel calls: " + line)
    assert gain >= least, line
