#!/usr/bin/env python3
"""Draws the specimen person's portrait and signature (PNG) that the gateway answers in
specimen mode. Run it from this folder after changing the drawing; the outputs are kept
in the tree."""
import math
import struct
import zlib


def png(path, width, height, pixel):
    """Writes an 8-bit RGB PNG whose pixel(x, y) returns (r, g, b)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        f.write(chunk(b"IEND", b""))


def portrait(x, y):
    """A grey head-and-shoulders silhouette on a pale blue passport background."""
    head = ((x - 150) / 62) ** 2 + ((y - 150) / 78) ** 2 <= 1
    neck = 128 <= x <= 172 and 215 <= y <= 265
    shoulders = ((x - 150) / 135) ** 2 + ((y - 400) / 140) ** 2 <= 1 and y >= 255
    if head or neck:
        return (150, 150, 155)
    if shoulders:
        return (70, 75, 90)
    shade = 235 - y // 20
    return (shade - 20, shade - 5, shade)


SIGNATURE_POINTS = []


def _signature_curve():
    # A flowing line: two loops for the initials and a tail, drawn as a parametric curve.
    for i in range(2400):
        t = i / 2400
        x = 30 + 340 * t
        y = 62 + 28 * math.sin(2 * math.pi * 3 * t) * (1 - t * 0.6)
        y += 14 * math.sin(2 * math.pi * 11 * t) * math.exp(-((t - 0.3) ** 2) * 30)
        SIGNATURE_POINTS.append((x, y))


def signature(x, y):
    for px, py in SIGNATURE_POINTS[max(0, int((x - 36) * 7)) : int((x - 24) * 7) + 1]:
        if (px - x) ** 2 + (py - y) ** 2 <= 2.2:
            return (20, 30, 90)
    return (255, 255, 255)


if __name__ == "__main__":
    _signature_curve()
    png("specimenPortrait-eDoklady-CZ.png", 300, 400, portrait)
    png("specimenSignature-eDoklady-CZ.png", 400, 120, signature)
