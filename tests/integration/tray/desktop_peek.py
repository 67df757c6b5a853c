#!/usr/bin/env python3
"""desktop_peek.py SHOT.png RRGGBB [ROWS [FROM]]: the middle "x y" of the
pixels of that colour in the top ROWS rows (the panel's band), or in the rows
from FROM on, or nothing when there are none. Reads 8-bit RGB or RGBA PNGs with the standard library only."""
import struct
import sys
import zlib


def pixels(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height, channels = 8, b"", 0, 0, 3
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), "only 8-bit RGB(A)"
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, channels, rows


def main():
    path, colour = sys.argv[1], bytes.fromhex(sys.argv[2])
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    first = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    width, channels, rows = pixels(path)
    xs, ys = [], []
    for y, row in enumerate(rows[:limit]):
        if y < first:
            continue
        for x in range(width):
            if row[x * channels:x * channels + 3] == colour:
                xs.append(x)
                ys.append(y)
    if xs:
        print(sum(xs) // len(xs), sum(ys) // len(ys))


if __name__ == "__main__":
    main()
