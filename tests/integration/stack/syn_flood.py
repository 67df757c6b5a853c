#!/usr/bin/python3
# syn_flood.py listen PORT
#     a listener on 127.0.0.1:PORT that never accepts (its queue fills, later
#     connects stay pending), until killed
# syn_flood.py flood IFACE DST PORT COUNT
#     COUNT SYNs to DST:PORT from distinct sources in 198.18.0.0/15 that
#     nobody in the namespace owns, so no answer ever completes them; the
#     frames go straight onto the TAP through a packet socket. Prints SENT n.
import socket
import struct
import sys
import time

GATEWAY_MAC = bytes.fromhex("005ec0007310")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def syn_frame(src_mac, src, sport, dst, dport, seq):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 0x60, 0x02, 64240, 0, 0) + bytes([2, 4, 0x05, 0xB4])
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), seq & 0xFFFF, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return GATEWAY_MAC + src_mac + b"\x08\x00" + ip + tcp


def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4096)
    print("LISTENING", flush=True)
    time.sleep(3600)


def flood(iface, dst, port, count):
    src_mac = bytes.fromhex(open("/sys/class/net/%s/address" % iface).read().strip().replace(":", ""))
    dst = socket.inet_aton(dst)
    frames = []
    for i in range(count):
        src = bytes([198, 18 + (i >> 16 & 1), i >> 8 & 0xFF, i & 0xFF])
        frames.append(syn_frame(src_mac, src, 1024 + i % 60000, dst, port, 0x10000 * i + 1))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    sent = 0
    # Paced a little, so that the TAP's queue does not simply drop the flood;
    # when it drops all the same (a stack slowed by a loaded machine), the
    # pause grows until the stack keeps up again.
    dropped_file = "/sys/class/net/%s/statistics/tx_dropped" % iface
    dropped = int(open(dropped_file).read())
    pause = 0.005
    for i, f in enumerate(frames):
        while True:
            try:
                s.send(f)
                break
            except OSError:
                time.sleep(0.001)
        sent += 1
        if i % 100 == 99:
            now = int(open(dropped_file).read())
            pause = min(pause * 2, 0.2) if now > dropped else max(pause / 2, 0.005)
            dropped = now
            time.sleep(pause)
    print("SENT %d" % sent, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(int(sys.argv[2]))
    else:
        flood(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
