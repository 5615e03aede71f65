#!/usr/bin/env python3
"""Draws Vessaro's icon (a speech bubble on a rounded green tile) and writes every size the
program and its bundle use: icons/icon.png (512), 32x32.png, 128x128.png, 128x128@2x.png,
icon.ico and icon.icns. Standard library only; run it again after changing the drawing."""

import math
import struct
import zlib
from pathlib import Path

ICONS = Path(__file__).resolve().parent.parent / "icons"

TOP = (38, 166, 132)
BOTTOM = (18, 94, 77)
WHITE = (255, 255, 255)


def rounded_box(px, py, cx, cy, hw, hh, r):
    """Signed distance from a point to a rounded rectangle (negative inside)."""
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def triangle(px, py, a, b, c):
    """Signed distance to a triangle; good enough near its edges for anti-aliasing."""
    def edge(p0, p1):
        ex, ey = p1[0] - p0[0], p1[1] - p0[1]
        length = math.hypot(ex, ey)
        return ((px - p0[0]) * ey - (py - p0[1]) * ex) / length
    return max(edge(a, b), edge(b, c), edge(c, a))


def coverage(distance, pixel):
    return min(max(0.5 - distance / pixel, 0.0), 1.0)


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def render(size):
    s = float(size)
    pixel = 1.0 / s
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            px, py = (x + 0.5) / s, (y + 0.5) / s
            tile = coverage(rounded_box(px, py, 0.5, 0.5, 0.46, 0.46, 0.11), pixel)
            colour = blend(TOP, BOTTOM, py)
            bubble = rounded_box(px, py, 0.5, 0.45, 0.27, 0.19, 0.09)
            tail = triangle(px, py, (0.33, 0.58), (0.44, 0.62), (0.29, 0.77))
            ink = coverage(min(bubble, tail), pixel)
            colour = blend(colour, WHITE, ink)
            for dot_x in (0.38, 0.5, 0.62):
                dot = math.hypot(px - dot_x, py - 0.45) - 0.038
                colour = blend(colour, BOTTOM, coverage(dot, pixel))
            row += bytes(round(c) for c in colour) + bytes([round(255 * tile)])
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in render(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    # PNG-compressed entries; a width or height of 0 means 256.
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    sizes = {n: png(n) for n in (16, 32, 48, 128, 256, 512)}
    ICONS.mkdir(exist_ok=True)
    (ICONS / "icon.png").write_bytes(sizes[512])
    (ICONS / "32x32.png").write_bytes(sizes[32])
    (ICONS / "128x128.png").write_bytes(sizes[128])
    (ICONS / "128x128@2x.png").write_bytes(sizes[256])
    (ICONS / "icon.ico").write_bytes(ico([(n, sizes[n]) for n in (16, 32, 48, 256)]))
    (ICONS / "icon.icns").write_bytes(
        icns([(b"ic07", sizes[128]), (b"ic08", sizes[256]), (b"ic09", sizes[512])]))


if __name__ == "__main__":
    main()
