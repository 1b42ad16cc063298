# SPDX-License-Identifier: MIT
"""Simulator.start() and stop() as a caller sees them: a start that tells the
truth, every failure a SimulatorError, and the caller's DISPSIM_SOCKET back."""

import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from dispmw import sim

BOGUS = ["--carveout-size", "bogus"]
SAID = "dispsimd: --carveout-size: 'bogus' is not a size"


def test_every_failing_start_raises_with_the_daemons_message_and_status(tmp_path, monkeypatch):
    # The daemon exits at once; many starts used to take its closed stderr
    # for "ready".
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    began = time.monotonic()
    for _ in range(300):
        simulator = sim.Simulator(extra_args=BOGUS)
        with pytest.raises(sim.SimulatorError) as failed:
            simulator.start(point_module=False)
        assert str(failed.value) == f"dispsimd did not start: {SAID} (exit status 2)"
        assert failed.value.status == 2
        assert not simulator.running
    took = time.monotonic() - began
    assert list(tmp_path.iterdir()) == []  # no folder left behind
    print(f"300 failing starts: {took:.1f} s")


def test_a_daemon_that_says_listening_but_does_not_answer_is_no_start(tmp_path, monkeypatch):
    fake = tmp_path / "dispsimd"
    fake.write_text('#!/bin/sh\necho "dispsimd: listening on $2" >&2\nexit 3\n')
    fake.chmod(0o700)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(sim.SimulatorError) as failed:
        sim.Simulator(daemon=fake, control=sim.find_control(sim.find_daemon())).start(point_module=False)
    # Its line said it listened; only an answer would have made it a start.
    said = str(failed.value)
    assert said.startswith(f"dispsimd did not start: dispsimd: listening on {tmp_path}/dispsim."), said
    assert said.endswith("/driver (exit status 3)") and failed.value.status == 3, said
    assert [p.name for p in tmp_path.iterdir()] == ["dispsimd"]


def test_a_tmpdir_that_cannot_hold_the_folder_is_a_simulator_error(tmp_path, monkeypatch):
    (tmp_path / "file").write_text("")
    for tmpdir, why in ((tmp_path / "missing", "No such file or directory"), (tmp_path / "file", "Not a directory")):
        monkeypatch.setenv("TMPDIR", str(tmpdir))
        with pytest.raises(sim.SimulatorError) as failed:
            sim.Simulator().start()
        assert str(failed.value) == f"cannot make the simulator's folder in {tmpdir} (TMPDIR): {why}"


def test_an_unwritable_tmpdir_is_a_simulator_error(tmp_path):
    # Root writes anywhere: the start runs as nobody, in a folder of root's.
    if os.geteuid() != 0:
        pytest.skip("needs root to run the start as another user")
    closed = tmp_path / "closed"
    closed.mkdir(mode=0o755)
    tmp_path.chmod(0o755)
    code = textwrap.dedent("""
        from dispmw import sim
        try:
            sim.Simulator().start()
        except sim.SimulatorError as e:
            print(type(e).__name__, e)
    """)
    env = dict(os.environ, TMPDIR=str(closed), HOME="/")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, user=65534,
                          group=65534, extra_groups=[], cwd="/", timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"SimulatorError cannot make the simulator's folder in {closed} (TMPDIR): Permission denied\n"
    assert stat.S_IMODE(closed.stat().st_mode) == 0o755 and list(closed.iterdir()) == []


def test_stop_puts_back_the_callers_dispsim_socket(monkeypatch):
    monkeypatch.setenv("DISPSIM_SOCKET", "/run/theirs/driver")
    outer = sim.Simulator().start()
    try:
        assert os.environ["DISPSIM_SOCKET"] == str(outer.socket)
        with sim.Simulator() as inner:
            assert os.environ["DISPSIM_SOCKET"] == str(inner.socket)
        assert os.environ["DISPSIM_SOCKET"] == str(outer.socket)
        assert not inner.socket.exists()
    finally:
        outer.stop()
    assert os.environ["DISPSIM_SOCKET"] == "/run/theirs/driver"
    outer.stop()  # twice: nothing more
    assert os.environ["DISPSIM_SOCKET"] == "/run/theirs/driver"
    monkeypatch.delenv("DISPSIM_SOCKET")
    with sim.Simulator():
        pass
    assert "DISPSIM_SOCKET" not in os.environ


def test_a_failed_start_leaves_dispsim_socket_alone(tmp_path, monkeypatch):
    monkeypatch.setenv("DISPSIM_SOCKET", "/run/theirs/driver")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    with pytest.raises(sim.SimulatorError):
        sim.Simulator(extra_args=BOGUS).start()
    assert os.environ["DISPSIM_SOCKET"] == "/run/theirs/driver"
