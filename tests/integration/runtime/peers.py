#!/usr/bin/env python3
"""Loopback peers for the event-loop tests.

Each listens on 127.0.0.1 at an ephemeral port, prints the port, serves one
connection and prints its result line:
  sink                 read everything: "<bytes> <sha256> <seconds first..last byte>"
  slow CHUNK DELAY_MS  the same, reading CHUNK bytes every DELAY_MS with a small
                       receive buffer
  rst WAIT_MS          read nothing; once data has arrived wait, then reset the
                       connection: "reset"
"""
import hashlib
import select
import socket
import struct
import sys
import time


def main():
    mode = sys.argv[1]
    ls = socket.socket()
    if mode == "slow":
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ls.bind(("127.0.0.1", 0))
    ls.listen(1)
    print(ls.getsockname()[1], flush=True)
    ls.settimeout(60)
    c, _ = ls.accept()
    c.settimeout(60)
    if mode == "rst":
        # Wait for the client's first bytes, not a fixed time from the accept:
        # under load the client may take long to start writing.
        select.select([c], [], [], 60)
        time.sleep(int(sys.argv[2]) / 1000)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
        print("reset", flush=True)
        return
    chunk = int(sys.argv[2]) if mode == "slow" else 65536
    delay = int(sys.argv[3]) / 1000 if mode == "slow" else 0
    h = hashlib.sha256()
    total = 0
    first = last = None
    while True:
        b = c.recv(chunk)
        if not b:
            break
        now = time.monotonic()
        first = first or now
        last = now
        total += len(b)
        h.update(b)
        if delay:
            time.sleep(delay)
    print(total, h.hexdigest(), "%.6f" % ((last - first) if first else 0), flush=True)


if __name__ == "__main__":
    main()
