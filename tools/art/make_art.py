#!/usr/bin/python3
"""Draws the two embedded images into resources/images/:

    /usr/bin/python3 tools/art/make_art.py

- zarmik_wordmark.svg: the maker's wordmark, "ZARMIK" in geometric strokes (white, on any dark
  background), drawn in a 180 by 40 grid and fitted, aspect kept, into the view box of
  153 by 33.5258 units that the window's layout is measured for;
- loomsted_icon.png: the icon of the maker's other product, a 128 by 128 rounded square with a
  woven "L" mark, written with zlib and no image library.
"""

import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "resources", "images")

# Each letter as polylines in a 24 by 32 cell.
LETTERS = {
    "Z": [[(2, 2), (22, 2), (2, 30), (22, 30)]],
    "A": [[(2, 30), (12, 2), (22, 30)], [(6, 19), (18, 19)]],
    "R": [[(3, 30), (3, 2), (15, 2), (20, 5), (20, 13), (15, 16), (3, 16)], [(12, 16), (21, 30)]],
    "M": [[(2, 30), (2, 2), (12, 18), (22, 2), (22, 30)]],
    "I": [[(12, 2), (12, 30)]],
    "K": [[(3, 2), (3, 30)], [(21, 2), (3, 18)], [(9, 13), (21, 30)]],
}


def wordmark():
    paths = []
    x = 4
    for letter in "ZARMIK":
        width = 8 if letter == "I" else 24
        offset = -8 if letter == "I" else 0
        for line in LETTERS[letter]:
            points = " ".join("%g,%g" % (x + px + offset, 4 + py) for px, py in line)
            paths.append('  <polyline points="%s"/>' % points)
        x += width + 8
    box_w, box_h = 153, 33.5258
    scale = box_h / 40
    shift = (box_w - x * scale) / 2
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %g %g" width="153" height="34">\n'
            '<g transform="translate(%.4f 0) scale(%.6f)" fill="none" stroke="#FFFFFF" stroke-width="4" '
            'stroke-linecap="square" stroke-linejoin="miter">\n'
            '%s\n</g>\n</svg>\n') % (box_w, box_h, shift, scale, "\n".join(paths))


def icon(size=128):
    radius = 28
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            # Rounded square mask with a soft edge.
            dx = max(radius - x, 0, x - (size - 1 - radius))
            dy = max(radius - y, 0, y - (size - 1 - radius))
            d = math.hypot(dx, dy) - radius
            alpha = max(0.0, min(1.0, 0.5 - d))
            # Diagonal gradient from deep teal to violet.
            t = (x + y) / (2.0 * (size - 1))
            r, g, b = (int(18 + 90 * t), int(110 - 60 * t), int(120 + 90 * t))
            # The woven "L": a vertical and a horizontal band with thread lines.
            in_stem = 38 <= x <= 58 and 30 <= y <= 98
            in_foot = 38 <= x <= 94 and 78 <= y <= 98
            if in_stem or in_foot:
                thread = ((y // 6) % 2 == 0) if in_stem and not in_foot else ((x // 6) % 2 == 0)
                r, g, b = (250, 246, 236) if thread else (226, 220, 206)
            row += bytes([r, g, b, int(alpha * 255 + 0.5)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "zarmik_wordmark.svg"), "w", encoding="utf-8", newline="\n") as f:
        f.write(wordmark())
    with open(os.path.join(OUT, "loomsted_icon.png"), "wb") as f:
        f.write(icon())
    print("wrote the wordmark and the icon")


if __name__ == "__main__":
    main()
