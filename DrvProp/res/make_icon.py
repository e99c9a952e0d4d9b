#!/usr/bin/env python3
"""Draws the settings program's icon (a small keyboard on a rounded blue tile) and writes
KVSP420.ico with the images the program uses: 16, 32 and 48 pixels at 8 and 32 bits per pixel
and 256 pixels at 32 bits per pixel (stored as PNG, as Windows expects for that size).

Usage: make_icon.py [output]   (default: KVSP420.ico next to this script)
"""
import os
import struct
import sys
import zlib

TILE = (38, 84, 160)
TILE_EDGE = (22, 52, 110)
WHITE_KEY = (250, 250, 250)
KEY_LINE = (150, 150, 160)
BLACK_KEY = (25, 25, 30)


def inside_rounded(x, y, size, radius):
    """True when pixel centre (x, y) lies in the rounded square of the given size."""
    cx, cy = x + 0.5, y + 0.5
    r = radius
    nx = min(max(cx, r), size - r)
    ny = min(max(cy, r), size - r)
    return (cx - nx) ** 2 + (cy - ny) ** 2 <= r * r


def draw(size):
    """Returns rows (top first) of RGBA tuples."""
    radius = max(2.0, size * 0.18)
    edge = max(1, size // 16)
    kb_left, kb_right = round(size * 0.12), round(size * 0.88)
    kb_top, kb_bottom = round(size * 0.30), round(size * 0.80)
    keys = 7
    key_width = (kb_right - kb_left) / keys
    black_after = {0, 1, 3, 4, 5}
    black_height = (kb_bottom - kb_top) * 0.6
    black_half = key_width * 0.32
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            if not inside_rounded(x, y, size, radius):
                row.append((0, 0, 0, 0))
                continue
            colour = TILE
            if not inside_rounded(x - edge, y - edge, size - 2 * edge, max(1.0, radius - edge)) or \
                    x < edge or y < edge or x >= size - edge or y >= size - edge:
                colour = TILE_EDGE
            if kb_left <= x < kb_right and kb_top <= y < kb_bottom:
                colour = WHITE_KEY
                rel = x - kb_left
                if size >= 32 and int(rel % key_width) == 0 and rel > 0:
                    colour = KEY_LINE
                if y < kb_top + black_height:
                    for k in black_after:
                        boundary = kb_left + (k + 1) * key_width
                        if boundary - black_half <= x + 0.5 < boundary + black_half:
                            colour = BLACK_KEY
            row.append(colour + (255,))
        rows.append(row)
    return rows


def and_mask(rows):
    size = len(rows)
    stride = ((size + 31) // 32) * 4
    out = b""
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bytes(bits)
    return out


def dib32(rows):
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    return header + pixels + and_mask(rows)


def dib8(rows):
    size = len(rows)
    palette = [(0, 0, 0)]
    index = {}
    for row in rows:
        for px in row:
            if px[3] and px[:3] not in index:
                index[px[:3]] = len(palette)
                palette.append(px[:3])
    assert len(palette) <= 256
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    table = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette) + bytes(4 * (256 - len(palette)))
    stride = (size + 3) // 4 * 4
    pixels = b""
    for row in reversed(rows):
        line = bytes(index[px[:3]] if px[3] else 0 for px in row)
        pixels += line + bytes(stride - size)
    return header + table + pixels + and_mask(rows)


def png(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "KVSP420.ico")
    images = []  # (size, bits, data)
    for bits in (8, 32):
        for size in (16, 32, 48):
            rows = draw(size)
            images.append((size, bits, dib8(rows) if bits == 8 else dib32(rows)))
    images.append((256, 32, png(draw(256))))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, bits, data in images:
        side = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, bits, len(data), offset + len(body))
        body += data
    with open(out, "wb") as f:
        f.write(directory + body)


if __name__ == "__main__":
    main()
