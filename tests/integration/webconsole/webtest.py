"""Shared fixture of the web-console tests: a webhost on a free loopback
port, raw socket requests and reply reading."""
import hashlib
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

WEBHOST = os.environ.get("FL_WEBHOST", "webhost")
# The portal the raw clients' sessions name: accepted, as after a user's Yes,
# by the record seed_portal puts in a store.
TEST_PORTAL = "https://portal.test"


def seed_portal(folder, portal=TEST_PORTAL):
    """Makes folder's store hold the record of a portal the user accepted."""
    with open(os.path.join(folder, "proxies.ks"), "a") as f:
        f.write("O%s\tks.test\ttest\t\n" % portal)
    os.chmod(os.path.join(folder, "proxies.ks"), 0o600)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def leaf_cert(folder, pki, serial):
    """A server certificate for ks1.test signed by the test PKI's CA B: (cert, key) paths."""
    key, csr, cert = (os.path.join(folder, n) for n in ("leaf.key", "leaf.csr", "leaf.pem"))
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj",
                    "/CN=ks1.test", "-out", csr], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(pki, "caB.pem"), "-CAkey",
                    os.path.join(pki, "caB.key"), "-set_serial", str(serial), "-sha256", "-days", "2", "-out",
                    cert], check=True, capture_output=True)
    return cert, key


def letter_pairs(data):
    return "".join(chr(97 + (b & 15)) + chr(97 + (b >> 4)) for b in data)


def stored_password(plain, key):
    """The stored form of a web-proxy password, as a portal writes it: "FLS1",
    then letter pairs of the key byte, the password's bytes each XORed with
    (key + 7 i) mod 256, and the first 4 bytes of its SHA-1."""
    raw = plain.encode()
    body = bytes([key]) + bytes(b ^ ((key + 7 * i) & 255) for i, b in enumerate(raw)) + hashlib.sha1(raw).digest()[:4]
    return "FLS1" + letter_pairs(body)


def typed_password(stored):
    """The password a stored form holds; None when it is not one."""
    text = stored[4:]
    if not stored.startswith("FLS1") or len(text) % 2 or len(text) < 10 or any(c not in "abcdefghijklmnop" for c in text):
        return None
    b = bytes((ord(text[i]) - 97) | (ord(text[i + 1]) - 97) << 4 for i in range(0, len(text), 2))
    raw = bytes(x ^ ((b[0] + 7 * i) & 255) for i, x in enumerate(b[1:-4]))
    return raw.decode() if hashlib.sha1(raw).digest()[:4] == b[-4:] else None


