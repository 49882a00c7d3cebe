#!/usr/bin/env python3
"""Decodes a raw LCD frame into 240-pixel RGB24 rows, on its own terms.

usage: decode_lcd_frame.py <frame.raw> <16bpp|12bpp> <stride> <rows> <out.rgb>

16bpp: each pixel is a little-endian halfword, red in the top 5 bits, green
in the middle 6, blue in the low 5. 12bpp: a line is one long big-endian bit
string of 12-bit pixels (red, green, blue nibbles), so two pixels share three
bytes. A channel of n bits widens to 8 by repeating its bit pattern and
keeping the first eight bits (so all ones stays all ones).
"""
import sys

WIDTH = 240


def widen(value, bits):
    pattern = format(value, "0%db" % bits) * 8
    return int(pattern[:8], 2)


def decode(frame, fmt, stride, rows):
    out = bytearray()
    for y in range(rows):
        line = frame[y * stride:(y + 1) * stride]
        if fmt == "16bpp":
            for x in range(WIDTH):
                word = int.from_bytes(line[2 * x:2 * x + 2], "little")
                out += bytes((widen(word >> 11, 5), widen((word >> 5) & 0x3F, 6), widen(word & 0x1F, 5)))
        elif fmt == "12bpp":
            bits = int.from_bytes(line[:WIDTH * 3 // 2], "big")
            for x in range(WIDTH):
                pixel = (bits >> (12 * (WIDTH - 1 - x))) & 0xFFF
                out += bytes((widen(pixel >> 8, 4), widen((pixel >> 4) & 0xF, 4), widen(pixel & 0xF, 4)))
        else:
            raise SystemExit("unknown format " + fmt)
    return out


def main():
    raw, fmt, stride, rows, target = sys.argv[1:6]
    stride, rows = int(stride), int(rows)
    with open(raw, "rb") as f:
        frame = f.read()
    if len(frame) < stride * rows:
        raise SystemExit("frame holds %d bytes, %d needed" % (len(frame), stride * rows))
    with open(target, "wb") as f:
        f.write(decode(frame, fmt, stride, rows))


if __name__ == "__main__":
    main()
