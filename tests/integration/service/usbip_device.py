#!/usr/bin/env python3
"""A USB/IP server exporting one device, as the protocol's documentation
describes the server side of an import: it reads OP_REQ_IMPORT (version
0x0111, code 0x8003, status 0, a 32-byte bus id), answers OP_REP_IMPORT
(code 0x0003) with status 0 and the 312-byte device record (path, bus id,
bus number, device number, speed, ids and classes, all big-endian) when the
bus id is its own, else with status 1 and nothing more, and keeps an
imported connection open (the URB traffic would follow on it).

    usbip_device.py ADDRESS PORT BUSID BUSNUM DEVNUM SPEED

Prints "listening", then "import BUSID from PEER ok|refused" per request.
"""
import socket
import struct
import sys

OP_REQ_IMPORT, OP_REP_IMPORT, VERSION = 0x8003, 0x0003, 0x0111


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data


def main():
    address, port, busid = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    busnum, devnum, speed = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(8)
    print("listening", flush=True)
    kept = []
    while True:
        conn, peer = server.accept()
        request = read_exactly(conn, 40)
        if request is None:
            conn.close()
            continue
        version, code, _status = struct.unpack("!HHI", request[:8])
        asked = request[8:40].split(b"\0")[0].decode(errors="replace")
        ok = version == VERSION and code == OP_REQ_IMPORT and asked == busid
        print("import %s from %s %s" % (asked, peer[0], "ok" if ok else "refused"), flush=True)
        if not ok:
            conn.sendall(struct.pack("!HHI", VERSION, OP_REP_IMPORT, 1))
            conn.close()
            continue
        record = ("/sys/devices/pci0000:00/usb%d/%s" % (busnum, busid)).encode().ljust(256, b"\0")
        record += busid.encode().ljust(32, b"\0")
        record += struct.pack("!III", busnum, devnum, speed)
        record += struct.pack("!HHH", 0x1234, 0x5678, 0x0100) + bytes([0, 0, 0, 1, 1, 1])
        conn.sendall(struct.pack("!HHI", VERSION, OP_REP_IMPORT, 0) + record)
        kept.append(conn)


main()
