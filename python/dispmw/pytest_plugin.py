# SPDX-License-Identifier: MIT
"""The pytest plugin of dispmw: the `dispsim` fixture.

Loaded by its entry point (pytest11, named "dispmw.pytest_plugin" like the
module) wherever the package is installed or on PYTHONPATH, or by name:
`pytest -p dispmw.pytest_plugin`; `-p no:dispmw.pytest_plugin` keeps it out.

    def test_hue(dispsim):
        dispmw.set_hue(0, 0x33)
        assert dispmw.get_hue(0) == 0x33
        dispsim.fault("fail SetHue result -5")

One private dispsimd serves the whole session (started at the first test
that asks for it, stopped at the end; under pytest-xdist one per worker);
before each test it is reset and its fault rules cleared, and its trace is
marked, so each test starts from the defaults and sees its own trace.  The
fixture is a dispmw.sim.Simulator: the daemon ends with the pytest that
started it, however that ends, and the tool transfers reach its chunk
memory in this very process (no preload, no second pytest).
"""

import pytest

from . import sim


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
