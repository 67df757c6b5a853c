#!/usr/bin/env python3
"""Channels the server opens to the console: keystead-sim's gateways turn
loopback connections into channels to fernlock-core's "http" service, which
carries them to the core's own web server."""
import socket
import subprocess
import unittest

from channel_sim import SimCase, wait_for
from webtest import read_reply

FEATURE = "0x10"
REFUSED, NO_SLOT = 1, 3  # open-reply status bytes: not supported, no free slot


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

    def test_without_the_feature_bit_nothing_is_offered(self):
        self.start_sim("--gateway", "http")
        self.start_core()
        socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=10).close()
        self.assertEqual(wait_for(self.refusals), [REFUSED])
        self.stop_core()


if __name__ == "__main__":
    unittest.main()
