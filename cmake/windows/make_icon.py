#!/usr/bin/env python3
"""Writes the program's icon (.ico with PNG images at 16 to 256 pixels).

The mark is drawn here rather than kept as a binary file: a ring in the
product's accent colour on the window's background colour (27, 38, 54).
"""
import struct
import sys
import zlib

BG = (27, 38, 54, 255)
FG = (78, 164, 255, 255)


def png(size):
    rows = []
    c = (size - 1) / 2.0
    outer, inner = size * 0.40, size * 0.26
    radius = size * 0.18  # rounded corners of the tile
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            dx, dy = abs(x - c), abs(y - c)
            cx, cy = max(dx - (c - radius), 0), max(dy - (c - radius), 0)
            if cx * cx + cy * cy > radius * radius:
                px = (0, 0, 0, 0)
            else:
                d = (dx * dx + dy * dy) ** 0.5
                px = FG if inner <= d <= outer else BG
            row += bytes(px)
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(out):
    sizes = [16, 32, 48, 256]
    images = [png(s) for s in sizes]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, img in zip(sizes, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
