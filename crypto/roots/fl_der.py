"""Minimal DER writer for X.509 certificates, used by the build's root
generator and by the test PKI. Signing goes through python3-cryptography's
raw RSA PKCS#1 v1.5 primitive, so any signature hash (SHA-1, MD5 included)
and any certificate shape can be produced."""

import datetime
import hashlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content


def seq(*items):
    return tlv(0x30, b"".join(items))


def set_of(*items):
    return tlv(0x31, b"".join(items))


def integer(v):
    if isinstance(v, (bytes, bytearray)):
        return tlv(0x02, bytes(v))
    b = v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big")
    return tlv(0x02, b)


def oid(dotted):
    parts = [int(x) for x in dotted.split(".")]
    out = bytearray([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, bytes(out))


def null():
    return b"\x05\x00"


def bit_string(data, unused=0):
    return tlv(0x03, bytes([unused]) + data)


def octet_string(data):
    return tlv(0x04, data)


def boolean(v):
    return tlv(0x01, b"\xff" if v else b"\x00")


def explicit(n, content):
    return tlv(0xA0 | n, content)


def utc_time(dt):
    return tlv(0x17, dt.strftime("%y%m%d%H%M%SZ").encode())


def generalized_time(dt):
    return tlv(0x18, dt.strftime("%Y%m%d%H%M%SZ").encode())


def time_value(dt):
    return utc_time(dt) if 1950 <= dt.year < 2050 else generalized_time(dt)


ATTR = {
    "C": ("2.5.4.6", 0x13),
    "ST": ("2.5.4.8", 0x0C),
    "L": ("2.5.4.7", 0x0C),
    "O": ("2.5.4.10", 0x0C),
    "OU": ("2.5.4.11", 0x0C),
    "CN": ("2.5.4.3", 0x0C),
    "serialNumber": ("2.5.4.5", 0x13),
    "emailAddress": ("1.2.840.113549.1.9.1", 0x16),
}


def name(attrs):
    """attrs: list of (key, value) or (key, value, string tag)."""
    rdns = []
    for a in attrs:
        key, value = a[0], a[1]
        o, tag = ATTR[key]
        if len(a) > 2:
            tag = a[2]
        if tag == 0x1E:
            raw = value.encode("utf-16-be")
        else:
            raw = value.encode("utf-8")
        rdns.append(set_of(seq(oid(o), tlv(tag, raw))))
    return seq(*rdns)


SIG_OIDS = {
    "md5": "1.2.840.113549.1.1.4",
    "sha1": "1.2.840.113549.1.1.5",
    "sha224": "1.2.840.113549.1.1.14",
    "sha256": "1.2.840.113549.1.1.11",
    "sha384": "1.2.840.113549.1.1.12",
    "sha512": "1.2.840.113549.1.1.13",
}
HASHES = {
    "md5": hashes.MD5,
    "sha1": hashes.SHA1,
    "sha224": hashes.SHA224,
    "sha256": hashes.SHA256,
    "sha384": hashes.SHA384,
    "sha512": hashes.SHA512,
}


def alg_id(sig, with_null=True):
    o = SIG_OIDS.get(sig, sig)
    return seq(oid(o), null()) if with_null else seq(oid(o))


def spki(public_key):
    der = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return der


def key_id(public_key):
    n = public_key.public_numbers()
    pkcs1 = seq(integer(n.n), integer(n.e))
    return hashlib.sha1(pkcs1).digest()


def extension(o, value, critical=False):
    items = [oid(o)]
    if critical:
        items.append(boolean(True))
    items.append(octet_string(value))
    return seq(*items)


def ext_ski(public_key):
    return extension("2.5.29.14", octet_string(key_id(public_key)))


def ext_aki(issuer_public_key):
    return extension("2.5.29.35", seq(tlv(0x80, key_id(issuer_public_key))))


def ext_basic_constraints(ca):
    return extension("2.5.29.19", seq(boolean(True)) if ca else seq(), critical=True)


def ext_san(dns_names):
    return extension("2.5.29.17", seq(*[tlv(0x82, d.encode()) for d in dns_names]))


def tbs(serial, sig, issuer, not_before, not_after, subject, public_key, extensions=None, version=3,
        sig_alg=None, extra_before_ext=b""):
    items = []
    if version == 3:
        items.append(explicit(0, integer(2)))
    items.append(integer(serial))
    items.append(sig_alg if sig_alg is not None else alg_id(sig))
    items.append(issuer)
    items.append(seq(time_value(not_before), time_value(not_after)))
    items.append(subject)
    items.append(spki(public_key))
    items.append(extra_before_ext)
    if extensions:
        items.append(explicit(3, seq(*extensions)))
    return seq(*items)


def sign(tbs_der, sig, signing_key, outer_alg=None):
    h = HASHES[sig]()
    signature = signing_key.sign(tbs_der, padding.PKCS1v15(), h)
    return seq(tbs_der, outer_alg if outer_alg is not None else alg_id(sig), bit_string(signature))


def new_key(bits=2048, e=65537):
    return rsa.generate_private_key(public_exponent=e, key_size=bits)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def cert_pem(der):
    import base64
    b = base64.b64encode(der).decode()
    lines = [b[i:i + 64] for i in range(0, len(b), 64)]
    return ("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n").encode()


def utc(*args):
    return datetime.datetime(*args, tzinfo=datetime.timezone.utc)
