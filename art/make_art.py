#!/usr/bin/env python3
"""Writes the programs' pictures from their text sources; both front ends build them in.

  button_glyph.txt  -> art/apply_glyph.bmp  (32 x 16, 16 colours)
  program_icon.txt  -> art/zoconfig.ico     (32 x 32, 16 colours)

Each text picture is one character per pixel, one line per row; lines starting with '#'
are comments. The letters name the colours of the standard 16-colour palette (see PALETTE).
'.' is transparent: in the button glyph it is written as purple, the colour of the bitmap's
bottom-left pixel, which the button leaves out; in the icon it is cleared in the icon's mask.

Usage: make_art.py [output folder]   (default: this folder)
"""

import os
import struct
import sys

# The standard 16-colour palette, in its usual order, with one letter for each colour.
PALETTE = [
    ("k", (0, 0, 0)),        # black
    ("r", (128, 0, 0)),      # maroon
    ("g", (0, 128, 0)),      # green
    ("o", (128, 128, 0)),    # olive
    ("n", (0, 0, 128)),      # navy
    ("p", (128, 0, 128)),    # purple
    ("t", (0, 128, 128)),    # teal
    ("s", (192, 192, 192)),  # silver
    ("d", (128, 128, 128)),  # grey
    ("R", (255, 0, 0)),      # red
    ("G", (0, 255, 0)),      # lime
    ("y", (255, 255, 0)),    # yellow
    ("b", (0, 0, 255)),      # blue
    ("m", (255, 0, 255)),    # fuchsia
    ("c", (0, 255, 255)),    # aqua
    ("w", (255, 255, 255)),  # white
]
INDEX = {letter: i for i, (letter, _) in enumerate(PALETTE)}
TRANSPARENT = "."
GLYPH_TRANSPARENT = INDEX["p"]


def read_picture(path, width, height):
    with open(path, encoding="ascii") as f:
        rows = [line.rstrip("\n") for line in f if not line.startswith("#")]
    rows = [r for r in rows if r.strip()]
    if len(rows) != height:
        raise SystemExit(f"{path}: {len(rows)} rows, expected {height}")
    for n, row in enumerate(rows, 1):
        if len(row) != width:
            raise SystemExit(f"{path}: row {n} has {len(row)} pixels, expected {width}")
        for ch in row:
            if ch != TRANSPARENT and ch not in INDEX:
                raise SystemExit(f"{path}: row {n}: unknown colour letter {ch!r}")
    return rows


def palette_bytes():
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for _, (r, g, b) in PALETTE)


def pixel_rows_4bpp(rows, transparent_index):
    """Bottom-up rows of 4-bit indices, each padded to a multiple of 4 bytes."""
    out = bytearray()
    for row in reversed(rows):
        idx = [transparent_index if ch == TRANSPARENT else INDEX[ch] for ch in row]
        line = bytes((idx[i] << 4) | idx[i + 1] for i in range(0, len(idx), 2))
        out += line + b"\0" * (-len(line) % 4)
    return bytes(out)


def mask_rows(rows):
    """The icon's AND mask: 1 bit per pixel, set where transparent, bottom-up, 4-byte rows."""
    out = bytearray()
    for row in reversed(rows):
        bits = 0
        for ch in row:
            bits = (bits << 1) | (1 if ch == TRANSPARENT else 0)
        line = bits.to_bytes(len(row) // 8, "big")
        out += line + b"\0" * (-len(line) % 4)
    return bytes(out)


def info_header(width, height, image_size):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, image_size, 0, 0, 16, 16)


def make_bmp(rows):
    width, height = len(rows[0]), len(rows)
    pixels = pixel_rows_4bpp(rows, GLYPH_TRANSPARENT)
    offset = 14 + 40 + 64
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return header + info_header(width, height, len(pixels)) + palette_bytes() + pixels


def make_ico(rows):
    width, height = len(rows[0]), len(rows)
    pixels = pixel_rows_4bpp(rows, INDEX["k"])
    mask = mask_rows(rows)
    image = info_header(width, 2 * height, len(pixels) + len(mask)) + palette_bytes() + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width, height, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else here
    os.makedirs(out_dir, exist_ok=True)
    glyph = read_picture(os.path.join(here, "button_glyph.txt"), 32, 16)
    if glyph[-1][0] != TRANSPARENT:
        raise SystemExit("button_glyph.txt: the bottom-left pixel must be transparent ('.')")
    icon = read_picture(os.path.join(here, "program_icon.txt"), 32, 32)
    with open(os.path.join(out_dir, "apply_glyph.bmp"), "wb") as f:
        f.write(make_bmp(glyph))
    with open(os.path.join(out_dir, "zoconfig.ico"), "wb") as f:
        f.write(make_ico(icon))


if __name__ == "__main__":
    main()
