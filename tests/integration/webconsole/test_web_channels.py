#!/usr/bin/env python3
"""Channels the server opens to the console: keystead-sim's gateways turn
loopback connections into channels to fernlock-core's "http" service, which
carries them to the core's own web server, or "https" to 127.0.0.1:443 (in a
network namespace of the test's own, where the test may listen on 443)."""
import os
import socket
import subprocess
import sys
import threading
import unittest

from channel_sim import SimCase, wait_for
from webtest import free_port, read_reply

WSXHOST = os.environ.get("FL_WSXHOST", "wsxhost")

FEATURE = "0x10"
REFUSED, NO_SLOT = 1, 3  # open-reply status bytes: not supported, no free slot


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Web(SimCase):
    def fetch(self, gateway, path):
        with socket.create_connection(("127.0.0.1", self.ports[gateway]), timeout=10) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, self.web_port))
            return read_reply(s)

    def test_http_channel_returns_the_console_page(self):
        self.start_sim("--option-byte", FEATURE, "--gateway", "http")
        self.start_core()
        status, headers, body, _ = self.fetch("http", b"/cgi-bin/cgi_status?status=System")
        self.assertEqual(status, 200)
        self.assertIn(b"<title>Fernlock - Lab", body)
        direct = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/jslib.js" % self.web_port],
                                capture_output=True, check=True).stdout
        self.assertEqual(self.fetch("http", b"/jslib.js")[2], direct)
        self.stop_core()

    def test_refusals(self):
        self.start_sim("--option-byte", FEATURE, "--gateway", "http", "--gateway", "HTTP")
        self.start_core()
        socket.create_connection(("127.0.0.1", self.ports["HTTP"]), timeout=10).close()
        self.assertEqual(wait_for(self.refusals), [REFUSED])
        held = [socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10) for _ in range(20)]
        self.assertTrue(wait_for(lambda: self.opened() == 20), self.sim_lines()[-20:])
        extra = socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10)
        self.assertTrue(wait_for(lambda: self.refusals() == [REFUSED, NO_SLOT]), self.refusals())
        self.assertEqual(extra.recv(16), b"")
        for s in held + [extra]:
            s.close()
        self.stop_core()

    def test_https_channel_reaches_port_443(self):
        if os.environ.get("FL_OWN_NETNS") != "1":
            name = "Web." + self._testMethodName
            r = subprocess.run(["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable,
                                os.path.abspath(__file__), "-v", name], env=dict(os.environ, FL_OWN_NETNS="1"),
                               capture_output=True, text=True, timeout=110)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            return
        self.start_sim("--option-byte", FEATURE, "--gateway", "https")
        self.start_core()
        # Nothing listens on 443 yet: the open fails and says why.
        socket.create_connection(("127.0.0.1", self.ports["https"]), timeout=10).close()
        self.assertTrue(wait_for(self.refusals), self.sim_lines()[-20:])
        self.wait_log("Cannot connect to ui @ ")
        tls = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:443", "-www", "-cert", self.cert,
                                "-key", self.key], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.procs.append(tls)
        self.assertTrue(wait_for(lambda: listening(443)))
        page = subprocess.run(["curl", "-sk", "--max-time", "20", "https://127.0.0.1:%d/" % self.ports["https"]],
                              capture_output=True, text=True).stdout
        self.assertIn("Ciphers supported in s_server binary", page)
        self.stop_core()

    def test_without_the_feature_bit_nothing_is_offered(self):
        self.start_sim("--gateway", "http")
        self.start_core()
        socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10).close()
        self.assertEqual(wait_for(self.refusals), [REFUSED])
        self.stop_core()

    def start_target(self, answer):
        """A service behind the server: takes one connection, keeps what it
        receives, and answers once it has the whole request."""
        srv = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(srv.close)
        got = bytearray()

        def serve():
            conn, _ = srv.accept()
            with conn:
                while not got.endswith(b"\r\n\r\n"):
                    data = conn.recv(4096)
                    if not data:
                        return
                    got.extend(data)
                conn.sendall(answer)
        t = threading.Thread(target=serve, daemon=True)
        t.start()
        self.addCleanup(t.join, 10)
        return srv.getsockname()[1], got

    def start_wsxhost(self, *sim_args):
        self.wsx_port = free_port()
        self.start_sim("--option-byte", FEATURE, *sim_args)
        self.start_core(program=WSXHOST, env_extra={"FL_WSX_PORT": str(self.wsx_port)})
        self.wait_log("wsxhost: listening")

    def test_channel_opened_here_sends_what_was_read_first(self):
        # Larger than one channel piece, so the held bytes go in several.
        head = b"POST /x HTTP/1.1\r\nX-Pad: " + b"p" * 6000 + b"\r\n"
        port, got = self.start_target(b"HTTP/1.1 204 No Content\r\n\r\n")
        self.start_wsxhost("--ws-target", str(port))
        with socket.create_connection(("127.0.0.1", self.wsx_port), timeout=10) as c:
            c.sendall(head)
            name = "[WS127.0.0.1:%d]" % c.getsockname()[1]
            self.wait_log("wsxhost: 127.0.0.1:%d held %d bytes, slot 0" % (c.getsockname()[1], len(head)))
            self.assertTrue(wait_for(lambda: any(l.endswith(" ws " + name) for l in self.sim_lines())),
                            self.sim_lines()[-20:])
            c.sendall(b"Host: x\r\n\r\n")
            self.assertEqual(c.recv(100), b"HTTP/1.1 204 No Content\r\n\r\n")
            self.assertEqual(c.recv(100), b"")
        self.assertEqual(bytes(got), head + b"Host: x\r\n\r\n")
        self.wait_log("wsx: ack(0): code=0")
        self.stop_core()

    def test_channel_opened_here_and_refused_closes_the_socket(self):
        self.start_wsxhost("--ws-target", str(free_port()), "--channel-answer", "8")
        for _ in range(2):  # the slot is free again after the refusal
            with socket.create_connection(("127.0.0.1", self.wsx_port), timeout=10) as c:
                c.sendall(b"GET / HTTP/1.1\r\n\r\n")
                self.assertEqual(c.recv(16), b"")
        self.wait_log("wsx: failed remote connect (err: 8)")
        self.assertEqual(self.log().count("slot 0\n"), 2, self.log())
        self.stop_core()


if __name__ == "__main__":
    unittest.main()
