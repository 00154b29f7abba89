#!/usr/bin/env python3
"""Draws the shell's pictures (application, tray and menu icons) as PNG files.

Run from this folder; the PNGs are committed beside it. Only the standard library is used:
each picture is a few shapes given as coverage functions, sampled 4x4 per pixel.
"""
import math
import struct
import zlib


def png(path, size, shapes):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            r = g = b = a = 0.0
            for colour, inside in shapes:
                cover = 0
                for sy in range(4):
                    for sx in range(4):
                        u = (x + (sx + 0.5) / 4) / size
                        v = (y + (sy + 0.5) / 4) / size
                        cover += inside(u, v)
                alpha = cover / 16 * colour[3] / 255
                # "over" compositing, straight alpha
                out_a = alpha + a * (1 - alpha)
                if out_a > 0:
                    r = (colour[0] * alpha + r * a * (1 - alpha)) / out_a
                    g = (colour[1] * alpha + g * a * (1 - alpha)) / out_a
                    b = (colour[2] * alpha + b * a * (1 - alpha)) / out_a
                a = out_a
            row += bytes([round(r), round(g), round(b), round(a * 255)])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


def rounded(x0, y0, x1, y1, radius):
    def inside(u, v):
        cx = min(max(u, x0 + radius), x1 - radius)
        cy = min(max(v, y0 + radius), y1 - radius)
        return (u - cx) ** 2 + (v - cy) ** 2 <= radius**2 and x0 <= u <= x1 and y0 <= v <= y1
    return inside


def circle(cx, cy, radius):
    return lambda u, v: (u - cx) ** 2 + (v - cy) ** 2 <= radius**2


def ring(cx, cy, outer, inner):
    return lambda u, v: inner**2 <= (u - cx) ** 2 + (v - cy) ** 2 <= outer**2


def bar(x0, y0, x1, y1, width):
    """A line segment of the given width."""
    def inside(u, v):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((u - x0) * dx + (v - y0) * dy) / (dx * dx + dy * dy)))
        return math.hypot(u - x0 - t * dx, v - y0 - t * dy) <= width / 2
    return inside


def triangle(p0, p1, p2):
    def side(a, b, u, v):
        return (b[0] - a[0]) * (v - a[1]) - (b[1] - a[1]) * (u - a[0])
    def inside(u, v):
        s = [side(p0, p1, u, v), side(p1, p2, u, v), side(p2, p0, u, v)]
        return all(x >= 0 for x in s) or all(x <= 0 for x in s)
    return inside


BLUE = (30, 110, 200, 255)
WHITE = (255, 255, 255, 255)
GREY = (90, 90, 90, 255)
GREEN = (40, 150, 70, 255)
RED = (200, 50, 50, 255)

# The application's mark: an identity card (photo and two text lines) on a blue tile.
APP = [
    (BLUE, rounded(0.04, 0.04, 0.96, 0.96, 0.18)),
    (WHITE, rounded(0.16, 0.28, 0.84, 0.74, 0.06)),
    (BLUE, circle(0.34, 0.45, 0.08)),
    (BLUE, rounded(0.22, 0.52, 0.46, 0.68, 0.06)),
    (BLUE, bar(0.54, 0.44, 0.76, 0.44, 0.05)),
    (BLUE, bar(0.54, 0.57, 0.72, 0.57, 0.05)),
]

png("mirvex.png", 256, APP)
png("tray.png", 32, APP)
png("start.png", 24, [(GREEN, circle(0.5, 0.5, 0.47)),
                      (WHITE, triangle((0.38, 0.27), (0.38, 0.73), (0.75, 0.5)))])
png("settings.png", 16, [(GREY, ring(0.5, 0.5, 0.36, 0.16))]
    + [(GREY, bar(0.5 + 0.3 * math.cos(k * math.pi / 4), 0.5 + 0.3 * math.sin(k * math.pi / 4),
                  0.5 + 0.47 * math.cos(k * math.pi / 4), 0.5 + 0.47 * math.sin(k * math.pi / 4),
                  0.16)) for k in range(8)])
png("print.png", 16, [(GREY, rounded(0.05, 0.35, 0.95, 0.75, 0.08)),
                      (GREY, rounded(0.25, 0.08, 0.75, 0.35, 0.02)),
                      (WHITE, rounded(0.25, 0.58, 0.75, 0.95, 0.02)),
                      (GREY, bar(0.32, 0.72, 0.68, 0.72, 0.06)),
                      (GREY, bar(0.32, 0.84, 0.68, 0.84, 0.06))])
png("support.png", 16, [(BLUE, ring(0.5, 0.5, 0.47, 0.3)),
                        (BLUE, bar(0.2, 0.2, 0.36, 0.36, 0.2)),
                        (BLUE, bar(0.8, 0.8, 0.64, 0.64, 0.2)),
                        (BLUE, bar(0.8, 0.2, 0.64, 0.36, 0.2)),
                        (BLUE, bar(0.2, 0.8, 0.36, 0.64, 0.2))])
png("quit.png", 16, [(RED, circle(0.5, 0.5, 0.47)),
                     (WHITE, bar(0.3, 0.3, 0.7, 0.7, 0.14)),
                     (WHITE, bar(0.7, 0.3, 0.3, 0.7, 0.14))])
