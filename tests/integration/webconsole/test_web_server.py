#!/usr/bin/env python3
"""The local web server against curl and raw socket clients: the URL table,
reply framing, conditional requests, malformed and oversized requests, the
Host check, keep-alive and pipelining, slow clients, loopback-only binding."""
import email.utils
import socket
import subprocess
import threading
import urllib.parse
import time
import unittest

from webtest import HostCase, read_reply

FILE_TIME = "Wed, 19 Dec 2018 02:12:23 GMT"


class Web(HostCase):
    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-S", "-D", "-", "--max-time", "10"] + list(args),
                           capture_output=True, timeout=30)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body, r.stderr.decode()

    def test_url_table(self):
        # path, status, a header line or None, a body fragment or None
        cases = [
            ("/", 200, "Content-Type: text/html; charset=utf-8", b"rows=\"52,20,16,*\""),
            ("/index.html", 200, None, b"rows=\"52,20,16,*\""),
            ("/lib/index.html", 200, None, b"/deredav"),
            ("/lib/style.css", 200, "Cache-Control: private, max-age=31622400", b"body"),
            ("/18513/jslib.js", 200, "Content-Type: application/x-javascript", b"function submitProcessForm"),
            ("/attn.gif", 200, "Content-Type: image/gif", b"GIF89a"),
            ("/nosuch.gif", 404, "Content-Length: 0", None),
            ("/18513/cgi-bin/cgi_status?status=System", 200, "X-Frame-Options: SAMEORIGIN", b"<h5>System</h5>"),
            ("/cgi_config", 200, None, b"<form name=\"form_1\" method=\"post\""),
            ("/help.html", 200, None, b"&copy; 2018 Fernlock"),
            ("/cust_logo.png", 404, None, None),
            # Without the nonce the parameters are not even looked at.
            ("/direct?cp=x", 200, "text/plain", b"A21;No direct connection param"),
            ("/direct", 200, "text/plain", b"A21;No direct connection param"),
        ]
        for path, status, header, body in cases:
            with self.subTest(path=path):
                head, got, _ = self.curl(self.url(path))
                self.assertIn(" %d " % status, head.splitlines()[0])
                if header:
                    self.assertIn(header, head)
                if body:
                    self.assertIn(body, got)
        head, body, _ = self.curl(self.url("/help.html"))
        self.assertNotIn(b"@@", body)
        self.assertIn(b"A21;Malformed request", self.curl(self.url("/direct?cp=x&@@=" + self.nonce()))[1])
        self.assertNotIn(b"not shown on this platform", body)

    def test_reply_framing(self):
        # HTTP/1.1 with a User-Agent gets chunks; 1.0 or no User-Agent a length.
        cases = [([], "Transfer-Encoding: chunked"), (["--http1.0"], "Content-Length: "),
                 (["-H", "User-Agent:"], "Content-Length: ")]
        for args, expect in cases:
            with self.subTest(args=args):
                head, body, _ = self.curl(*args, self.url("/lib/style.css"))
                self.assertIn(expect, head)
                self.assertTrue(body.startswith(b"/* Fernlock console */"))
        raw = self.exchange(self.request(b"/white.html", b"User-Agent: t\r\nConnection: close\r\n"), shut=True)
        self.assertTrue(raw.endswith(b"\r\n0\r\n\r\n"))

    def test_if_modified_since(self):
        for date, status in [(FILE_TIME, 304), ("Wed, 19 Dec 2018 02:12:24 GMT", 200), (FILE_TIME + "; length=3", 200)]:
            with self.subTest(date=date):
                s = self.connect()
                s.sendall(self.request(b"/lib/style.css", b"If-Modified-Since: " + date.encode() + b"\r\n"))
                got, headers, _, _ = read_reply(s)
                s.close()
                self.assertEqual(got, status)
                self.assertEqual(headers["last-modified"], FILE_TIME)
        # Only a GET is conditional: a POST of the same file is answered whole.
        s = self.connect()
        s.sendall(self.request(b"/lib/style.css", b"If-Modified-Since: " + FILE_TIME.encode() + b"\r\n"
                               b"Content-Length: 0\r\n", method=b"POST"))
        self.assertEqual(read_reply(s)[0], 200)
        s.close()
        # The iframe page is made per request and never answered 304: it was
        # modified when it was made.
        before = int(time.time())
        s = self.connect()
        s.sendall(self.request(b"/wsifm_?h=http://127.0.0.1:8000", b"If-Modified-Since: " + FILE_TIME.encode() + b"\r\n"))
        status, headers, _, _ = read_reply(s)
        s.close()
        after = time.time()
        self.assertEqual(status, 200)
        made = email.utils.parsedate_to_datetime(headers["last-modified"]).timestamp()
        self.assertTrue(before <= made <= after, headers["last-modified"])

    def test_malformed_requests_get_400_and_close(self):
        # The refusal answers in the version the request line names (1.1
        # when it names none that is served).
        port = str(self.port).encode()
        host = b"Host: 127.0.0.1:" + port + b"\r\n"
        cases = []
        for v in (b"1.1", b"1.0"):
            cases += [
                (b"PUT / HTTP/" + v + b"\r\n" + host + b"\r\n", False, v),
                (b"HEAD / HTTP/" + v + b"\r\n" + host + b"\r\n", False, v),
                (b"GET x HTTP/" + v + b"\r\n" + host + b"\r\n", False, v),
                (b"GET / HTTP/" + v + b"\r\n" + host, True, v),  # incomplete, then closed
                (b"GET / HTTP/" + v + b"\nHost: 127.0.0.1:" + port + b"\n\n", True, v),  # LF only never ends
                (b"POST /status HTTP/" + v + b"\r\n" + host + b"Content-Length: 10\r\n\r\nabc", True, v),
                (b"POST /status HTTP/" + v + b"\r\n" + host + b"Content-Length: 99999\r\n\r\n", False, v),
                (b"GET /white.html HTTP/" + v + b"\r\n" + host + b"X-A: a\x00b\r\n\r\n", False, v),
                (b"GET /white.html HTTP/" + v + b"\r\nHost: evil.example\r\n\r\n", False, v),
            ]
        cases.append((b"GET / HTTP/2.0\r\n" + host + b"\r\n", False, b"1.1"))
        for data, shut, version in cases:
            with self.subTest(data=data):
                out = self.exchange(data, shut=shut)
                self.assertTrue(out.startswith(b"HTTP/" + version + b" 400 Bad Request\r\n"), out)
                self.assertEqual(out.count(b"HTTP/1."), 1)

    def test_hostile_request_table(self):
        # Each gets 400 and the connection closes: nothing after the reply,
        # not even the request that follows in the same send.
        host = b"Host: 127.0.0.1:%d\r\n" % self.port
        follow = self.request(b"/white.html")
        cases = [
            ("NUL in the path", b"GET /wh\x00ite.html HTTP/1.1\r\n" + host + b"\r\n"),
            ("NUL in a header", b"GET /white.html HTTP/1.1\r\n" + host + b"X-A: a\x00b\r\n\r\n"),
            ("escape in a header", b"GET /white.html HTTP/1.1\r\n" + host + b"X-A: \x1b[2J\r\n\r\n"),
            ("DEL in a header", b"GET /white.html HTTP/1.1\r\n" + host + b"X-A: \x7f\r\n\r\n"),
            ("bare CR", b"GET /white.html HTTP/1.1\r\n" + host + b"X-A: a\rX-B: b\r\n\r\n"),
            ("bare LF", b"GET /white.html HTTP/1.1\r\n" + host + b"X-A: a\nX-B: b\r\n\r\n"),
            ("tab in the line", b"GET /white.html\tHTTP/1.1\r\n" + host + b"\r\n"),
            ("length with sign", b"POST /status HTTP/1.1\r\n" + host + b"Content-Length: +3\r\n\r\na=1"),
            ("negative length", b"POST /status HTTP/1.1\r\n" + host + b"Content-Length: -1\r\n\r\n"),
            ("length list", b"POST /status HTTP/1.1\r\n" + host + b"Content-Length: 3, 3\r\n\r\na=1"),
            ("hex length", b"POST /status HTTP/1.1\r\n" + host + b"Content-Length: 0x3\r\n\r\na=1"),
            ("two lengths", b"POST /status HTTP/1.1\r\n" + host +
             b"Content-Length: 3\r\nContent-Length: 4\r\n\r\na=12"),
            ("chunked body", b"POST /status HTTP/1.1\r\n" + host + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            ("two hosts", b"GET /white.html HTTP/1.1\r\n" + host + host + b"\r\n"),
            ("second host foreign", b"GET /white.html HTTP/1.1\r\n" + host + b"Host: evil.example\r\n\r\n"),
            # A blank or tab before the colon is no other header's name.
            ("blank before the colon", b"GET /white.html HTTP/1.1\r\n" + host + b"Host : evil\r\n\r\n"),
            ("tab before the colon", b"GET /white.html HTTP/1.1\r\n" + host + b"Host\t: evil\r\n\r\n"),
            ("blank before another colon", b"GET /white.html HTTP/1.1\r\n" + host + b"X-A : 1\r\n\r\n"),
            # A target neither an absolute path nor this server's absolute form.
            ("relative target", b"GET junk/ HTTP/1.1\r\n" + host + b"\r\n"),
            ("empty target", b"GET  / HTTP/1.1\r\n" + host + b"\r\n"),
            ("other scheme", b"GET https://127.0.0.1:%d/white.html HTTP/1.1\r\n" % self.port + host + b"\r\n"),
            ("foreign absolute form", b"GET http://evil.example/white.html HTTP/1.1\r\n" + host + b"\r\n"),
            ("absolute form of another port", b"GET http://127.0.0.1:1/white.html HTTP/1.1\r\n" + host + b"\r\n"),
            ("absolute form with a user", b"GET http://u@127.0.0.1:%d/white.html HTTP/1.1\r\n" % self.port +
             host + b"\r\n"),
        ]
        for name, data in cases:
            with self.subTest(name=name):
                out = self.exchange(data + follow)
                self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out)
                self.assertIn(b"Connection: close\r\n", out)
                self.assertEqual(out.count(b"HTTP/1."), 1, out)

    def test_connection_close_is_honoured(self):
        # The reply, then the end: a second request in the same send is not answered.
        cases = [(self.request(b"/black.html", b"Connection: close\r\n"), b"HTTP/1.1 200"),
                 (self.request(b"/black.html", b"Connection: keep-alive, Close\r\n"), b"HTTP/1.1 200"),
                 (self.request(b"/black.html", version=b"1.0"), b"HTTP/1.0 200")]
        for first, status in cases:
            with self.subTest(first=first):
                out = self.exchange(first + self.request(b"/white.html"))
                self.assertTrue(out.startswith(status), out)
                # The reply says that the connection ends with it.
                self.assertIn(b"\r\nConnection: close\r\n", out.split(b"\r\n\r\n")[0] + b"\r\n")
                self.assertIn(b"#000000", out)
                self.assertNotIn(b"#ffffff", out)
        # Same-length duplicates and a GET's body are framed, so what follows is served.
        host = b"Host: 127.0.0.1:%d\r\n" % self.port
        s = self.connect()
        s.sendall(b"GET /black.html HTTP/1.1\r\n" + host + b"Content-Length: 4\r\n\r\nGET " +
                  b"POST /status HTTP/1.1\r\n" + host + b"Content-Length: 3\r\ncontent-length: 3\r\n\r\na=1" +
                  self.request(b"/white.html"))
        st1, _, b1, rest = read_reply(s)
        st2, _, _, rest = read_reply(s, rest)
        st3, _, b3, _ = read_reply(s, rest)
        s.close()
        self.assertEqual((st1, st2, st3), (200, 200, 200))
        self.assertIn(b"#000000", b1)
        self.assertIn(b"#ffffff", b3)

    def test_post_without_length_is_read_at_close(self):
        out = self.exchange(self.request(b"/status", method=b"POST") + b"a=1&b=2", shut=True)
        self.assertTrue(out.startswith(b"HTTP/1.1 200 OK"), out)
        self.assertIn("cgi[b,2]=2", self.host_log())

    def test_request_over_limit_refused(self):
        for size, status in [(30720, 200), (30721, 400), (100000, 400)]:
            with self.subTest(size=size):
                base = len(self.request(b"/white.html", b"X-Pad: \r\n"))
                req = self.request(b"/white.html", b"X-Pad: " + b"a" * (size - base) + b"\r\n")
                self.assertEqual(len(req), size)
                s = self.connect()
                try:
                    s.sendall(req)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                got = read_reply(s)[0]
                s.close()
                self.assertEqual(got, status)

    def test_host_header_must_name_this_server(self):
        port = str(self.port).encode()
        cases = [(b"127.0.0.1:" + port, 200), (b"localhost:" + port, 200), (b"LocalHost:" + port, 200),
                 (b"evil.example:" + port, 400), (b"127.0.0.1", 400), (b"127.0.0.1:1", 400),
                 (b"localhost.evil.example:" + port, 400), (None, 400)]
        for host, status in cases:
            with self.subTest(host=host):
                if host is None:
                    data = b"GET /white.html HTTP/1.0\r\n\r\n"
                else:
                    data = self.request(b"/white.html", host=host)
                s = self.connect()
                s.sendall(data)
                self.assertEqual(read_reply(s)[0], status)
                s.close()

    def test_absolute_form_of_this_server_is_served(self):
        # The target may name this server in full, as its Host does.
        port = b"%d" % self.port
        cases = [(b"http://127.0.0.1:" + port + b"/white.html", b"#ffffff"),
                 (b"HTTP://LocalHost:" + port + b"/lib/grey.html", b"#cccccc"),
                 (b"http://127.0.0.1:" + port, b"rows=\"52,20,16,*\""),
                 (b"http://127.0.0.1:" + port + b"?x=1", b"rows=\"52,20,16,*\"")]
        for target, body in cases:
            with self.subTest(target=target):
                s = self.connect()
                s.sendall(self.request(target))
                status, _, got, _ = read_reply(s)
                s.close()
                self.assertEqual(status, 200)
                self.assertIn(body, got)

    def test_keep_alive_and_pipelined_requests(self):
        s = self.connect()
        # Two requests in one send: both are answered, in order.
        s.sendall(self.request(b"/black.html") + self.request(b"/white.html"))
        st1, _, b1, rest = read_reply(s)
        st2, _, b2, rest = read_reply(s, rest)
        self.assertEqual((st1, st2), (200, 200))
        self.assertIn(b"#000000", b1)
        self.assertIn(b"#ffffff", b2)
        # The same connection takes a third, sent byte by byte.
        for b in self.request(b"/grey.html"):
            s.sendall(bytes([b]))
        self.assertIn(b"#cccccc", read_reply(s, rest)[2])
        s.close()
        _, _, err = self.curl("-v", self.url("/black.html"), self.url("/white.html"))
        self.assertIn("Re-using existing connection", err)

    def test_wsifm_is_served_only_for_a_plain_portal_origin(self):
        cases = [("http%3A%2F%2F127.0.0.1%3A8000", "var portal = 'http://127.0.0.1:8000';"),
                 ("https%3A%2F%2Fportal.example.com", "var portal = 'https://portal.example.com';"),
                 ("%27%3Balert(1)%2F%2F", None),
                 ("http%3A%2F%2Fa.b%27%3Balert(1)", None),
                 ("javascript%3Aalert(1)", None),
                 ("", None)]
        for h, line in cases:
            with self.subTest(h=h):
                head, body, _ = self.curl(self.url("/wsifm_x?h=" + h if h else "/wsifm_"))
                if line is None:
                    self.assertIn(" 400 ", head.splitlines()[0])
                    self.assertNotIn("<script", body.decode())
                    continue
                self.assertIn(line, body.decode())
                origin = urllib.parse.unquote(h)
                self.assertIn("Content-Security-Policy: frame-ancestors " + origin + "\r\n", head)
                self.assertIn("Cache-Control: no-store", head)
                # Posts only to that portal: no '*' target is left in the page.
                self.assertNotIn("'*'", body.decode())

    def test_slow_clients_do_not_stop_others(self):
        slow = []
        for _ in range(200):
            c = self.connect()
            c.sendall(b"G")
            slow.append(c)
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for c in slow:
                    try:
                        c.sendall(b"E")
                    except OSError:
                        pass
                stop.wait(1)
        t = threading.Thread(target=trickle)
        t.start()
        try:
            start = time.monotonic()
            head, body, _ = self.curl(self.url("/white.html"))
            self.assertIn(" 200 ", head.splitlines()[0])
            self.assertLess(time.monotonic() - start, 5)
        finally:
            stop.set()
            t.join()
            for c in slow:
                c.close()

    def test_listens_on_loopback_only(self):
        out = subprocess.run(["ss", "-ltnH", "sport = :%d" % self.port], capture_output=True, text=True).stdout
        addrs = [line.split()[3] for line in out.splitlines() if line.strip()]
        self.assertEqual(addrs, ["127.0.0.1:%d" % self.port])


if __name__ == "__main__":
    unittest.main()
