#!/usr/bin/env python3
"""The console serves its own user only. The host runs as an unprivileged
user (the tray's); that user's browser session and pages are served, while
another local user's HTTP request and WebSocket upgrade (a forged Origin, no
portal named) are closed before a byte of them is read, and the user's
session goes on unchanged."""
import json
import os
import subprocess
import unittest

from webtest import HostCase, TEST_PORTAL

TRAY_UID = 61944   # the tray's user, no passwd entry needed
OTHER_UID = 61945  # another local user
SYSTEM_PYTHON = "/usr/bin/python3"  # one the users may run

# A raw client as some user: an HTTP request and a WebSocket upgrade, each
# with a mark that the host's trace would show had it read them; prints what
# came back for each.
INTRUDER = r'''
import json, socket, sys
port = int(sys.argv[1])
host = "127.0.0.1:%d" % port
# A dual-stack client: an IPv6 socket to the IPv4-mapped loopback address.
to = ("::ffff:127.0.0.1", port) if sys.argv[2:] == ["dual-stack"] else ("127.0.0.1", port)
def attempt(data):
    s = socket.create_connection(to, timeout=3)
    out = b""
    try:
        s.sendall(data)
        while True:
            b = s.recv(65536)
            if not b:
                break
            out += b
    except OSError as e:
        out += b"<" + type(e).__name__.encode() + b">"
    s.close()
    return out.decode("latin-1")
http = "GET /menu?mark=intruder-http HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host
ws = ("GET /fl?mark=intruder-ws HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: text\r\nOrigin: http://%s\r\n\r\n" % (host, host))
print(json.dumps({"http": attempt(http.encode()), "ws": attempt(ws.encode())}))
'''

# The user's browser session, as a line protocol on stdin/stdout: it opens
# the bridge's socket for the portal, prints every text it receives until one
# starts with the prefix a command names ("prefix<TAB>texts to send", the
# texts separated by RS).
SESSION = r'''
import os, socket, struct, sys, urllib.parse
port, portal = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
host = "127.0.0.1:%d" % port
s.sendall(("GET /fl?h=%s HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Protocol: text\r\nOrigin: http://%s\r\n\r\n"
           % (urllib.parse.quote(portal, safe=""), host, host)).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(4096)
head, buf = buf.split(b"\r\n\r\n", 1)
print(head.split(b"\r\n")[0].decode(), flush=True)
def need(n):
    global buf
    while len(buf) < n:
        b = s.recv(65536)
        if not b:
            return False
        buf += b
    return True
def text():
    global buf
    if not need(2):
        return None
    n, at = buf[1] & 0x7F, 2
    if n == 126:
        need(4)
        n, at = struct.unpack(">H", buf[2:4])[0], 4
    need(at + n)
    op, payload = buf[0] & 15, buf[at:at + n]
    buf = buf[at + n:]
    return payload.decode() if op == 1 else "<op %d>" % op
def send(t):
    key = os.urandom(4)
    p = t.encode()
    s.sendall(bytes([0x81, 0x80 | len(p)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(p)))
for line in sys.stdin:
    prefix, _, out = line.rstrip("\n").partition("\t")
    for piece in filter(None, out.split("\x1e")):
        send(piece)
    while True:
        t = text()
        print(t, flush=True)
        if t is None or t.startswith(prefix):
            break
'''


def as_user(uid):
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return drop


class Web(HostCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the host and its intruder as users of their own")
        self.host_preexec = as_user(TRAY_UID)
        super().setUp()

    def start_host(self):
        # The host's folder is its user's.
        for root, dirs, files in os.walk(self.tmp):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.chown(name, TRAY_UID, TRAY_UID)
        super().start_host()

    def intrude(self, uid, *how):
        r = subprocess.run([SYSTEM_PYTHON, "-c", INTRUDER, str(self.port), *how], capture_output=True, text=True,
                           timeout=60, preexec_fn=as_user(uid))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def session(self, uid):
        p = subprocess.Popen([SYSTEM_PYTHON, "-c", SESSION, str(self.port), TEST_PORTAL], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, preexec_fn=as_user(uid))
        self.addCleanup(p.wait)
        self.addCleanup(p.stdin.close)

        def ask(prefix, text=""):
            p.stdin.write(prefix + "\t" + text + "\n")
            p.stdin.flush()
            while True:
                line = p.stdout.readline().rstrip("\n")
                if line in ("None", "") or line.startswith(prefix):
                    return line
        self.assertEqual(p.stdout.readline().strip(), "HTTP/1.1 101 Switching Protocols")
        return ask

    def test_another_user_is_refused_and_the_users_session_goes_on(self):
        ask = self.session(TRAY_UID)
        self.assertTrue(ask("V1;").startswith("V1;9001_241/"))
        self.assertEqual(ask("QC", "V1;portal.1.18300;ks.test;1a2b\x1eQC"), "QC1")
        # Another user: neither request gets a byte of answer, and neither
        # was read (the host traces every request it reads at this level).
        for how in ((), ("dual-stack",)):
            for what, answer in self.intrude(OTHER_UID, *how).items():
                self.assertNotIn("HTTP/1.1", answer, (what, how))
        log = self.host_log()
        self.assertNotIn("mark=intruder", log)
        self.assertIn("Web server: refused a connection of user %d (this console serves user %d only" %
                      (OTHER_UID, TRAY_UID), log)
        # The user's session is still the owner, and its pages are served.
        self.assertEqual(ask("QC", "QC"), "QC1")
        self.assertEqual(ask("Fafter", "Eafter"), "Fafter")
        # The user's own clients, IPv4 and dual-stack alike, are served.
        for how in (("dual-stack",), ()):
            own = self.intrude(TRAY_UID, *how)
            self.assertTrue(own["http"].startswith("HTTP/1.1 200 OK"), (how, own["http"][:200]))
            self.assertTrue(own["ws"].startswith("HTTP/1.1 101 "), (how, own["ws"][:200]))
        # A session that names no portal is none: not greeted, never the owner.
        self.assertNotIn("\x81", own["ws"][own["ws"].index("\r\n\r\n") + 4:])


if __name__ == "__main__":
    unittest.main()
