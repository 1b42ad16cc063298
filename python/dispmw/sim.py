# SPDX-License-Identifier: MIT
"""dispmw.sim: a private driver simulator (dispsimd) for a test, and its control.

    with Simulator() as sim:        # starts dispsimd, points the module at it
        dispmw.set_hue(0, 0x33)
        assert sim.state()["settings"] ...
        sim.fault("fail SetHue result -5")
        png = sim.snapshot()
        r, g, b = sim.pixel(960, 540)

Through the simulator's launcher, as `dispsim run` starts its daemon: it
listens on a socket in a fresh private (0700) directory; start() returns
once it answers a control request.  The daemon watches a pipe whose other
end only this process holds, so it ends with this process however that
ends, and its keeper removes the directory; stop() closes the pipe (the
daemon stops as at SIGTERM; SIGKILL after 10 s).  The control goes through
the `dispsim` tool beside the daemon.
The module's tool transfers reach the simulator's chunk memory without a
preload: start() binds the library's chunk device calls to the stand-in.

The parts are found as `dispsim run` finds them: $DISPSIM_DAEMON, else the
build tree this package was built in (<build>/sim/dispsimd), else dispsimd
on PATH, else /usr/bin/dispsimd; `dispsim` beside the daemon; the chunk
memory stand-in from $DISPSIM_CHUNKMEM, else chunkmem/ beside the daemon
(a build tree) or LIBDIR/dispmw/ (installed).
"""

import json
import os
import shutil
import subprocess
import sysconfig
import tempfile
import time
import warnings
from pathlib import Path
from typing import List, Optional

from . import _dispmw, _png

CHUNKMEM = "libdispsim-chunkmem.so"


class SimulatorError(RuntimeError):
    """The simulator could not be found, started or steered.

    status: the daemon's exit status when it ended at the start, else None.
    """

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.status = status


def _is_file(path) -> bool:
    return path is not None and Path(path).is_file()


def find_daemon() -> Path:
    """The dispsimd to start."""
    named = os.environ.get("DISPSIM_DAEMON")
    if named:
        if not _is_file(named):
            raise SimulatorError(f"DISPSIM_DAEMON is {named}, which is no file")
        return Path(named)
    # A build tree: <build>/python/dispmw/sim.py beside <build>/sim/dispsimd.
    built = Path(__file__).resolve().parents[2] / "sim" / "dispsimd"
    if _is_file(built):
        return built
    on_path = shutil.which("dispsimd")
    if on_path:
        return Path(on_path)
    if _is_file("/usr/bin/dispsimd"):
        return Path("/usr/bin/dispsimd")
    raise SimulatorError("no dispsimd: install dispmw-sim, or set DISPSIM_DAEMON to BUILD/sim/dispsimd")


def find_control(daemon: Path) -> Path:
    """The dispsim beside a dispsimd."""
    beside = daemon.parent / "dispsim"
    if _is_file(beside):
        return beside
    on_path = shutil.which("dispsim")
    if on_path:
        return Path(on_path)
    raise SimulatorError(f"no dispsim beside {daemon} nor on PATH")


def find_chunkmem(daemon: Optional[Path] = None) -> Path:
    """The chunk memory stand-in, libdispsim-chunkmem.so."""
    named = os.environ.get("DISPSIM_CHUNKMEM")
    if named:
        if not _is_file(named):
            raise SimulatorError(f"DISPSIM_CHUNKMEM is {named}, which is no file")
        return Path(named)
    daemon = daemon or find_daemon()
    here = daemon.resolve().parent
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    candidates = [here / "chunkmem" / CHUNKMEM]
    if multiarch:
        candidates.append(here.parent / "lib" / multiarch / "dispmw" / CHUNKMEM)
    candidates += [here.parent / "lib" / "dispmw" / CHUNKMEM, here.parent / "lib64" / "dispmw" / CHUNKMEM]
    for c in candidates:
        if c.is_file():
            return c
    raise SimulatorError(f"no {CHUNKMEM} beside {daemon} (chunkmem/ or LIBDIR/dispmw/): set DISPSIM_CHUNKMEM to it")


