# SPDX-License-Identifier: MIT
"""The pytest plugin of dispmw: the `dispsim` fixture.

Loaded by its entry point (pytest11, "dispmw.pytest_plugin") wherever the
package is installed or on PYTHONPATH, or by name: `pytest -p
dispmw.pytest_plugin`.

    def test_hue(dispsim):
        dispmw.set_hue(0, 0x33)
        assert dispmw.get_hue(0) == 0x33
        dispsim.fault("fail SetHue result -5")

One private dispsimd serves the whole session (started at the first test
that asks for it, stopped at the end); before each test it is reset and its
fault rules cleared, and its trace is marked, so each test starts from the
defaults and sees its own trace.  The fixture is a dispmw.sim.Simulator.

Tool transfers need the chunk memory stand-in in the process, preloaded: a
library's open() and ioctl() are bound when it loads, before any Python code
could step in.  So when the collected tests use the fixture and the stand-in
is not loaded yet, the plugin runs pytest again, once, at the end of the
collection, with the stand-in appended to LD_PRELOAD (as `dispsim run`
does) and the same arguments; nothing has run by then.  Sessions that do
not use the fixture are left alone.  DISPMW_PYTEST_PRELOAD=0 turns this off
(the transfers then fail unless LD_PRELOAD already has the stand-in).
"""

import os
import sys

import pytest

from . import sim

_AGAIN = "DISPMW_PYTEST_AGAIN"  # set in the pytest that the plugin started
_FIXTURE = "dispsim"


def _preload_wanted() -> bool:
    return os.environ.get("DISPMW_PYTEST_PRELOAD", "1") not in ("0", "")


@pytest.hookimpl(tryfirst=True)
def pytest_collection_finish(session):
    if not _preload_wanted() or sim.chunkmem_loaded() or session.config.option.collectonly:
        return
    if not any(_FIXTURE in getattr(item, "fixturenames", ()) for item in session.items):
        return
    if os.environ.get(_AGAIN) or os.environ.get("PYTEST_XDIST_WORKER"):
        # Started again already, or a worker that its controller runs: set
        # LD_PRELOAD for the whole run instead.
        sys.stderr.write("dispmw: the chunk memory stand-in is not loaded: tool transfers will fail\n")
        return
    try:
        standin = sim.find_chunkmem()
    except sim.SimulatorError as e:
        sys.stderr.write(f"dispmw: {e}: tool transfers will fail\n")
        return
    config = session.config
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD", ""), str(standin)) if p)
    env[_AGAIN] = "1"
    args = [sys.executable, "-m", "pytest", *config.invocation_params.args]
    terminal = config.pluginmanager.get_plugin("terminalreporter")
    if terminal is not None:
        terminal.write_line(f"dispmw: running pytest again with LD_PRELOAD={env['LD_PRELOAD']} (tool transfers)")
    sys.stdout.flush()
    sys.stderr.flush()
    os.chdir(config.invocation_params.dir)
    os.execve(sys.executable, args, env)


@pytest.fixture(scope="session")
def dispsim_session():
    """The session's simulator, started once."""
    simulator = sim.Simulator().start()
    try:
        yield simulator
    finally:
        simulator.stop()


@pytest.fixture
def dispsim(dispsim_session):
    """The session's simulator, reset, its rules cleared and its trace marked for this test."""
    dispsim_session.reset()
    dispsim_session.clear()
    dispsim_session.mark()
    yield dispsim_session
