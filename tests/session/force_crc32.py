#!/usr/bin/env python3
"""Copies an image and overwrites four bytes so that the whole copy has a
chosen CRC-32 (zlib.crc32). Optionally pads the copy with 0xFF to a length
first, and optionally flips one byte afterwards (an image that must then no
longer match).

usage: force_crc32.py IN OUT CRC [--size N] [--at OFFSET] [--flip OFFSET]

CRC-32 is affine over GF(2): flipping message bits changes the CRC by the
XOR of the changes each bit makes alone. The script measures those 32
changes for the four bytes at OFFSET and solves for the bits that turn the
current CRC into the wanted one."""
import argparse
import zlib


def crc_with(data, at, window, prefix_crc):
    return zlib.crc32(bytes(window) + bytes(data[at + 4:]), prefix_crc)


def force(data, at, target):
    prefix = zlib.crc32(bytes(data[:at]))
    zero = crc_with(data, at, [0, 0, 0, 0], prefix)
    columns = []
    for bit in range(32):
        window = [0, 0, 0, 0]
        window[bit // 8] = 1 << (bit % 8)
        columns.append(crc_with(data, at, window, prefix) ^ zero)
    # Solve sum(x_bit * columns[bit]) == zero ^ target by elimination.
    rows = [(columns[bit], 1 << bit) for bit in range(32)]
    want = zero ^ target
    basis = []
    for value, combo in rows:
        for b_value, b_combo in basis:
            if value ^ b_value < value:
                value ^= b_value
                combo ^= b_combo
        if value:
            basis.append((value, combo))
            basis.sort(reverse=True)
    solution = 0
    rest = want
    for b_value, b_combo in basis:
        if rest ^ b_value < rest:
            rest ^= b_value
            solution ^= b_combo
    if rest:
        raise SystemExit("no solution")
    data[at:at + 4] = solution.to_bytes(4, "little")
    assert zlib.crc32(bytes(data)) == target


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("output")
    parser.add_argument("crc", type=lambda s: int(s, 0))
    parser.add_argument("--size", type=lambda s: int(s, 0))
    parser.add_argument("--at", type=lambda s: int(s, 0))
    parser.add_argument("--flip", type=lambda s: int(s, 0))
    args = parser.parse_args()
    data = bytearray(open(args.source, "rb").read())
    if args.size is not None:
        if len(data) > args.size:
            raise SystemExit("image longer than the wanted size")
        data += b"\xff" * (args.size - len(data))
    at = args.at if args.at is not None else len(data) - 8
    force(data, at, args.crc)
    if args.flip is not None:
        data[args.flip] ^= 0x01
    with open(args.output, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
