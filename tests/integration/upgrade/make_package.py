#!/usr/bin/env python3
"""Writes a firmware upgrade package, sound or damaged in one chosen way.

    make_package.py OUT [--file NAME=PATH]... [--skip COUNT] [options]

Records go out in the order given (--file and --skip may be mixed). The
damage options change the bytes after the digests were computed, unless they
say otherwise, so each damage shows as exactly one failed check.
"""
import argparse
import hashlib
import struct
import sys

MAKER = b"Quorvel Fernlock appliance firmware packaging\0"
TRAILER_MARK = 0xFEFFFEFF


def field(text, size, terminated=True):
    data = text if isinstance(text, bytes) else text.encode("latin-1")
    data = data + b"\0" if terminated else data
    if len(data) > size:
        sys.exit("field too long: %r" % text)
    return data + b"\0" * (size - len(data))


def header(args):
    h = bytearray(248)
    h[0:7] = args.magic.encode()[:7].ljust(7, b"\0")
    h[72:80] = field("v" + args.model, 8)
    if args.unterminated_build:
        h[80:232] = b"9" * 152
    else:
        h[80:232] = field(args.build, 152)
    h[232:248] = hashlib.md5(MAKER + bytes(h[:232])).digest()
    return h


def file_record(name, data, size_text, unterminated):
    fh = bytearray(120)
    if unterminated == "name":
        fh[0:64] = b"a" * 64
    else:
        fh[0:64] = field(name, 64)
    if unterminated == "size":
        fh[64:104] = b"1" * 40
    else:
        fh[64:104] = field(size_text, 40)
    fh[104:120] = hashlib.md5(data + bytes(fh[:104])).digest()
    return fh, data


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--file", action="append", default=[], dest="records",
                   type=lambda v: ("file", v), help="NAME=PATH")
    p.add_argument("--skip", action="append", dest="records", type=lambda v: ("skip", int(v)),
                   help="a skip record followed by COUNT bytes")
    p.add_argument("--magic", default="SETCffs")
    p.add_argument("--model", default="7310")
    p.add_argument("--build", default="18513")
    p.add_argument("--size-text", help="the first file's size text (digests follow it)")
    p.add_argument("--unterminated", choices=["build", "name", "size"],
                   help="a text field without its terminator (digests follow it)")
    p.add_argument("--corrupt", choices=["header", "file", "package", "data"],
                   help="flip a bit of that digest, or of the first file's data")
    p.add_argument("--swap", action="store_true", help="swap the first two records")
    p.add_argument("--cut", type=int, default=0, help="drop this many bytes from the end")
    p.add_argument("--extra", type=int, default=0, help="this many bytes after the trailer")
    a = p.parse_args()
    a.unterminated_build = a.unterminated == "build"

    records = []
    for kind, value in a.records or []:
        if kind == "skip":
            records.append(file_record("", bytes(range(256)) * (value // 256) + bytes(value % 256),
                                       str(value), None))
            continue
        name, path = value.split("=", 1)
        with open(path, "rb") as f:
            data = f.read()
        size_text = a.size_text if a.size_text is not None and not records else str(len(data))
        records.append(file_record(name, data, size_text,
                                   a.unterminated if a.unterminated in ("name", "size") and not records else None))

    h = header(a)
    package = hashlib.md5(MAKER + bytes(h) + b"".join(bytes(fh) for fh, _ in records))
    trailer = bytearray(120)
    trailer[0:4] = struct.pack("<I", TRAILER_MARK)
    package.update(bytes(trailer[:104]))
    trailer[104:120] = package.digest()

    if a.corrupt == "header":
        h[240] ^= 1
    elif a.corrupt == "file":
        records[0][0][110] ^= 1
    elif a.corrupt == "package":
        trailer[110] ^= 1
    elif a.corrupt == "data":
        records[0] = (records[0][0], bytes([records[0][1][0] ^ 1]) + records[0][1][1:])
    if a.swap:
        records[0], records[1] = records[1], records[0]

    out = bytes(h) + b"".join(bytes(fh) + data for fh, data in records) + bytes(trailer)
    out += b"\xa5" * a.extra
    if a.cut:
        out = out[:-a.cut]
    with open(a.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
