#!/usr/bin/env python3
"""A scripted server for the server link's "TLS 1.0 mode", built on
python3-cryptography and hashlib only (independent of the client's code):
RFC 2246 framing, MAC and PRF; both directions keyed with the server write
key; the client sends on the server IV's chain and receives on the client
IV's; every 32-bit word byte-swapped around each AES block operation; a
pre-master secret that starts 03 01. Serves one connection, answers each
application-data line reversed, and prints "PORT <n>" once it listens.

Usage: tls10_peer.py CERT_DER KEY_PEM [--suite 0x002F|0x0035]
"""
import hashlib
import hmac
import os
import socket
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def p_hash(name, secret, seed, n):
    out, a = b"", seed
    while len(out) < n:
        a = hmac.new(secret, a, name).digest()
        out += hmac.new(secret, a + seed, name).digest()
    return out[:n]


def prf10(secret, label, seed, n):
    h = (len(secret) + 1) // 2
    s1, s2 = secret[:h], secret[len(secret) - h:]
    a = p_hash("md5", s1, label + seed, n)
    b = p_hash("sha1", s2, label + seed, n)
    return bytes(x ^ y for x, y in zip(a, b))


def swap(b):
    return b"".join(b[i:i + 4][::-1] for i in range(0, 16, 4))


class Direction:
    def __init__(self, key, chain, mac_key):
        self.ecb = Cipher(algorithms.AES(key), modes.ECB())
        self.chain, self.mac_key, self.seq = chain, mac_key, 0

    def mac(self, rtype, data):
        hdr = self.seq.to_bytes(8, "big") + bytes([rtype, 3, 1]) + len(data).to_bytes(2, "big")
        return hmac.new(self.mac_key, hdr + data, "sha1").digest()

    def seal(self, rtype, data):
        body = data + self.mac(rtype, data)
        pad = 15 - len(body) % 16
        body += bytes([pad]) * (pad + 1)
        enc = self.ecb.encryptor()
        out = b""
        for i in range(0, len(body), 16):
            x = bytes(a ^ b for a, b in zip(self.chain, body[i:i + 16]))
            c = swap(enc.update(swap(x)))
            out += c
            self.chain = c
        self.seq += 1
        return bytes([rtype, 3, 1]) + len(out).to_bytes(2, "big") + out

    def open(self, rtype, body):
        dec = self.ecb.decryptor()
        out = b""
        for i in range(0, len(body), 16):
            c = body[i:i + 16]
            p = bytes(a ^ b for a, b in zip(swap(dec.update(swap(c))), self.chain))
            out += p
            self.chain = c
        pad = out[-1]
        data, tag = out[:-pad - 1 - 20], out[-pad - 1 - 20:-pad - 1]
        if self.mac(rtype, data) != tag:
            raise SystemExit("tls10_peer: bad MAC from the client")
        self.seq += 1
        return data


def read_record(conn):
    def exact(n):
        b = b""
        while len(b) < n:
            x = conn.recv(n - len(b))
            if not x:
                raise SystemExit("tls10_peer: client closed")
            b += x
        return b
    h = exact(5)
    return h[0], exact(int.from_bytes(h[3:5], "big"))


def main():
    cert = open(sys.argv[1], "rb").read()
    key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), None)
    suite = int(sys.argv[sys.argv.index("--suite") + 1], 16) if "--suite" in sys.argv else 0x002F
    key_len = 16 if suite == 0x002F else 32
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print("PORT", srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    transcript = b""
    rtype, hello = read_record(conn)
    assert rtype == 22 and hello[0] == 1
    transcript += hello
    client_random = hello[6:38]
    server_random = os.urandom(32)

    def hs(t, body):
        return bytes([t]) + len(body).to_bytes(3, "big") + body

    sh = hs(2, b"\x03\x01" + server_random + b"\x00" + suite.to_bytes(2, "big") + b"\x00")
    cm = hs(11, (len(cert) + 3).to_bytes(3, "big") + len(cert).to_bytes(3, "big") + cert)
    done = hs(14, b"")
    for m in (sh, cm, done):
        conn.sendall(bytes([22, 3, 1]) + len(m).to_bytes(2, "big") + m)
        transcript += m
    rtype, cke = read_record(conn)
    assert rtype == 22 and cke[0] == 16
    transcript += cke
    n = int.from_bytes(cke[4:6], "big")
    pre = key.decrypt(cke[6:6 + n], padding.PKCS1v15())
    if pre[:2] != b"\x03\x01" or len(pre) != 48:
        raise SystemExit("tls10_peer: pre-master does not start 03 01")
    master = prf10(pre, b"master secret", client_random + server_random, 48)
    kb = prf10(master, b"key expansion", server_random + client_random, 2 * 20 + 2 * key_len + 32)
    cmac, smac = kb[:20], kb[20:40]
    ckey, skey = kb[40:40 + key_len], kb[40 + key_len:40 + 2 * key_len]
    civ, siv = kb[40 + 2 * key_len:56 + 2 * key_len], kb[56 + 2 * key_len:72 + 2 * key_len]
    del ckey  # the mode keys both directions with the server write key
    from_client = Direction(skey, siv, cmac)
    to_client = Direction(skey, civ, smac)
    rtype, ccs = read_record(conn)
    assert rtype == 20 and ccs == b"\x01"
    rtype, body = read_record(conn)
    fin = from_client.open(22, body)
    want = prf10(master, b"client finished", hashlib.md5(transcript).digest() + hashlib.sha1(transcript).digest(), 12)
    if fin != hs(20, want):
        raise SystemExit("tls10_peer: client Finished does not verify")
    transcript += fin
    conn.sendall(bytes([20, 3, 1, 0, 1, 1]))
    sfin = prf10(master, b"server finished", hashlib.md5(transcript).digest() + hashlib.sha1(transcript).digest(), 12)
    conn.sendall(to_client.seal(22, hs(20, sfin)))
    print("ESTABLISHED", flush=True)
    pending = b""
    while True:
        try:
            rtype, body = read_record(conn)
        except SystemExit:
            break
        if rtype != 23:
            break
        pending += from_client.open(23, body)
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            conn.sendall(to_client.seal(23, line[::-1] + b"\n"))
    conn.close()


if __name__ == "__main__":
    main()
