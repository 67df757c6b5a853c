#!/usr/bin/env python3
"""The web server under a flood of connections that never finish their
request: thousands of half headers, and a run at the host's descriptor limit.
A page and the portal's WebSocket still answer throughout; the host's threads
stay within the cap. The figures (threads, memory, CPU) are printed, not
asserted against times."""
import os
import resource
import select
import socket
import subprocess
import time
import unittest

from webtest import HostCase, WsClient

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

    def page(self):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                            self.url("/white.html")], capture_output=True, text=True, timeout=60)
        return r.stdout

    def session(self):
        c = WsClient(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.status, 101, c.head)
        c.expect_text("V")
        return c

    def echo(self, c, text):
        c.text("E" + text)
        return c.expect_text("F")

    def run_flood(self, count, label):
        raise_own_fd_limit(count + 256)
        before = self.session()
        _, _, cpu0 = host_figures(self.proc.pid)
        t0 = time.monotonic()
        socks, sent, ended = flood(self.port, count)
        try:
            self.assertEqual(self.page(), "200")
            self.assertEqual(self.echo(before, "old"), "Fold")
            self.assertEqual(self.echo(self.session(), "new"), "Fnew")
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


if __name__ == "__main__":
    unittest.main()
