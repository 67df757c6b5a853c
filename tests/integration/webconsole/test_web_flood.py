#!/usr/bin/env python3
"""The web server under floods: connections that never finish their request
(thousands of half headers, and a run at the host's descriptor limit), a
thousand WebSocket sessions, and a few hundred slow readers that pipeline
page requests and never read. A page and the portal's WebSocket still
answer throughout; the host's threads stay within the cap and its sessions
within theirs. The figures (threads, sessions, memory, CPU, the time a page
took) are printed, not asserted against times."""
import os
import resource
import select
import socket
import subprocess
import time
import unittest

from webtest import HostCase, TEST_PORTAL, WsClient

HALF = b"GET /white.html HTTP/1.1\r\nHost: 127"
CAP = 64


def raise_own_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < n:
        n = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, n), hard))


def flood(port, count):
    """count connections that each send half a header and then nothing:
    (sockets, how many were established, how many the host has closed)."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    waiting = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in waiting:
        poller.register(fd, select.POLLOUT)
    sent = 0
    deadline = time.monotonic() + 20
    while waiting and time.monotonic() < deadline:
        for fd, _ in poller.poll(500):
            poller.unregister(fd)
            s = waiting.pop(fd)
            try:
                s.send(HALF)
                sent += 1
            except OSError:
                pass
    time.sleep(1)
    ended = 0
    for s in socks:
        try:
            if s.recv(4096, socket.MSG_PEEK) == b"":
                ended += 1
        except BlockingIOError:
            pass
        except OSError:
            ended += 1
    return socks, sent, ended


def closed_by_host(sock):
    """Whether the host closed a WebSocket client (a close frame or the end)."""
    sock.setblocking(False)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return True
            data += chunk
    except BlockingIOError:
        pass
    except OSError:
        return True
    at = 0
    while at + 2 <= len(data):
        if data[at] & 0x0F == 8:
            return True
        at += 2 + (data[at + 1] & 0x7F)
    return False


def slow_readers(port, count, requests):
    """Up to count connections that each pipeline requests for the script
    library (as many as the host's receive window takes at once) and never
    read (a receive buffer of 4 KB): once the host's send buffer (up to 4 MB
    on loopback) is full, its sends block. They connect one after the other
    until one cannot (every thread holds one and the backlog is full)."""
    one = b"GET /lib/jslib.js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(3)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            break
        s.setblocking(False)
        try:
            s.send(one * requests)
        except OSError:
            pass
        socks.append(s)
    return socks


def host_figures(pid):
    with open("/proc/%d/status" % pid) as f:
        status = f.read()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
    return int(fields["Threads"]), fields["VmRSS"].strip(), cpu


class Web(HostCase):
    debug_level = "7"
    extra_env = {"FL_WEB_MAX_CONNS": str(CAP), "FL_WEB_REQUEST_MS": "3000"}

    def page(self, max_time=30):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(max_time),
                            self.url("/white.html")], capture_output=True, text=True, timeout=60)
        return r.stdout

    def session(self, **kw):
        c = WsClient(self.port, **kw)
        self.addCleanup(c.close)
        self.assertEqual(c.status, 101, c.head)
        c.expect_text("V")
        return c

    def timed_page(self, max_time=30):
        t0 = time.monotonic()
        code = self.page(max_time)
        return code, time.monotonic() - t0

    def echo(self, c, text):
        c.text("E" + text)
        return c.expect_text("F")

    def new_session_during_flood(self):
        # While the flood's connections still arrive, a new one may be the
        # one that gives way (closed before its first message): a browser
        # tries again, and one of a few tries gets through.
        for _ in range(9):
            try:
                return self.session()
            except EOFError:
                time.sleep(0.2)
        return self.session()

    def run_flood(self, count, label):
        raise_own_fd_limit(count + 256)
        before = self.session()
        _, _, cpu0 = host_figures(self.proc.pid)
        t0 = time.monotonic()
        socks, sent, ended = flood(self.port, count)
        try:
            self.assertEqual(self.page(), "200")
            self.assertEqual(self.echo(before, "old"), "Fold")
            self.assertEqual(self.echo(self.new_session_during_flood(), "new"), "Fnew")
            threads, rss, cpu1 = host_figures(self.proc.pid)
            wall = time.monotonic() - t0
            print("%s: %d half headers sent, %d of them closed by the host; host threads %d, VmRSS %s, "
                  "CPU %.2f s in %.2f s" % (label, sent, ended, threads, rss, cpu1 - cpu0, wall))
            self.assertGreater(sent, count // 2)
            # The pool, the WSS and signal threads, main: never one per connection.
            self.assertLessEqual(threads, CAP + 8)
        finally:
            for s in socks:
                s.close()

    def test_half_headers_at_the_cap(self):
        self.run_flood(3000, "cap %d" % CAP)
        self.assertIn("the most it serves at once", self.host_log())
        # A half header alone is answered 400 and closed once its time is out
        # (while the flood's last connections still arrive, it may instead be
        # the one that gives way: then it is closed with no answer; try again).
        for _ in range(10):
            s = self.connect()
            s.settimeout(30)
            s.sendall(HALF)
            out = b""
            while True:
                try:
                    chunk = s.recv(4096)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    break
                out += chunk
            s.close()
            if out:
                break
        self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out)
        self.assertIn("request not complete within 3000 ms", self.host_log())

    def test_half_headers_at_the_descriptor_limit(self):
        # A host that may open 48 descriptors: accepts fail long before the cap.
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        self.host_preexec = limit
        self.restart_host({})
        self.run_flood(1000, "descriptor limit 48")
        self.assertIn("server socket accept failed: err=10024", self.host_log())


    def test_thousand_websocket_sessions(self):
        # Sessions of the accepted portal, of no portal, and of a new origin
        # each: the host keeps a few per origin and a bound of unaccepted
        # ones; the portal's own session stays and answers.
        raise_own_fd_limit(1500)
        portal = self.session()
        portal.text("V1;portal.1.18300;ks.test;1a2b")
        self.assertEqual(self.echo(portal, "x"), "Fx")
        flood = []
        t0 = time.monotonic()
        for i in range(1000):
            kind = i % 3
            kw = {"portal": TEST_PORTAL} if kind == 0 else {"portal": None} if kind == 1 else \
                {"portal": "http://flood-%d.test" % i}
            c = WsClient(self.port, **kw)
            self.assertEqual(c.status, 101, c.head)
            flood.append(c)
        opened = time.monotonic() - t0
        try:
            code, took = self.timed_page()
            self.assertEqual(code, "200")
            self.assertEqual(self.echo(portal, "alive"), "Falive")
            portal.text("QC")
            self.assertEqual(portal.expect_text("QC"), "QC1")
            # What the host still holds once it has sorted them out.
            held, last, deadline = None, None, time.monotonic() + 20
            while time.monotonic() < deadline:
                held = sum(not closed_by_host(c.sock) for c in flood)
                if held == last:
                    break
                last = held
                time.sleep(0.5)
            fds = len(os.listdir("/proc/%d/fd" % self.proc.pid))
            threads, rss, _ = host_figures(self.proc.pid)
            print("1000 WebSocket sessions opened in %.2f s: %d held by the host (with the portal's own), "
                  "host descriptors %d, threads %d, VmRSS %s; a page took %.3f s" %
                  (opened, held + 1, fds, threads, rss, took))
            # Five more of the portal's origin, 32 of portals not accepted.
            self.assertLessEqual(held, 5 + 32)
            self.assertGreater(held, 0)
            self.assertLess(fds, 200)
            self.assertTrue("the most sessions one page may hold" in self.host_log())
        finally:
            for c in flood:
                c.close()

    def test_slow_readers_hold_no_page_back(self):
        # Up to three hundred connections pipeline 1,400 page requests each
        # (5 MB of replies) and never read: every thread of the pool sits in a send. Those past
        # the send deadline give way as waiting ones do, so a page and a new
        # session are served; the portal's session never needed a thread.
        raise_own_fd_limit(1000)
        # Without a trace line per request, which would make the host the
        # slow side.
        self.debug_level = "1"
        self.restart_host({})
        portal = self.session()
        t0 = time.monotonic()
        socks = slow_readers(self.port, 300, 1400)
        try:
            # Until every thread of the pool holds one of them.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and "the most it serves at once" not in self.host_log():
                time.sleep(0.1)
            self.assertTrue("the most it serves at once" in self.host_log(), "the pool never filled")
            full = time.monotonic() - t0
            # Within half the time a blocked send takes to fail by itself.
            code, took = self.timed_page(15)
            self.assertEqual(code, "200")
            self.assertEqual(self.echo(portal, "old"), "Fold")
            self.assertEqual(self.echo(self.session(), "new"), "Fnew")
            code2, took2 = self.timed_page(15)
            self.assertEqual(code2, "200")
            threads, rss, _ = host_figures(self.proc.pid)
            print("%d slow readers held the pool (cap %d) %.2f s after they began: a page took %.3f s, the next "
                  "%.3f s; host threads %d, VmRSS %s" % (len(socks), CAP, full, took, took2, threads, rss))
            self.assertIn("the most it serves at once", self.host_log())
            self.assertLessEqual(threads, CAP + 8)
        finally:
            for s in socks:
                s.close()

    def test_threads_of_a_burst_end_once_idle(self):
        # A burst of slow readers fills the pool to its cap; once they are
        # gone, the threads beyond the pool's base end after their idle time
        # (2 s here), the host has as many threads as before the burst, and
        # a page is served.
        raise_own_fd_limit(1000)
        self.debug_level = "1"
        self.restart_host({"FL_WEB_THREAD_IDLE_MS": "2000"})
        task = "/proc/%d/task" % self.proc.pid
        self.assertEqual(self.page(), "200")
        before = len(os.listdir(task))
        socks = slow_readers(self.port, 100, 1400)
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and "the most it serves at once" not in self.host_log():
                time.sleep(0.1)
            during = len(os.listdir(task))
            self.assertGreaterEqual(during, before + CAP // 2, "the burst never grew the pool")
        finally:
            for s in socks:
                s.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(os.listdir(task)) > before:
            time.sleep(0.2)
        after = len(os.listdir(task))
        print("host threads: %d before the burst, %d during it, %d after it" % (before, during, after))
        self.assertEqual(after, before)
        self.assertEqual(self.page(), "200")


if __name__ == "__main__":
    unittest.main()
