#!/usr/bin/env python3
"""The WebSocket "fl" against a raw Python client: the handshake and its
Origin check, the frame table, and the browser messages that need no server
link."""
import time
import unittest

from webtest import HostCase, WsClient, RFC_ACCEPT, ws_frame


class Web(HostCase):
    def ws(self, **kw):
        c = WsClient(self.port, **kw)
        self.addCleanup(c.close)
        return c

    def test_handshake_accept_value_and_version_line(self):
        c = self.ws()
        self.assertEqual(c.status, 101, c.head)
        self.assertIn("Sec-WebSocket-Accept: " + RFC_ACCEPT, c.head)
        self.assertIn("Sec-WebSocket-Protocol: text", c.head)
        self.assertNotIn("Content-Length", c.head)
        line = c.expect_text("V")
        self.assertRegex(line, r"^V1;9001_241/[^;]*;8\.4\.18513;0;0;;$")

    def test_handshake_refusals(self):
        port = self.port
        cases = [dict(protocol=None), dict(version="12"), dict(key="c2hvcnRrZXkxMjM0"[:15]),
                 dict(origin="http://evil.example"), dict(origin="http://127.0.0.1:%d" % (port + 1)),
                 dict(origin="https://127.0.0.1:%d" % port), dict(origin="null"), dict(origin=""),
                 dict(path="/fl?h=javascript%3Aalert(1)"), dict(path="/fl?h=http%3A%2F%2Fa.b%2Fpath"),
                 dict(connection="keep-alive"), dict(upgrade="h2c"), dict(connection="Upgrad")]
        for kw in cases:
            with self.subTest(kw=kw):
                c = WsClient(port, **kw)
                self.assertEqual(c.status, 400, c.head)
                self.assertIn("Sec-WebSocket-Version: 13", c.head)
                c.close()
        c = self.ws(origin="http://localhost:%d" % port)
        self.assertEqual(c.status, 101)
        # The two header words are found in any letter case, among others.
        c = WsClient(port, connection="keep-alive, UPGRADE", upgrade="WebSocket")
        self.assertEqual(c.status, 101, c.head)
        c.close()

    def test_unaccepted_portal_is_not_greeted(self):
        c = self.ws(path="/fl?h=http%3A%2F%2F127.0.0.2%3A9")
        self.assertEqual(c.status, 101, c.head)
        c.text("V1;portal.1.18300;ks.example;1a2b")
        c.text("QA")
        self.assertEqual(c.expect_text(""), "SI;")
        self.assertEqual(c.expect_text(""), "QA0")
        self.assertIn("Portal http://127.0.0.2:9 not accepted yet", self.host_log())

    def test_server_portal_is_its_scheme_host_and_port(self):
        # Greeted at once: the configured server's own portal only; the same
        # host at another port or scheme waits for the user like any page.
        self.host_args = ["Server=ks.example.com:8443"]
        self.restart_host({})
        cases = [("https://ks.example.com:8443", True), ("https://ks.example.com", False),
                 ("https://ks.example.com:9443", False), ("http://ks.example.com:8443", False),
                 ("https://ks.example.com.evil.test:8443", False)]
        for portal, greeted in cases:
            with self.subTest(portal=portal):
                c = self.ws(portal=portal)
                self.assertEqual(c.status, 101, c.head)
                c.text("QA")
                first = c.expect_text("")
                self.assertEqual(first.startswith("V1;"), greeted, first)

    def test_frame_table(self):
        # what is sent, the answer expected: ('text', prefix), ('close', code) or ('pong', length)
        cases = [
            ("2000 bytes", [ws_frame("E" + "x" * 1999)], ("text", "F" + "x" * 1999)),
            ("2001 bytes", [ws_frame("E" + "x" * 2000)], ("close", 1009)),
            ("ping 125", [ws_frame(b"p" * 125, opcode=9)], ("pong", 125)),
            ("ping 5", [ws_frame(b"hello", opcode=9)], ("pong", 5)),
            ("fragments", [ws_frame("Eab", fin=False), ws_frame("cd", opcode=0, fin=False),
                           ws_frame("ef", opcode=0)], ("text", "Fabcdef")),
            ("ping inside fragments", [ws_frame("Eab", fin=False), ws_frame(b"", opcode=9),
                                       ws_frame("cd", opcode=0)], ("text", "Fabcd")),
            ("pong ignored", [ws_frame(b"x", opcode=10), ws_frame("Eq")], ("text", "Fq")),
            ("opcode 3", [ws_frame(b"x", opcode=3)], ("close", 1011)),
            ("opcode 11", [ws_frame(b"x", opcode=11)], ("close", 1011)),
            ("64-bit length", [ws_frame(b"x", length_form=127)], ("close", 1011)),
            ("unmasked", [ws_frame("Ex", mask=False)], ("close", 1002)),
            ("close 4001", [ws_frame(b"\x0f\xa1", opcode=8)], ("close", 4001)),
            ("close 1012", [ws_frame(b"\x03\xf4", opcode=8)], ("close", 1012)),
            ("close empty", [ws_frame(b"", opcode=8)], ("close", 1000)),
        ]
        for name, frames, (kind, expect) in cases:
            with self.subTest(name=name):
                c = WsClient(self.port)
                c.expect_text("V")
                data = b"".join(frames)
                # Byte by byte for the short ones: the reader must wait on every split.
                if len(data) < 64:
                    for b in data:
                        c.send(bytes([b]))
                else:
                    c.send(data)
                if kind == "text":
                    self.assertEqual(c.expect_text(expect[:1]), expect)
                elif kind == "close":
                    self.assertEqual(c.close_code(), expect)
                else:
                    op, payload = c.frame()
                    self.assertEqual((op, len(payload)), (10, expect))
                c.close()

    def test_rfc6455_refusals(self):
        # Each hostile input and the close code that ends the session; the
        # socket ends after the close frame (nothing else is answered).
        cases = [
            ("ping of 126 bytes", [ws_frame(b"p" * 126, opcode=9)], 1002),
            ("close of 126 bytes", [ws_frame(b"\x03\xe8" + b"r" * 124, opcode=8)], 1002),
            ("fragmented ping", [ws_frame(b"p", opcode=9, fin=False)], 1002),
            ("fragmented close", [ws_frame(b"\x03\xe8", opcode=8, fin=False)], 1002),
            ("stray continuation", [ws_frame("Ex", opcode=0)], 1002),
            ("stray continuation, not last", [ws_frame("Ex", opcode=0, fin=False)], 1002),
            ("text inside a message", [ws_frame("Ea", fin=False), ws_frame("Eb")], 1002),
            ("RSV1", [bytes([0xC1]) + ws_frame("Ex")[1:]], 1002),
            ("RSV2", [bytes([0xA1]) + ws_frame("Ex")[1:]], 1002),
            ("RSV3", [bytes([0x91]) + ws_frame("Ex")[1:]], 1002),
            ("close 1 byte", [ws_frame(b"\x01", opcode=8)], 1002),
            ("close 999", [ws_frame(b"\x03\xe7", opcode=8)], 1002),
            ("close 1005", [ws_frame(b"\x03\xed", opcode=8)], 1002),
            ("close 1006", [ws_frame(b"\x03\xee", opcode=8)], 1002),
            ("close 2000", [ws_frame(b"\x07\xd0", opcode=8)], 1002),
            ("close 5000", [ws_frame(b"\x13\x88", opcode=8)], 1002),
            ("close reason not UTF-8", [ws_frame(b"\x03\xe8\xc3", opcode=8)], 1007),
            ("echo of a stray byte", [ws_frame(b"E\xff")], 1007),
            ("echo of an overlong NUL", [ws_frame(b"E\xc0\x80")], 1007),
            ("echo of a surrogate", [ws_frame(b"E\xed\xa0\x80")], 1007),
            ("echo of a cut character", [ws_frame(b"E\xe2\x82", fin=False), ws_frame(b"", opcode=0)], 1007),
            ("binary not UTF-8", [ws_frame(b"E\xff", opcode=2)], 1003),
        ]
        for name, frames, code in cases:
            with self.subTest(name=name):
                c = WsClient(self.port)
                c.expect_text("V")
                c.send(b"".join(frames) + ws_frame("Eafter"))
                self.assertEqual(c.close_code(), code)
                self.assertEqual(c.frame(), (None, b""))
                c.close()
        # A character split over fragments is whole once joined.
        c = self.ws()
        c.expect_text("V")
        c.send(ws_frame(b"E\xe2\x82", fin=False) + ws_frame(b"\xac", opcode=0))
        self.assertEqual(c.expect_text("F"), "F\u20ac")

    def test_echoes_stay_whole_when_the_client_does_not_read(self):
        # A client sends thousands of 2,000-byte messages before reading one
        # answer: every echo arrives whole and in order (its input waits while
        # its answers do).
        import threading
        c = self.ws()
        c.expect_text("V")
        count = 3000
        sender = threading.Thread(target=lambda: c.send(b"".join(
            ws_frame("E%05d" % i + "x" * 1994) for i in range(count))))
        sender.start()
        time.sleep(2)  # the server's queue and both socket buffers fill
        for i in range(count):
            op, payload = c.frame()
            self.assertEqual(op, 1, "echo %d: %r" % (i, payload[:20]))
            self.assertEqual(payload, ("F%05d" % i + "x" * 1994).encode())
        sender.join()
        c.text("Elast")
        self.assertEqual(c.expect_text("F"), "Flast")

    def test_messages_without_link(self):
        c = self.ws()
        c.expect_text("V")
        cases = [("Ehello;x", "Fhello;x"), ("Zq;r", "A1;Zq"), ("V0;a;b;1", "A100;bad handshake"),
                 ("V1;portal.1.18300;srv", "A100;bad handshake"), ("V1;p;srv;zz", "A100;bad handshake"),
                 ("C1", "A1;"), ("QX", "QX0")]
        for sent, expect in cases:
            with self.subTest(sent=sent):
                c.text(sent)
                self.assertEqual(c.expect_text(expect[:1]), expect)
        # Letters that need an approved account are dropped silently.
        c.text("D0")
        c.text("O3")
        c.text("Eafter")
        self.assertEqual(c.expect_text("F"), "Fafter")

    def test_login_and_queries(self):
        a = self.ws()
        a.expect_text("V")
        a.text("V1;portal.1.18300;srv.example;1a2b")
        a.text("QC")
        self.assertEqual(a.expect_text("Q"), "QC1")
        self.assertIn("Browser Connected (v1). Keystead: srv.example [portal.1.18300]", self.host_log())
        b = self.ws()
        b.expect_text("V")
        b.text("V1;portal.1.18300;srv.example;99")
        b.text("QC")
        self.assertEqual(b.expect_text("Q"), "QC0")
        a.text("QL")
        self.assertEqual(a.expect_text("Q"), "QL1")


if __name__ == "__main__":
    unittest.main()
