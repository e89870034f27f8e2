#!/usr/bin/env python3
"""Writes the page's icon as PNG files from the programs' own picture (art/program_icon.txt),
each pixel a square of SIZE/32, transparent where the icon is.

Usage: make_icon.py <art folder> <output.png> <size> [<output.png> <size> ...]"""
import os
import struct
import sys
import zlib


def png(rows, scale):
    width = len(rows[0]) * scale

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = bytearray()
    for row in rows:
        line = bytearray([0])  # no filter
        for pixel in row:
            line += bytes(pixel) * scale
        raw += bytes(line) * scale
    header = struct.pack(">IIBBBBB", width, len(rows) * scale, 8, 6, 0, 0, 0)  # RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    art = sys.argv[1]
    sys.path.insert(0, art)
    import make_art  # the palette and the reader of the text pictures
    colours = dict(make_art.PALETTE)
    rows = make_art.read_picture(os.path.join(art, "program_icon.txt"), 32, 32)
    pixels = [[(0, 0, 0, 0) if c == make_art.TRANSPARENT else colours[c] + (255,) for c in row]
              for row in rows]
    for out, size in zip(sys.argv[2::2], sys.argv[3::2]):
        with open(out, "wb") as f:
            f.write(png(pixels, int(size) // 32))


if __name__ == "__main__":
    main()
