# SPDX-License-Identifier: MIT
"""The value types of dispmw: windows, the video colour adjustment, the error."""

from typing import NamedTuple, Optional


class Window(NamedTuple):
    """A DispWindow: start and size, each a signed 32-bit value.

    A plain tuple of four ints is taken wherever a Window is.
    """

    x: int
    y: int
    w: int
    h: int


class VideoFca(NamedTuple):
    """The video colour adjustment of a video plane (VideoFca), member by member.

    The names are dispctl's options: reserved0 is bReserved (u8), reserved1
    is wReserved (u16); hue, satsin and satcos are u16, saturation u8.
    """

    hue: int = 0
    satsin: int = 0
    satcos: int = 0
    reserved0: int = 0
    saturation: int = 0
    reserved1: int = 0


class CallError(Exception):
    """A function of the library answered 1.

    function: the C function's name ("MID_DISP_SetHue").
    result: what the driver answered (the IPC call's result), or None when
    it is not known: the library failed before the driver (no chunk device,
    a refused argument), or another IPC_FunctionCall stands in front of the
    module's in this process (a preloaded tracer).
    """

    def __init__(self, function: str, result: Optional[int], message: str) -> None:
        super().__init__(message)
        self.function = function
        self.result = result

    def __reduce__(self):
        return (type(self), (self.function, self.result, str(self)))


# Shown, pickled and documented as dispmw.CallError, the name callers use.
CallError.__module__ = "dispmw"
