#!/usr/bin/env python3
"""Writes webconsole/web_files_data.cpp from the files in this folder, and the
console's images (plain drawn shapes) beside them when they are missing.
Run it after changing a file here: python3 webconsole/files/embed.py"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
# name, MIME index; the order is the table's.
FILES = [("attn.gif", 2), ("favicon.ico", 4), ("progress.gif", 2), ("refresh.gif", 2),
         ("watermark.png", 3), ("model.png", 3), ("topfill.png", 3), ("topleft.png", 3),
         ("black.html", 0), ("grey.html", 0), ("jslib.js", 7), ("lgrey.html", 0),
         ("advindex.html", 0), ("help.html", 0), ("index.html", 0), ("style.css", 8),
         ("fl_wsifm.html", 0), ("white.html", 0)]


def png(w, h, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def gif(w, h, palette, index):
    # Uncompressed-style GIF: 8-bit LZW codes with a clear code before every
    # 126 pixels, so the code width never grows.
    pal = b"".join(bytes(c) for c in palette) + b"\0" * (3 * (256 - len(palette)))
    codes = []
    pixels = [index(x, y) for y in range(h) for x in range(w)]
    for i in range(0, len(pixels), 126):
        codes.append(256)
        codes.extend(pixels[i:i + 126])
    codes.append(257)
    bits, nbits, out = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 9
        while nbits >= 8:
            out.append(bits & 255)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 255)
    blocks = b"".join(bytes([len(out[i:i + 255])]) + bytes(out[i:i + 255]) for i in range(0, len(out), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF7, 0, 0) + pal +
            b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0) + b"\x08" + blocks + b"\0;")


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def images():
    navy, white, amber = (0x25, 0x38, 0x4d), (255, 255, 255), (0xe3, 0xa0, 0x1a)
    ring = circle(7.5, 7.5, 7)
    yield "attn.gif", gif(16, 16, [white, amber, navy],
                          lambda x, y: 2 if ring(x, y) and 7 <= x <= 8 and (3 <= y <= 9 or 11 <= y <= 12)
                          else 1 if ring(x, y) else 0)
    yield "refresh.gif", gif(16, 16, [white, navy],
                             lambda x, y: 1 if 25 <= (x - 7.5) ** 2 + (y - 7.5) ** 2 <= 42 and not (x > 8 and y < 6)
                             else 0)
    yield "progress.gif", gif(120, 10, [white, navy], lambda x, y: 1 if 2 <= y <= 7 and (x // 10) % 2 == 0 else 0)
    yield "watermark.png", png(64, 64, lambda x, y: (245, 246, 248) if (x + y) % 16 else (232, 236, 241))
    yield "model.png", png(771, 52, lambda x, y: (0x25 + y // 4, 0x38 + y // 4, 0x4d + y // 4))
    yield "topfill.png", png(1, 52, lambda x, y: (0x25 + y // 4, 0x38 + y // 4, 0x4d + y // 4))
    yield "topleft.png", png(8, 52, lambda x, y: (0x1a, 0x28, 0x38) if x < 2 else (0x25 + y // 4, 0x38 + y // 4, 0x4d + y // 4))
    icon = png(16, 16, lambda x, y: navy if ring(x, y) else white)
    yield "favicon.ico", struct.pack("<HHHBBBBHHII", 0, 1, 1, 16, 16, 0, 0, 1, 32, len(icon), 22) + icon


def main():
    for name, data in images():
        path = os.path.join(HERE, name)
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(data)
    out = ["// Written by webconsole/files/embed.py from the files beside it; do not edit.",
           '#include "webconsole/web_files.h"', "", "namespace {"]
    for i, (name, _) in enumerate(FILES):
        data = open(os.path.join(HERE, name), "rb").read()
        out.append("const unsigned char k_file%d[] = {" % i)
        for j in range(0, len(data), 20):
            out.append("    " + ",".join("%d" % b for b in data[j:j + 20]) + ",")
        out.append("};")
    out.append("}  // namespace")
    out.append("")
    out.append("const web_file web_files[] = {")
    for i, (name, mime) in enumerate(FILES):
        out.append('    {"%s", k_file%d, sizeof k_file%d, %d},' % (name, i, i, mime))
    out.append("    {nullptr, nullptr, 0, 0},")
    out.append("};")
    with open(os.path.join(HERE, "..", "web_files_data.cpp"), "w") as f:
        f.write("\n".join(out) + "\n")


main()
