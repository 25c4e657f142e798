#!/usr/bin/env python3
"""Draws the framework's logo (a skiff under sail in a round badge) as a PNG.

Standard library only (zlib + struct), so anyone can regenerate it:
    python3 tools/make_logo.py assets/logo.png
Each pixel is supersampled 4x4 for smooth edges.
"""
import math
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4

NAVY = (31, 45, 68)
WHITE = (255, 255, 255)
MIST = (214, 224, 235)
RED = (217, 52, 43)
SEA = (74, 144, 194)
MAST = (240, 240, 240)


def in_triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    d1, d2, d3 = side(a, b), side(b, c), side(c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def in_hull(x, y):
    # A trapezoid: wide deck, narrower keel, raised bow on the right.
    if not 0.62 <= y <= 0.74:
        return False
    t = (y - 0.62) / 0.12
    left = 0.20 + 0.10 * t
    right = 0.84 - 0.12 * t
    return left <= x <= right


def colour_at(x, y):
    """Colour of the point (x, y) in unit coordinates, or None outside the badge."""
    dx, dy = x - 0.5, y - 0.5
    if dx * dx + dy * dy > 0.48 * 0.48:
        return None
    wave = 0.76 + 0.015 * math.sin(x * 2 * math.pi * 4)
    if y >= wave:
        return SEA
    if in_hull(x, y):
        return RED
    if 0.485 <= x <= 0.505 and 0.14 <= y <= 0.62:
        return MAST
    if in_triangle(x, y, (0.51, 0.16), (0.51, 0.58), (0.80, 0.58)):
        return WHITE
    if in_triangle(x, y, (0.475, 0.22), (0.475, 0.58), (0.24, 0.58)):
        return MIST
    return NAVY


def render():
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / SIZE,
                                  (py + (sy + 0.5) / SAMPLES) / SIZE)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                row += bytes((r // a, g // a, b // a, 255 * a // n))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "assets/logo.png"
    with open(out, "wb") as f:
        f.write(png(render()))
