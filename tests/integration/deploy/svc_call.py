#!/usr/bin/env python3
"""One call to FernlockSvc over its socket, written from the wire format the
service documents: prints the result, or "fault N" / "refused N" (the errno
of a connect the socket's mode kept out).

    svc_call.py SOCKET tapmgr|setupc|usbip WORD...     procedures 0, 1 and 6
    svc_call.py SOCKET route add|delete DEST MASK NEXTHOP IFINDEX
    svc_call.py SOCKET routes NEXTHOP IFINDEX DEST/PREFIX...    one add each, one answer a line
    svc_call.py --hold INSTANCE SOCKET ...     the same while holding the tray's place
                                               ("tapmgr hold INSTANCE" on a connection of its own;
                                               prints "hold N" first)
"""
import errno
import socket
import struct
import sys
import uuid

IFACE = uuid.UUID("5431e795-9ba7-4527-b4f3-2239867e8c94").bytes


def request(opnum, body):
    return b"FLRQ" + struct.pack("<HH", 1, 0) + IFACE + struct.pack("<HHI", opnum, 0, len(body)) + body


def strings(words):
    out = struct.pack("<i", len(words))
    for w in words:
        b = w.encode()
        out += struct.pack("<BI", 1, len(b)) + b
    return out


def row(dest, mask, nexthop, ifindex):
    def net(a):
        return struct.unpack("<I", socket.inet_aton(a))[0]
    fields = [net(dest), net(mask), 0, net(nexthop), int(ifindex), 4, 3, 0, 0, 1,
              0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff]
    return struct.pack("<14I", *fields)


def mask_of(prefix):
    return socket.inet_ntoa(struct.pack(">I", (0xffffffff << (32 - prefix)) & 0xffffffff))


def main():
    argv = sys.argv[1:]
    held = None
    if argv[0] == "--hold":
        held = hold(argv[2], argv[1])
        if held is None:
            return
        argv = argv[2:]
    path, proc, args = argv[0], argv[1], argv[2:]
    if proc in ("tapmgr", "setupc", "usbip"):
        msgs = [request({"tapmgr": 0, "setupc": 1, "usbip": 6}[proc], strings(args))]
    elif proc == "route":
        msgs = [request(2 if args[0] == "add" else 3, row(*args[1:5]))]
    elif proc == "routes":
        msgs = [request(2, row(net.split("/")[0], mask_of(int(net.split("/")[1])), args[0], args[1]))
                for net in args[2:]]
    else:
        sys.exit("unknown procedure " + proc)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError as e:
        print("refused %d" % e.errno if e.errno in (errno.EACCES, errno.EPERM) else "unreachable %d" % e.errno)
        return
    # One connection carries every call, one after the other.
    for msg in msgs:
        if not call(s, msg):
            return


def hold(path, instance):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(request(0, strings(["tapmgr", "hold", instance])))
    reply = s.recv(12)
    kind, value = struct.unpack("<Ii", reply[4:]) if len(reply) == 12 else (1, -1)
    print(("hold fault %d" % value) if kind else "hold %d" % value)
    return s if kind == 0 and value == 0 else None


def call(s, msg):
    s.sendall(msg)
    reply = b""
    while len(reply) < 12:
        chunk = s.recv(12 - len(reply))
        if not chunk:
            break
        reply += chunk
    if len(reply) != 12 or reply[:4] != b"FLRS":
        print("no reply")
        return False
    kind, value = struct.unpack("<Ii", reply[4:])
    print(("fault %d" % value) if kind else value)
    return True


main()
