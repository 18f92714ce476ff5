#!/usr/bin/env python3
"""Draws corvala.ico: the bars of a level meter and the one line they are brought to, on a
dark rounded square. Drawn at build time, so the repository holds no binary file.

    make_icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
BACKGROUND = (0x1F, 0x2A, 0x44)
BAR = (0x5C, 0xC8, 0xF0)
LINE = (0xFF, 0xB0, 0x3B)
# Heights of the bars as parts of the square: the tracks of an album before they are unified.
BARS = (0.38, 0.62, 0.50, 0.74, 0.44)


def pixel(x, y, size):
    """RGBA of the pixel whose centre is (x + 0.5, y + 0.5), y counted from the top."""
    u = (x + 0.5) / size
    v = (y + 0.5) / size
    # Rounded square with a corner radius of a sixth.
    r = 1 / 6
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    level = 0.30  # the common loudness every bar is brought to, from the top
    if abs(v - level) < max(0.035, 1.0 / size):
        return LINE + (255,)
    left, width = 0.16, 0.68
    slot = width / len(BARS)
    if left <= u < left + width and v < 0.84:
        index = int((u - left) / slot)
        inside = (u - left) - index * slot
        if slot * 0.18 <= inside <= slot * 0.82 and v >= 0.84 - BARS[index]:
            return BAR + (255,)
    return BACKGROUND + (255,)


def bmp_entry(size):
    """A 32-bit DIB as icons hold it: bottom-up rows, doubled height, an AND mask after it."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            rows += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    return header + bytes(rows) + bytes(mask_row * size)


def png_entry(size):
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            raw += bytes(pixel(x, y, size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    images = [png_entry(s) if s >= 256 else bmp_entry(s) for s in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        side = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(sys.argv[1], "wb") as out:
        out.write(directory + b"".join(images))


if __name__ == "__main__":
    main()
