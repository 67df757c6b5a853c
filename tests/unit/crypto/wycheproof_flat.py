#!/usr/bin/env python3
"""Flattens a Wycheproof JSON file into tab-separated lines for the C++
tests: one line per test case, fields by file type (hex; result last).

  hmac:     key msg tag tag_bits result
  aes_cbc:  key iv msg ct result
  rsa_sig:  n e sha msg sig result          (verify and generate files)
  rsaes:    n e d msg ct result
"""
import json
import sys

d = json.load(open(sys.argv[1]))
for g in d["testGroups"]:
    t = g["type"]
    for c in g["tests"]:
        if t == "MacTest":
            f = [c["key"], c["msg"], c["tag"], str(g["tagSize"])]
        elif t == "IndCpaTest":
            f = [c["key"], c["iv"], c["msg"], c["ct"]]
        elif t in ("RsassaPkcs1Verify", "RsassaPkcs1Generate"):
            k = g.get("publicKey") or g["privateKey"]
            f = [k["modulus"], k["publicExponent"], g["sha"], c["msg"], c["sig"]]
        elif t == "RsaesPkcs1Decrypt":
            k = g["privateKey"]
            f = [k["modulus"], k["publicExponent"], k["privateExponent"], c["msg"], c["ct"]]
        else:
            continue
        print("\t".join(f + [c["result"]]))
