# SPDX-License-Identifier: MIT
"""The pytest plugin as pytest users run it: loaded or kept out by name, under
pytest-xdist, from pytest.main(), with interpreter options, and killed."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

TOOL_TEST = """
import dispmw

def test_tool_block(dispsim):
    payload = bytes(range(64))
    dispmw.panel_tool_write((0xCA1, 0, len(payload), 0), 4096, payload)
    assert dispmw.panel_tool_read((0xCA1, 0, 0, 0), 4096).payload == payload
"""


def pytest_run(tmp_path, test_text, *args, interpreter=(), env=None, timeout=120):
    test = tmp_path / "test_user.py"
    test.write_text(test_text)
    clean = {k: v for k, v in os.environ.items()
             if k not in ("LD_PRELOAD", "DISPSIM_SOCKET", "PYTEST_ADDOPTS") and not k.startswith("PYTEST_XDIST")}
    clean.update(env or {})
    done = subprocess.run([sys.executable, *interpreter, "-m", "pytest", "-p", "no:cacheprovider", "-q", *args,
                           str(test)], capture_output=True, text=True, env=clean, cwd=tmp_path, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


LOADING = [
    # name, pytest's arguments, its environment, exit status, what it says
    ("by its entry point", [], {}, 0, "1 passed"),
    ("by name", ["-p", "dispmw.pytest_plugin"], {}, 0, "1 passed"),
    ("by name alone", ["-p", "dispmw.pytest_plugin"], {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, 0, "1 passed"),
    ("kept out", ["-p", "no:dispmw.pytest_plugin"], {}, 1, "fixture 'dispsim' not found"),
    ("no autoload, no name", [], {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, 1, "fixture 'dispsim' not found"),
]


@pytest.mark.parametrize("name,args,env,status,says", LOADING, ids=[c[0] for c in LOADING])
def test_the_plugin_loads_by_one_name(tmp_path, name, args, env, status, says):
    rc, out = pytest_run(tmp_path, TOOL_TEST, *args, env=env)
    assert rc == status and says in out, out
    assert "already registered" not in out


XDIST_TEST = """
import json, os
import pytest
import dispmw

@pytest.mark.parametrize("n", range(16))
def test_tool_block(dispsim, n):
    payload = bytes([n]) * 32
    dispmw.panel_tool_write((0x100 + n, 0, len(payload), 0), 4096, payload)
    assert dispmw.panel_tool_read((0x100 + n, 0, 0, 0), 4096).payload == payload
    line = [os.environ["PYTEST_XDIST_WORKER"], dispsim.status()["pid"], str(dispsim.directory)]
    with open(os.environ["REPORT"], "a") as f:
        f.write(json.dumps(line) + "\\n")
"""


def test_under_xdist_every_worker_has_its_daemon_and_its_tool_transfers(tmp_path):
    pytest.importorskip("xdist")
    report = tmp_path / "report"
    rc, out = pytest_run(tmp_path, XDIST_TEST, "-n", "4", env={"REPORT": str(report)})
    assert rc == 0 and "16 passed" in out, out
    lines = [json.loads(line) for line in report.read_text().splitlines()]
    daemons = {}
    for worker, pid, folder in lines:
        daemons.setdefault(worker, set()).add((pid, folder))
    assert sorted(daemons) == ["gw0", "gw1", "gw2", "gw3"]
    assert all(len(d) == 1 for d in daemons.values())  # one daemon per worker
    pids = {pid for d in daemons.values() for pid, _ in d}
    assert len(pids) == 4
    for d in daemons.values():
        for pid, folder in d:
            assert not os.path.exists(f"/proc/{pid}") and not os.path.exists(folder)


HARNESS = """
import json, sys
import pytest
codes = [int(pytest.main(["-q", "-p", "no:cacheprovider", sys.argv[1]])) for _ in range(2)]
with open(sys.argv[2], "w") as f:
    json.dump(codes, f)
"""


def test_pytest_main_returns_each_time_and_the_harness_writes_its_report(tmp_path):
    (tmp_path / "test_user.py").write_text(TOOL_TEST)
    harness = tmp_path / "harness.py"
    harness.write_text(HARNESS)
    report = tmp_path / "report.json"
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DISPSIM_SOCKET")}
    done = subprocess.run([sys.executable, str(harness), "test_user.py", str(report)], capture_output=True,
                          text=True, env=env, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(report.read_text()) == [0, 0]
    assert done.stdout.count("1 passed") == 2, done.stdout


DEV_TEST = """
import sys
import dispmw

def test_interpreter_options_hold(dispsim):
    assert sys.flags.dev_mode
    assert "error::UserWarning" in sys.warnoptions
    dispmw.pq_tool_write(None, b"abc")
    assert dispmw.pq_tool_read((0, 0, 0, 1)).payload == b"abc"
"""


def test_interpreter_options_reach_the_tests(tmp_path):
    rc, out = pytest_run(tmp_path, DEV_TEST, interpreter=("-X", "dev", "-W", "error::UserWarning"))
    assert rc == 0 and "1 passed" in out, out
    assert "ResourceWarning" not in out  # dev mode shows every file or pipe left open


HANG_TEST = """
import json, os, time

def test_hangs(dispsim):
    report = os.environ["REPORT"]
    with open(report + ".part", "w") as f:
        json.dump([dispsim.status()["pid"], str(dispsim.directory)], f)
    os.rename(report + ".part", report)
    time.sleep(120)
"""


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_killed_pytest_takes_its_daemon_and_folder_with_it(tmp_path, how):
    report = tmp_path / "report"
    (tmp_path / "test_user.py").write_text(HANG_TEST)
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DISPSIM_SOCKET")}
    env["REPORT"] = str(report)
    run = subprocess.Popen([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "test_user.py"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 60
        while not report.exists() and time.monotonic() < deadline and run.poll() is None:
            time.sleep(0.02)
        pid, folder = json.loads(report.read_text())
        assert os.path.exists(f"/proc/{pid}") and os.path.isdir(folder)
        run.send_signal(how)
        run.wait(10)
        killed = time.monotonic()
        # Gone within milliseconds; the bound only stops a hung test.
        while (os.path.exists(f"/proc/{pid}") or os.path.exists(folder)) and time.monotonic() - killed < 20:
            time.sleep(0.01)
        took = time.monotonic() - killed
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert not os.path.exists(f"/proc/{pid}"), "dispsimd outlived its pytest"
    assert not os.path.exists(folder), "the simulator's folder outlived its pytest"
    print(f"{how.name}: daemon and folder gone {took * 1000:.0f} ms after pytest ended")
