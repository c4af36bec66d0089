#!/usr/bin/env python3
"""Draws the tray's three pictures (status_1: proxy off, status_2: on, status_3: on with TUN) as
Windows icon files of 16, 24 and 32 pixels (32-bit DIB entries). Run from the source tree's root:
python3 app/shell/tools/tray_icons.py app/shell/assets/images/tray/windows"""
import math
import struct
import sys

OFF = ((0x8a, 0x8f, 0x99), (0x5c, 0x61, 0x6b))
ON = ((0x8b, 0x5c, 0xf6), (0x22, 0xb8, 0xe6))
TUN = (0x22, 0xc5, 0x5e)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_rounded(x, y, r):
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    return math.hypot(x - cx, y - cy) <= r


def pixel(status, x, y):
    """The colour (r, g, b, a) of the unit square's point (x, y), y downwards."""
    if status == 3 and math.hypot(x - 0.78, y - 0.78) <= 0.2:
        ring = math.hypot(x - 0.78, y - 0.78) > 0.15
        return (255, 255, 255, 255) if ring else TUN + (255,)
    if not inside_rounded(x, y, 0.22):
        return (0, 0, 0, 0)
    a, b = OFF if status == 1 else ON
    t = (x + y) / 2
    base = tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))
    v = min(seg_dist(x, y, 0.27, 0.28, 0.5, 0.74), seg_dist(x, y, 0.73, 0.28, 0.5, 0.74))
    return (255, 255, 255, 255) if v <= 0.085 else base + (255,)


def render(status, size, ss=4):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    c = pixel(status, (px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            alpha = acc[3] / (ss * ss)
            rgb = [round(acc[i] / acc[3]) if acc[3] else 0 for i in range(3)]
            row.append((rgb[0], rgb[1], rgb[2], round(alpha)))
        rows.append(row)
    return rows


def dib(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_row)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def ico(status, sizes=(16, 24, 32)):
    images = [dib(render(status, s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for status in (1, 2, 3):
        with open(f"{folder}/status_{status}.ico", "wb") as f:
            f.write(ico(status))
