#!/usr/bin/env python3
"""Makes the two root certificates the program embeds and writes them as C++
constants.

Default: a fresh pair of 2048-bit roots for this build tree (CA A signed with
SHA-1, CA B with SHA-512, with their fixed validity periods, names and
extensions); their private keys stay in the build tree, where only the tests
use them to issue server certificates. With --ca-a/--ca-b the operator's own
DER files are embedded instead and no key exists.

Usage: make_roots.py OUT_DIR [--ca-a FILE --ca-b FILE]
"""

import argparse
import os
import secrets
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fl_der as d  # noqa: E402

# The shapes of the two roots: signature hash, validity, DER size.
ROOTS = {
    "caA": ("sha1", d.utc(2011, 3, 29, 10, 40, 16), d.utc(2035, 11, 18, 10, 40, 16), 1230, "Keystead Root CA A"),
    "caB": ("sha512", d.utc(2017, 8, 26, 12, 56, 54), d.utc(2042, 4, 17, 12, 56, 54), 1221, "Keystead Root CA B"),
}


def build_root(sig, not_before, not_after, size, cn, key):
    pub = key.public_key()
    exts = [d.ext_ski(pub), d.ext_aki(pub), d.ext_basic_constraints(True)]
    # The size only depends on the texts and the serial's length: the
    # locality (in issuer and subject) is padded with blanks, and the serial
    # takes 8 or 9 bytes, until the certificate has its size.
    for serial_len in (8, 9):
        serial = secrets.randbits(8 * serial_len - 1) | (1 << (8 * serial_len - 2))
        for pad in range(0, 1000):
            nm = d.name([
                ("C", "CH"),
                ("ST", "Canton of Zurich"),
                ("L", "Zurich" + " " * pad),
                ("O", "Quorvel Remote Access"),
                ("OU", "Keystead Server Certification Authority"),
                ("CN", cn),
                ("emailAddress", "pki@keystead.invalid"),
            ])
            der = d.sign(d.tbs(serial, sig, nm, not_before, not_after, nm, pub, exts), sig, key)
            if len(der) == size:
                return der
            if len(der) > size:
                break
    raise SystemExit("make_roots: cannot reach %d bytes for %s" % (size, cn))


def write_cpp(path, roots):
    out = ["// Generated at build time by crypto/roots/make_roots.py; not in the source tree.",
           '#include "crypto/x509.h"', ""]
    for sym, der in roots:
        out.append("const uint8_t %s[] = {" % sym)
        for i in range(0, len(der), 16):
            out.append("    " + ", ".join("0x%02x" % b for b in der[i:i + 16]) + ",")
        out.append("};")
        out.append("const size_t %s_len = sizeof %s;" % (sym, sym))
        out.append("")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out))
    os.replace(tmp, path)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--ca-a")
    ap.add_argument("--ca-b")
    a = ap.parse_args()
    os.makedirs(a.out_dir, exist_ok=True)
    if bool(a.ca_a) != bool(a.ca_b):
        raise SystemExit("make_roots: give both --ca-a and --ca-b, or neither")
    ders = {}
    if a.ca_a:
        for name, src in (("caA", a.ca_a), ("caB", a.ca_b)):
            with open(src, "rb") as f:
                ders[name] = f.read()
        for name in ("caA", "caB"):
            p = os.path.join(a.out_dir, name + ".key")
            if os.path.exists(p):
                os.remove(p)
    else:
        for name, (sig, nb, na, size, cn) in ROOTS.items():
            key = d.new_key()
            ders[name] = build_root(sig, nb, na, size, cn, key)
            old = os.umask(0o077)
            try:
                write(os.path.join(a.out_dir, name + ".key"), d.key_pem(key))
            finally:
                os.umask(old)
    for name, der in ders.items():
        write(os.path.join(a.out_dir, name + ".der"), der)
        write(os.path.join(a.out_dir, name + ".pem"), d.cert_pem(der))
    write_cpp(os.path.join(a.out_dir, "ca_roots.cpp"), [("ca_a_der", ders["caA"]), ("ca_b_der", ders["caB"])])


if __name__ == "__main__":
    main()
