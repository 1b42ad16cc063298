# SPDX-License-Identifier: MIT
"""dispmw: the display middleware library from Python.

One function per export of libdispmw, named as dispctl names it with "_"
(MID_DISP_SetSrcWin is set_src_win), its arguments in dispctl's order and by
keyword with dispctl's names.  Setters return None, getters their value or a
named tuple of several; a failed call raises CallError.  docs/python.md has
the whole story; dispmw.sim and dispmw.pytest_plugin run a driver simulator
for tests.
"""

from ._types import CallError, VideoFca, Window
from ._dispmw import *  # noqa: F401,F403  (every function and its named tuple)
from ._dispmw import __version__, _exports, library_version

__all__ = ["CallError", "VideoFca", "Window", "library_version"] + [
    e["name"] for e in _exports
] + sorted({e["tuple"].__name__ for e in _exports if e["tuple"] is not None})
