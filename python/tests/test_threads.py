# SPDX-License-Identifier: MIT
"""The GIL is released around each call: while one thread's call waits on the
driver, the others run.  Shown with a driver that is stopped (SIGSTOP) for
the length of the wait, so no clock and no load can decide the result; the
rate of eight threads against one, and of the C program (thread_rate.c)
beside it, is printed as a figure, not judged."""

import os
import signal
import subprocess
import threading
import time

import dispmw

CALLS = 2000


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


def test_a_call_waiting_on_the_driver_lets_other_threads_run(dispsim):
    pid = dispsim._launcher.pid
    dispmw.get_hue(0)  # this thread's connection is made
    outcome = {}
    in_call = threading.Event()

    def call():
        in_call.set()
        try:
            outcome["value"] = dispmw.get_hue(0)
        except Exception as e:  # what the main thread asserts on
            outcome["error"] = e

    os.kill(pid, signal.SIGSTOP)
    try:
        caller = threading.Thread(target=call)
        caller.start()
        in_call.wait(10)
        # The driver cannot answer: the call is waiting.  A held GIL would
        # keep this thread from running at all until the call returned.
        steps = 0
        while caller.is_alive() and steps < 1000:
            steps += 1
            time.sleep(0)
        waiting = caller.is_alive()
    finally:
        os.kill(pid, signal.SIGCONT)
    caller.join(30)
    assert waiting, "the call returned while the driver was stopped: %r" % outcome
    assert steps == 1000, "the main thread ran %d steps during the call" % steps
    assert not caller.is_alive(), "the call did not end once the driver went on"
    assert "error" not in outcome, outcome["error"]


def test_the_rates_of_eight_threads_and_one_are_printed(dispsim):
    one, eight = python_rate(1), python_rate(8)
    line = f"python: 1 thread {one:.0f} calls/s, 8 threads {eight:.0f} calls/s ({eight / one:.1f}x)"
    c_one, c_eight = c_rate(1), c_rate(8)
    if c_one:
        line += f"; C: 1 thread {c_one:.0f} calls/s, 8 threads {c_eight:.0f} calls/s ({c_eight / c_one:.1f}x)"
    print("\n" + line)
    assert one > 0 and eight > 0