def chunkmem_loaded() -> bool:
    """Whether this process has the chunk memory stand-in, preloaded or bound by a Simulator."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            return any(line.rstrip().endswith("/" + CHUNKMEM) for line in maps)
    except OSError:
        return False


_bound_chunkmem: Optional[Path] = None


def _reach_chunk_memory(daemon: Path) -> None:
    """Binds the library's chunk device calls to the simulator's stand-in, once per process.

    A preloaded stand-in (dispsim run, LD_PRELOAD) serves the library
    already; else the module binds the library's own open, ioctl and close
    to it, so no re-exec and no preload is needed.
    """
    global _bound_chunkmem
    if _bound_chunkmem is not None or chunkmem_loaded():
        return
    try:
        path = find_chunkmem(daemon)
        _dispmw._use_chunk_stand_in(str(path))
    except (SimulatorError, RuntimeError) as e:
        warnings.warn(f"dispmw: {e}: tool transfers will fail", RuntimeWarning, stacklevel=3)
        return
    _bound_chunkmem = path


class Simulator:
    """A dispsimd of its own on a private socket, and its control."""

    def __init__(self, daemon=None, control=None, extra_args=()):
        self.daemon = Path(daemon) if daemon else find_daemon()
        self.control = Path(control) if control else find_control(self.daemon)
        self._extra = list(extra_args)
        self.directory: Optional[Path] = None
        self.socket: Optional[Path] = None
        self.trace_file: Optional[Path] = None
        self._launcher = _dispmw._Launcher()
        self._started = False
        self._trace_mark = 0
        self._saved_socket: Optional[str] = None
        self._pointed = False

    # --- life -------------------------------------------------------------
    def start(self, point_module: bool = True) -> "Simulator":
        """Starts the daemon and returns once it answers; points DISPSIM_SOCKET at it.

        Any failure is a SimulatorError, with what the daemon said and its
        exit status when it ended.
        """
        if self._started:
            raise SimulatorError("the simulator is running already")
        try:
            self._launcher.start(str(self.daemon), "trace.json", ["--trace-format", "json", *self._extra])
        except RuntimeError as e:
            status = self._launcher.status
            raise SimulatorError(str(e), status if status >= 0 else None) from None
        self._started = True
        self.directory = Path(self._launcher.folder)
        self.socket = Path(self._launcher.socket)
        self.trace_file = self.directory / "trace.json"
        self._trace_mark = 0
        if point_module:
            _reach_chunk_memory(self.daemon)
            self._saved_socket = os.environ.get("DISPSIM_SOCKET")
            os.environ["DISPSIM_SOCKET"] = str(self.socket)
            self._pointed = True
        return self

    def stop(self) -> None:
        """Ends the daemon as SIGTERM does (SIGKILL after 10 s); removes the folder.

        Puts back the DISPSIM_SOCKET that start() replaced.
        """
        if self._started:
            self._started = False
            self._launcher.stop()
            self.directory = None
        if self._pointed:
            self._pointed = False
            if self._saved_socket is None:
                os.environ.pop("DISPSIM_SOCKET", None)
            else:
                os.environ["DISPSIM_SOCKET"] = self._saved_socket

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return self._started and self._launcher.running

    # --- control ----------------------------------------------------------
    def _dispsim(self, *args: str, binary: bool = False):
        if not self.running:
            raise SimulatorError("the simulator is not running")
        done = subprocess.run([str(self.control), "--socket", str(self.socket), *args], capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=30)
        if done.returncode != 0:
            why = done.stderr.decode("utf-8", "replace").strip()
            raise SimulatorError(f"dispsim {' '.join(args)}: {why or 'exit status %d' % done.returncode}")
        return done.stdout if binary else done.stdout.decode("utf-8")

    def state(self) -> dict:
        """What the model keeps, as `dispsim state --json` gives it."""
        return json.loads(self._dispsim("state", "--json"))

    def status(self) -> dict:
        return json.loads(self._dispsim("status", "--json"))

    def fault(self, rule: str) -> None:
        """Adds fault rules (docs/simulator.md), all or none: "fail SetHue result -5"."""
        self._dispsim("fault", rule)

    def faults(self) -> List[str]:
        """The rules in force, with the uses left."""
        return [line for line in self._dispsim("faults").splitlines() if line.strip()]

    def clear(self) -> None:
        """Drops every fault rule."""
        self._dispsim("clear")

    def reset(self) -> None:
        """The model and the tool blocks back to their defaults."""
        self._dispsim("reset")

    def snapshot(self, overlay: bool = False) -> bytes:
        """The panel's frame as PNG bytes (1920x1080)."""
        with tempfile.TemporaryDirectory(dir=self.directory) as scratch:
            path = Path(scratch) / "snapshot.png"
            args = ["snapshot", str(path)] + (["--overlay"] if overlay else [])
            self._dispsim(*args)
            return path.read_bytes()

    def frame(self) -> _png.Image:
        """The current frame, decoded: .width, .height, .pixel(x, y); one snapshot for many pixels."""
        return _png.Image(self.snapshot())

    def pixel(self, x: int, y: int) -> tuple:
        """(r, g, b) of the current frame at (x, y)."""
        return self.frame().pixel(x, y)

    def mark(self) -> None:
        """trace() starts after what was traced so far."""
        self._trace_mark = self.trace_file.stat().st_size if self.trace_file and self.trace_file.exists() else 0

    def trace(self, everything: bool = False) -> List[dict]:
        """The trace since the last mark, one dict per line (the JSON trace).

        By default only this process's calls and chunk requests; with
        everything=True also greetings, closes and control lines.
        """
        if self.trace_file is None or not self.trace_file.exists():
            return []
        with open(self.trace_file, "rb") as f:
            f.seek(self._trace_mark)
            lines = f.read().decode("utf-8", "replace").splitlines()
        records = [json.loads(line) for line in lines if line.strip().startswith("{")]
        if everything:
            return records
        pid = os.getpid()
        return [r for r in records if r.get("pid") == pid and ("command" in r or "chunk" in r)]

    def wait_for(self, predicate, timeout: float = 5.0, interval: float = 0.02):
        """Polls predicate() until it is true; returns its last value."""
        deadline = time.monotonic() + timeout
        value = predicate()
        while not value and time.monotonic() < deadline:
            time.sleep(interval)
            value = predicate()
        return value