class HostCase(unittest.TestCase):
    """Starts webhost with a clean environment for every test."""

    extra_env = {}
    debug_level = "11"
    host_preexec = None  # run in the host's process before it starts (limits)
    host_args = []  # settings as "Item=value"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="flweb.")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp, "LC_ALL": "C",
               "XDG_CONFIG_HOME": os.path.join(self.tmp, ".config"),
               "FL_REGISTRY_ROOT": os.path.join(self.tmp, "registry")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(self.extra_env)
        self.env = env
        seed_portal(self.tmp)
        self.start_host()

    def start_host(self):
        for attempt in range(5):
            self.port = free_port()
            self.log = open(os.path.join(self.tmp, "host.log"), "w+")
            self.proc = subprocess.Popen([WEBHOST, str(self.port), self.debug_level] + self.host_args, stdout=subprocess.PIPE,
                                         stderr=self.log, env=self.env, cwd=self.tmp,
                                         preexec_fn=self.host_preexec)
            line = self.proc.stdout.readline().decode()
            if line.startswith("ready"):
                return
            self.proc.wait()
            self.log.close()
        self.fail("webhost did not start")

    def stop_host(self):
        if self.proc.poll() is not None:
            # The host ended on its own: show why (a sanitizer report lands here).
            print("webhost exited with %s:\n%s" % (self.proc.returncode, self.host_log()))
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()

    def restart_host(self, env):
        """A fresh host with more environment (settings and logs stay)."""
        self.stop_host()
        self.env = dict(self.env, **env)
        self.start_host()

    def tearDown(self):
        self.stop_host()

    def nonce(self):
        """The console's nonce, as its own pages carry it."""
        with urllib.request.urlopen("http://127.0.0.1:%d/cgi-bin/cgi_status?status=KS" % self.port, timeout=10) as r:
            return re.search(r'nonce="([0-9a-f]{32})"', r.read().decode()).group(1)
        subprocess.run(["rm", "-rf", self.tmp])

    def host_log(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        return s

    def request(self, path, extra=b"", version=b"1.1", method=b"GET", host=None):
        host = host if host is not None else b"127.0.0.1:%d" % self.port
        return (method + b" " + path + b" HTTP/" + version + b"\r\nHost: " + host + b"\r\n" + extra + b"\r\n")

    def exchange(self, data, shut=False):
        """Sends data and reads until the server closes."""
        s = self.connect()
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        s.close()
        return out


def read_reply(sock, buf=b""):
    """One reply (Content-Length or chunked) from sock: (status, headers, body, rest)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError(buf)
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(buf) < n:
            buf += sock.recv(65536)
        return status, headers, buf[:n], buf[n:]
    body = b""
    while True:
        while b"\r\n" not in buf:
            buf += sock.recv(65536)
        line, buf = buf.split(b"\r\n", 1)
        n = int(line, 16)
        while len(buf) < n + 2:
            buf += sock.recv(65536)
        body += buf[:n]
        buf = buf[n + 2:]
        if n == 0:
            return status, headers, body, buf


# --- WebSocket ---------------------------------------------------------------
import base64
import hashlib
import os as _os
import struct

RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def ws_frame(payload, opcode=1, fin=True, mask=True, length_form=None):
    """A client frame; length_form 127 forces the 64-bit length header."""
    if isinstance(payload, str):
        payload = payload.encode()
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    m = 0x80 if mask else 0
    if length_form == 127:
        head = bytes([b0, m | 127]) + struct.pack(">Q", n)
    elif n <= 125:
        head = bytes([b0, m | n])
    else:
        head = bytes([b0, m | 126]) + struct.pack(">H", n)
    if not mask:
        return head + payload
    key = _os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class WsClient:
    def __init__(self, port, origin=None, key=RFC_KEY, protocol="text", version="13", path=None, portal=TEST_PORTAL,
                 connection="Upgrade", upgrade="websocket"):
        """A session of the bridge page for portal (None: a client that names none)."""
        if path is None:
            path = "/fl" + ("?h=" + urllib.parse.quote(portal, safe="") if portal else "")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        origin = origin if origin is not None else "http://127.0.0.1:%d" % port
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Connection: " + connection, "Upgrade: " + upgrade,
                 "Sec-WebSocket-Version: " + version, "Sec-WebSocket-Key: " + key]
        if protocol:
            lines.append("Sec-WebSocket-Protocol: " + protocol)
        if origin:
            lines.append("Origin: " + origin)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.head = head.decode("latin-1")
        self.status = int(self.head.split()[1]) if self.head else 0

    def send(self, data):
        self.sock.sendall(data)

    def text(self, t):
        self.sock.sendall(ws_frame(t))

    def frame(self):
        """(opcode, payload) of the next server frame; (None, b'') at the end."""
        def need(n):
            while len(self.buf) < n:
                try:
                    chunk = self.sock.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    chunk = b""
                if not chunk:
                    return False
                self.buf += chunk
            return True
        if not need(2):
            return None, b""
        b0, b1 = self.buf[0], self.buf[1]
        n, at = b1 & 0x7F, 2
        if n == 126:
            if not need(4):
                return None, b""
            n, at = struct.unpack(">H", self.buf[2:4])[0], 4
        if not need(at + n):
            return None, b""
        payload = self.buf[at:at + n]
        self.buf = self.buf[at + n:]
        return b0 & 0x0F, payload

    def message(self):
        while True:
            op, payload = self.frame()
            if op != 10:
                return op, payload

    def expect_text(self, prefix):
        """Texts until one starts with prefix; returns it."""
        while True:
            op, payload = self.message()
            if op is None:
                raise EOFError("closed before " + prefix)
            if op == 8:
                raise EOFError("close %r before %s" % (payload, prefix))
            t = payload.decode("utf-8", "replace")
            if t.startswith(prefix):
                return t

    def close_code(self):
        """The code of the server's close frame (None when it just closed)."""
        while True:
            op, payload = self.frame()
            if op is None:
                return None
            if op == 8:
                return struct.unpack(">H", payload[:2])[0]

    def close(self):
        self.sock.close()
