#!/usr/bin/env python3
"""Draws the two tray icons (connected, not connected) as Windows icon files.

Each file holds nine 32-bit images: 16, 20, 24, 32, 40, 48 and 64 pixels as bitmaps and
128 and 256 pixels as PNG. The artwork is a round badge with a key-hole shaped lock:
green when connected, grey otherwise. Run from this folder to rewrite the files.
"""
import math
import struct
import zlib

BITMAP_SIZES = [16, 20, 24, 32, 40, 48, 64]
PNG_SIZES = [128, 256]


def pixel(x, y, size, colour):
    """RGBA of one pixel: an anti-aliased disc with a white lock shape inside."""
    c = (size - 1) / 2.0
    r = size / 2.0 - 0.5
    d = math.hypot(x - c, y - c)
    alpha = max(0.0, min(1.0, r - d + 0.5))
    if alpha == 0:
        return (0, 0, 0, 0)
    u, v = (x - c) / r, (y - c) / r
    body = abs(u) <= 0.42 and -0.05 <= v <= 0.5
    ring = 0.18 <= math.hypot(u, v + 0.05) <= 0.32 and v <= -0.05
    hole = abs(u) <= 0.07 and 0.1 <= v <= 0.32
    if (body and not hole) or ring:
        rgb = (255, 255, 255)
    else:
        rgb = colour
    return (*rgb, int(round(alpha * 255)))


def image(size, colour):
    return [[pixel(x, y, size, colour) for x in range(size)] for y in range(size)]


def bitmap(size, colour):
    rows = image(size, colour)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    and_mask = bytes(mask_row * size)  # transparency comes from the alpha channel
    return header + xor + and_mask


def png(size, colour):
    rows = image(size, colour)
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def icon(colour):
    images = [(s, bitmap(s, colour)) for s in BITMAP_SIZES] + [(s, png(s, colour)) for s in PNG_SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + entries + b"".join(data for _, data in images)


if __name__ == "__main__":
    with open("tray_connected.ico", "wb") as f:
        f.write(icon((46, 160, 67)))
    with open("tray_disconnected.ico", "wb") as f:
        f.write(icon((128, 128, 128)))
