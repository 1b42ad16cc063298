# SPDX-License-Identifier: MIT
"""A small PNG reader for the simulator's snapshots: 8-bit truecolour, with or without alpha.

The standard library has zlib, which is all a PNG needs.  The simulator
writes its rows with the filter None or Up, and a pixel of those rows is
found from its own column alone, so pixel() is cheap on a full HD frame; any
other filter decodes the rows up to the pixel's in full.
"""

import struct
import zlib

_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PngError(ValueError):
    """Not a PNG this reader takes."""


def _paeth(a: int, b: int, c: int) -> int:
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


class Image:
    """A decoded PNG: width, height and pixel(x, y) -> (r, g, b)."""

    def __init__(self, data: bytes) -> None:
        if not data.startswith(_SIGNATURE):
            raise PngError("not a PNG (no signature)")
        pos = len(_SIGNATURE)
        header = None
        idat = []
        while pos + 8 <= len(data):
            length, kind = struct.unpack(">I4s", data[pos : pos + 8])
            body = data[pos + 8 : pos + 8 + length]
            if len(body) != length:
                raise PngError("a chunk runs past the end")
            if kind == b"IHDR":
                header = struct.unpack(">IIBBBBB", body)
            elif kind == b"IDAT":
                idat.append(body)
            elif kind == b"IEND":
                break
            pos += 12 + length
        if header is None:
            raise PngError("no IHDR chunk")
        self.width, self.height, depth, colour, _, _, interlace = header
        if depth != 8 or colour not in (2, 6) or interlace != 0:
            raise PngError(f"only 8-bit truecolour without interlace (depth {depth}, colour type {colour})")
        self._bpp = 3 if colour == 2 else 4
        self._stride = self.width * self._bpp
        self._raw = zlib.decompress(b"".join(idat))
        if len(self._raw) != self.height * (self._stride + 1):
            raise PngError("the image data has the wrong length")
        self._rows = {}  # rows decoded in full, by index

    def _filter(self, y: int) -> int:
        return self._raw[y * (self._stride + 1)]

    def _line(self, y: int) -> bytes:
        start = y * (self._stride + 1) + 1
        return self._raw[start : start + self._stride]

    def _row(self, y: int) -> bytes:
        """Row y in full, every filter undone (and the rows above it that it needs)."""
        if y in self._rows:
            return self._rows[y]
        start = y
        while start > 0 and self._filter(start) != 0 and start - 1 not in self._rows:
            start -= 1
        bpp = self._bpp
        for r in range(start, y + 1):
            prev = self._rows.get(r - 1, bytes(self._stride))
            raw, kind = self._line(r), self._filter(r)
            out = bytearray(raw)
            if kind == 1:
                for i in range(bpp, len(out)):
                    out[i] = (out[i] + out[i - bpp]) & 0xFF
            elif kind == 2:
                out = bytearray((a + b) & 0xFF for a, b in zip(raw, prev))
            elif kind == 3:
                for i in range(len(out)):
                    left = out[i - bpp] if i >= bpp else 0
                    out[i] = (out[i] + ((left + prev[i]) >> 1)) & 0xFF
            elif kind == 4:
                for i in range(len(out)):
                    left = out[i - bpp] if i >= bpp else 0
                    upleft = prev[i - bpp] if i >= bpp else 0
                    out[i] = (out[i] + _paeth(left, prev[i], upleft)) & 0xFF
            elif kind != 0:
                raise PngError(f"row {r}: unknown filter {kind}")
            self._rows[r] = bytes(out)
        return self._rows[y]

    def pixel(self, x: int, y: int) -> tuple:
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"({x}, {y}) is outside the {self.width}x{self.height} image")
        col = x * self._bpp
        # Walk up while the rows are None or Up: the column alone decides.
        top = y
        while top >= 0 and self._filter(top) == 2 and top not in self._rows:
            top -= 1
        if top >= 0 and top not in self._rows and self._filter(top) != 0:
            self._row(top)  # another filter: that row in full
        base = self._rows[top][col : col + 3] if top in self._rows else (
            self._line(top)[col : col + 3] if top >= 0 else bytes(3))
        value = list(base)
        for row in range(top + 1, y + 1):
            line = self._line(row)
            for k in range(3):
                value[k] = (value[k] + line[col + k]) & 0xFF
        return tuple(value)


def pixel(png: bytes, x: int, y: int) -> tuple:
    """(r, g, b) of the pixel at (x, y) of a PNG."""
    return Image(png).pixel(x, y)
