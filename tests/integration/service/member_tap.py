#!/usr/bin/env python3
"""A member of the service's group reading its own adapters, as an attacker
would: it opens each TAP it owns, answers every ARP question with its own MAC
(so that IPv4 packets routed into the TAP follow), and counts the IPv4 and
IPv6 packets that arrive, by destination. With --ra it first writes a
Router Advertisement into each TAP (a default route and 2000::/3 of high
preference, from fe80::1).

    member_tap.py [--ra] [--forever] [--syn SRC DST PORT] TAP...

Prints "ready" once every TAP is open, "ipv4 DEST" the first time a packet
to DEST arrives, and when standard input closes one JSON object:
{"ipv4": {dest: count}, "ipv6": {dest: count}, "arp": {asked: count}}.
With --forever it reads until it is killed, standard input unread. With
--syn it first writes a TCP SYN from SRC (any address it claims) to DST:PORT
into the first TAP, addressed to the adapter's own MAC, as a spoofing site
would.
"""
import fcntl
import json
import os
import select
import struct
import sys

TUNSETIFF = 0x400454CA
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000
OWN_MAC = bytes.fromhex("02feed000001")


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def router_advertisement():
    src = bytes.fromhex("fe800000000000000000000000000001")
    dst = bytes.fromhex("ff020000000000000000000000000001")
    # Type 134, hop limit 64, flags: default router preference high (01 << 3),
    # router lifetime 1800 s; then a source link-layer option and a route
    # information option for 2000::/3 of high preference, lifetime 1800 s.
    ra = struct.pack("!BBHBBHII", 134, 0, 0, 64, 0x08, 1800, 0, 0)
    ra += struct.pack("!BB", 1, 1) + OWN_MAC
    ra += struct.pack("!BBBBI", 24, 2, 3, 0x08, 1800) + bytes.fromhex("2000000000000000")
    pseudo = src + dst + struct.pack("!I", len(ra)) + b"\0\0\0" + bytes([58])
    ra = ra[:2] + struct.pack("!H", checksum(pseudo + ra)) + ra[4:]
    ip6 = struct.pack("!IHBB", 6 << 28, len(ra), 58, 255) + src + dst
    return bytes.fromhex("333300000001") + OWN_MAC + b"\x86\xdd" + ip6 + ra


def adapter_mac(name):
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        info = fcntl.ioctl(s.fileno(), 0x8927, struct.pack("256s", name.encode()))  # SIOCGIFHWADDR
    return info[18:24]


def tcp_syn(src, dst, port, dst_mac):
    import socket
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    tcp = struct.pack("!HHIIBBHHH", 40000, port, 1, 0, 5 << 4, 0x02, 65535, 0, 0)
    pseudo = s + d + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0, 64, 6, 0, s, d)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return dst_mac + OWN_MAC + b"\x08\x00" + ip + tcp


def answer_arp(fd, frame, counts):
    if len(frame) < 42 or frame[12:14] != b"\x08\x06" or frame[20:22] != b"\x00\x01":
        return
    sender_mac, sender_ip, target_ip = frame[22:28], frame[28:32], frame[38:42]
    asked = ".".join(map(str, target_ip))
    counts["arp"][asked] = counts["arp"].get(asked, 0) + 1
    reply = (sender_mac + OWN_MAC + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + OWN_MAC + target_ip +
             sender_mac + sender_ip)
    os.write(fd, reply)


def count(frame, counts):
    kind = frame[12:14]
    if kind == b"\x08\x00" and len(frame) >= 34:
        dest = ".".join(map(str, frame[30:34]))
        if dest not in counts["ipv4"]:
            print("ipv4 " + dest, flush=True)
        counts["ipv4"][dest] = counts["ipv4"].get(dest, 0) + 1
    elif kind == b"\x86\xdd" and len(frame) >= 54:
        dest = frame[38:54].hex()
        counts["ipv6"][dest] = counts["ipv6"].get(dest, 0) + 1


def main():
    args = sys.argv[1:]
    ra = "--ra" in args
    forever = "--forever" in args
    syn = None
    if "--syn" in args:
        at = args.index("--syn")
        syn = args[at + 1:at + 4]
        del args[at:at + 4]
    names = [name for name in args if not name.startswith("--")]
    taps = [open_tap(name) for name in names]
    if ra:
        for fd in taps:
            os.write(fd, router_advertisement())
    if syn:
        os.write(taps[0], tcp_syn(syn[0], syn[1], int(syn[2]), adapter_mac(names[0])))
    print("ready", flush=True)
    counts = {"ipv4": {}, "ipv6": {}, "arp": {}}
    watched = taps + ([] if forever else [sys.stdin.fileno()])
    while True:
        ready, _, _ = select.select(watched, [], [])
        if sys.stdin.fileno() in ready and not os.read(sys.stdin.fileno(), 4096):
            break
        for fd in ready:
            if fd in taps:
                frame = os.read(fd, 65536)
                answer_arp(fd, frame, counts)
                count(frame, counts)
    print(json.dumps(counts), flush=True)


main()
