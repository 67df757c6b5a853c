#!/usr/bin/env python3
"""Issues the test certificates from this build's roots (PKI_DIR/caA.key,
caB.key) into PKI_DIR/test: server certificates for every signature hash,
certificate-number cases, unusual encodings and the untrusted cases (unknown
issuer, intermediate, tampered, self-signed). Each NAME gets NAME.der,
NAME.pem and, where a server may use it, NAME.key.

Usage: make_test_pki.py ROOTS_SOURCE_DIR PKI_DIR
"""

import os
import sys

sys.path.insert(0, sys.argv[1])
import fl_der as d  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

PKI = sys.argv[2]
OUT = os.path.join(PKI, "test")


def load_key(name):
    with open(os.path.join(PKI, name + ".key"), "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)




def write(name, der, key=None):
    with open(os.path.join(OUT, name + ".der"), "wb") as f:
        f.write(der)
    with open(os.path.join(OUT, name + ".pem"), "wb") as f:
        f.write(d.cert_pem(der))
    if key is not None:
        with open(os.path.join(OUT, name + ".key"), "wb") as f:
            f.write(d.key_pem(key))


def root_names():
    # Same attributes and texts as crypto/roots/make_roots.py writes; read
    # back from the certificates so both stay in step.
    from cryptography import x509
    out = {}
    for r in ("caA", "caB"):
        with open(os.path.join(PKI, r + ".der"), "rb") as f:
            c = x509.load_der_x509_certificate(f.read())
        out[r] = c.subject.public_bytes()
    return out


def main():
    if not (os.path.exists(os.path.join(PKI, "caA.key")) and os.path.exists(os.path.join(PKI, "caB.key"))):
        # An operator's roots: no keys, so no test certificates.
        os.makedirs(OUT, exist_ok=True)
        open(os.path.join(OUT, "NO_ROOT_KEYS"), "w").close()
        return
    os.makedirs(OUT, exist_ok=True)
    stamp = os.path.join(OUT, "NO_ROOT_KEYS")
    if os.path.exists(stamp):
        os.remove(stamp)
    ka, kb = load_key("caA"), load_key("caB")
    names = root_names()
    ca = {"caA": (ka, names["caA"]), "caB": (kb, names["caB"])}
    nb, na = d.utc(2024, 1, 1), d.utc(2034, 1, 1)
    leaf_key = d.new_key()
    pub = leaf_key.public_key()

    def leaf(name, sig, issuer="caB", subject=None, serial=0x12345, key=None, sans=("leaf.test", "alt.test"),
             not_before=nb, not_after=na, version=3, issuer_name=None, extra=b"", sign_key=None, sig_alg=None,
             outer_alg=None):
        k = key or leaf_key
        ik, iname = ca[issuer] if issuer in ca else issuer
        exts = [d.ext_ski(k.public_key()), d.ext_basic_constraints(False)]
        if sans:
            exts.append(d.ext_san(list(sans)))
        subj = subject or d.name([("C", "CH"), ("O", "Test Servers"), ("OU", "Unit"), ("CN", "leaf")])
        tbs = d.tbs(serial, sig, issuer_name or iname, not_before, not_after, subj, k.public_key(),
                    exts if version == 3 else None, version=version, sig_alg=sig_alg, extra_before_ext=extra)
        der = d.sign(tbs, sig if sig in d.HASHES else "sha256", sign_key or ik, outer_alg=outer_alg)
        write(name, der, k)
        return der

    # One server certificate per signature hash.
    leaf("leaf_sha256", "sha256")
    leaf("leaf_sha384", "sha384", serial=0x2222)
    leaf("leaf_sha512", "sha512", serial=0x3333)
    leaf("leaf_md5", "md5", serial=0x4444)
    leaf("leaf_sha1", "sha1", issuer="caA", serial=0x5555)
    # Certificate numbers: the marker in the subject serialNumber counts only
    # for SHA-256 and stronger.
    marker = d.name([("O", "Test Servers"), ("CN", "leaf"), ("serialNumber", "7b3d0e91ff00")])
    leaf("leaf_marker", "sha256", subject=marker, serial=0x77)
    leaf("leaf_marker_sha1", "sha1", issuer="caA", subject=marker, serial=0x77)
    leaf("leaf_marker_long", "sha256", serial=0x78,
         subject=d.name([("CN", "leaf"), ("serialNumber", "7b3d0e91123456789ab")]))
    leaf("leaf_big_serial", "sha256", serial=0x0102030405060708090a)
    # Encodings the reader must cope with.
    leaf("leaf_two_cn", "sha256", subject=d.name([("CN", "first"), ("CN", "second"), ("O", "Test Servers")]))
    leaf("leaf_bmp", "sha256", subject=d.name([("CN", "bmp name", 0x1E), ("O", "Test Servers", 0x13)]))
    leaf("leaf_only_c_l", "sha256", subject=d.name([("C", "CH"), ("L", "Zurich")]))
    leaf("leaf_v1", "sha256", version=1)
    leaf("leaf_gentime", "sha256", not_before=d.utc(1950, 1, 1), not_after=d.utc(2051, 6, 30, 12, 34, 56))
    leaf("leaf_expired", "sha256", not_before=d.utc(2001, 1, 1), not_after=d.utc(2002, 1, 1))
    leaf("leaf_unique_id", "sha256", extra=d.tlv(0x81, b"\x00\x01\x02"))
    leaf("leaf_no_san", "sha256", sans=())
    # The issuer text may differ from CA B's in attributes the check ignores.
    from cryptography import x509
    cb = x509.load_der_x509_certificate(open(os.path.join(PKI, "caB.der"), "rb").read())
    attrs = []
    for a in cb.subject:
        key = {"countryName": "C", "stateOrProvinceName": "ST", "localityName": "L", "organizationName": "O",
               "organizationalUnitName": "OU", "commonName": "CN", "emailAddress": "emailAddress"}[a.oid._name]
        v = a.value
        if key == "C":
            v = "DE"
        if key == "emailAddress":
            v = "other@keystead.invalid"
        attrs.append((key, v))
    leaf("leaf_issuer_variant", "sha256", issuer_name=d.name(attrs))
    # Signature algorithms without a digest in the table, or outside it.
    leaf("leaf_sha224", "sha224")
    leaf("leaf_unknown_alg", "sha256", sig_alg=d.alg_id("1.2.3.4.5"), outer_alg=d.alg_id("1.2.3.4.5"))
    # Untrusted: unknown issuer, through an intermediate, tampered,
    # self-signed, SHA-1 signed by CA B, forged with CA B's name.
    other_key = d.new_key()
    other_name = d.name([("O", "Elsewhere"), ("CN", "Other Root")])
    other = d.sign(d.tbs(9, "sha256", other_name, nb, na, other_name, other_key.public_key(),
                         [d.ext_basic_constraints(True)]), "sha256", other_key)
    write("other_root", other, other_key)
    leaf("leaf_unknown_issuer", "sha256", issuer=(other_key, other_name))
    inter_key = d.new_key()
    inter_name = d.name([("O", "Quorvel Remote Access"), ("CN", "Keystead Intermediate")])
    inter = d.sign(d.tbs(10, "sha256", names["caB"], nb, na, inter_name, inter_key.public_key(),
                         [d.ext_basic_constraints(True)]), "sha256", kb)
    write("intermediate", inter, inter_key)
    leaf("leaf_via_intermediate", "sha256", issuer=(inter_key, inter_name))
    good = open(os.path.join(OUT, "leaf_sha256.der"), "rb").read()
    bad = bytearray(good)
    bad[-10] ^= 0x01
    write("leaf_tampered", bytes(bad), leaf_key)
    self_name = d.name([("O", "Test Servers"), ("CN", "self")])
    leaf("leaf_self_signed", "sha256", issuer=(leaf_key, self_name), subject=self_name)
    leaf("leaf_sha1_by_caB", "sha1", issuer="caB")
    leaf("leaf_forged", "sha256", issuer=(other_key, names["caB"]))
    # A second key for a server whose certificate number differs.
    leaf("leaf_serial_other", "sha256", serial=0x54321)


if __name__ == "__main__":
    main()
