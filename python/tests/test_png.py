# SPDX-License-Identifier: MIT
"""The PNG reader behind Simulator.pixel(), on pictures made here with every filter."""

import random
import struct
import zlib

import pytest

from dispmw import _png


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def encode(width, height, pixels, filters, bpp=3):
    """A PNG of pixels (rows of bytes), row y written with filters[y % len(filters)]."""
    raw = bytearray()
    prev = bytes(width * bpp)
    for y, row in enumerate(pixels):
        kind = filters[y % len(filters)]
        out = bytearray()
        for i, v in enumerate(row):
            left = row[i - bpp] if i >= bpp else 0
            up = prev[i]
            upleft = prev[i - bpp] if i >= bpp else 0
            predictor = [0, left, up, (left + up) >> 1, paeth(left, up, upleft)][kind]
            out.append((v - predictor) & 0xFF)
        raw += bytes([kind]) + out
        prev = row
    colour = 2 if bpp == 3 else 6
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


@pytest.mark.parametrize("filters", [[0], [2], [0, 2, 2], [1], [3], [4], [0, 1, 2, 3, 4], [2, 4, 2, 1]])
@pytest.mark.parametrize("bpp", [3, 4])
def test_every_pixel_as_it_was_written(filters, bpp):
    rng = random.Random(sum(filters) * 10 + bpp)
    width, height = 7, 9
    pixels = [bytes(rng.randrange(256) for _ in range(width * bpp)) for _ in range(height)]
    image = _png.Image(encode(width, height, pixels, filters, bpp))
    assert (image.width, image.height) == (width, height)
    # Read in an order that uses both the column walk and whole rows.
    for y in reversed(range(height)):
        for x in range(width):
            assert image.pixel(x, y) == tuple(pixels[y][x * bpp : x * bpp + 3]), (x, y)


def test_what_it_refuses():
    with pytest.raises(_png.PngError, match="no signature"):
        _png.Image(b"GIF89a")
    with pytest.raises(_png.PngError, match="8-bit truecolour"):
        _png.Image(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 16, 2, 0, 0, 0)))
    image = _png.Image(encode(2, 2, [bytes(6), bytes(6)], [0]))
    with pytest.raises(IndexError):
        image.pixel(2, 0)
