#!/usr/bin/env python3
"""The browser-access proxy end to end: the portal's 'G' letter gives a
127.0.0.1 port, whose connections become channels that keystead-sim carries
to a device web server (python's http.server) on loopback."""
import concurrent.futures
import json
import os
import socket
import subprocess
import time
import unittest

from channel_sim import SimCase, free_port, wait_for

PROXY_ALLOWED = "0x0c"  # first reply flags: UI mode 1, proxy channels allowed
DEVICE_SERVER = """
import functools, http.server, sys
class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 128
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
Server(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
"""
PAGE = b"<!DOCTYPE html><html><head><title>Device 7</title></head><body><p>Pump running</p></body></html>\n"


class Web(SimCase):
    def setUp(self):
        super().setUp()
        self.site = os.path.join(self.tmp, "site")
        os.makedirs(self.site)
        with open(os.path.join(self.site, "index.html"), "wb") as f:
            f.write(PAGE)
        self.blob = os.urandom(3 * 1024 * 1024 + 17)
        with open(os.path.join(self.site, "blob.bin"), "wb") as f:
            f.write(self.blob)
        self.device_port = free_port()
        # A device that takes a hundred connections at once: http.server's
        # own listen backlog of 5 held the test server's connects back for
        # seconds, long enough for the kernel to reset a client still
        # waiting in the proxy port's backlog.
        dev = subprocess.Popen(["python3", "-c", DEVICE_SERVER, str(self.device_port), self.site],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(dev)
        self.assertTrue(wait_for(lambda: self.connects(self.device_port)))

    @staticmethod
    def connects(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return True
        except OSError:
            return False

    def ask(self, text, prefix="G"):
        self.ws.text(text)
        return self.ws.expect_text(prefix)

    def local_port(self):
        """Asks until the server accepted the proxy's module: "G0;...;port"."""
        target = "127.0.0.1;%d" % self.device_port
        def ask():
            answer = self.ask("G1;" + target)
            if answer.startswith("G0;"):
                return answer
            self.assertEqual(answer, "G1;" + target)
            time.sleep(0.2)
            return None
        answer = wait_for(ask)
        self.assertTrue(answer, self.log())
        host, port, local, lport = answer[3:].split(";")
        self.assertEqual((host, port, local), ("127.0.0.1", str(self.device_port), "127.0.0.1"))
        return int(lport)

    def curl(self, port, path="/", timeout=20):
        r = subprocess.run(["curl", "-s", "-m", str(timeout), "http://127.0.0.1:%d%s" % (port, path)],
                           capture_output=True)
        return r.returncode, r.stdout

    def start(self, *sim_args):
        self.start_sim("--reply-flags", PROXY_ALLOWED, *sim_args)
        self.start_core(through_portal=True)
        self.wait_log("Attached Web Proxy")

    def test_curl_and_chromium_reach_the_device_page(self):
        self.start()
        port = self.local_port()
        self.assertEqual(self.curl(port), (0, PAGE))
        self.assertEqual(self.curl(port, "/blob.bin"), (0, self.blob))
        self.assertIn("WebProxy: NP 127.0.0.1:", self.log())
        node_path = subprocess.run(["npm", "root", "-g"], capture_output=True, text=True).stdout.strip()
        here = os.path.dirname(os.path.abspath(__file__))
        r = subprocess.run(["node", os.path.join(here, "fetch_page.js"), "http://127.0.0.1:%d/" % port],
                           capture_output=True, text=True, timeout=90, env=dict(os.environ, NODE_PATH=node_path))
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual((result["error"], result["pageErrors"]), ("", []), result)
        self.assertEqual((result["title"], result["text"]), ("Device 7", "Pump running"))
        self.stop_core()

    def test_another_user_is_refused(self):
        # The port serves the programs of the core's user (root here) only:
        # another local user's connection is closed unread, no channel opens.
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user")
        self.start()
        port = self.local_port()

        def nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        r = subprocess.run(["curl", "-s", "-m", "20", "http://127.0.0.1:%d/" % port], capture_output=True,
                           preexec_fn=nobody)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        self.wait_log("refused a connection of user 65534")
        self.assertNotIn("WebProxy: NP", self.log())
        self.assertEqual(self.curl(port), (0, PAGE))
        self.stop_core()

    def test_closing_ports(self):
        self.start()
        first = self.local_port()
        self.ws.text("G0;127.0.0.1;%d" % self.device_port)
        self.assertTrue(wait_for(lambda: not self.connects(first)))
        second, third = self.local_port(), self.local_port()
        self.assertTrue(self.connects(second) and self.connects(third))
        self.ws.text("G")
        self.assertTrue(wait_for(lambda: not self.connects(second) and not self.connects(third)))
        self.stop_core()

    def test_refused_channel_closes_the_port(self):
        self.start("--channel-answer", "8")
        port = self.local_port()
        self.assertEqual(self.curl(port)[1], b"")
        self.wait_log("Remote connect failed: Connection refused")
        self.assertTrue(wait_for(lambda: not self.connects(port)))
        self.stop_core()

    def test_too_many_connections_keeps_the_port(self):
        self.start("--channel-answer", "1")
        port = self.local_port()
        self.assertEqual(self.curl(port)[1], b"")
        self.wait_log("Remote connect failed: Too many connections")
        self.assertTrue(self.connects(port))
        self.stop_core()

    def test_hundred_concurrent_connections(self):
        self.start()
        port = self.local_port()
        with concurrent.futures.ThreadPoolExecutor(100) as pool:
            results = list(pool.map(lambda _: self.curl(port, "/", 60), range(100)))
        self.assertEqual(results, [(0, PAGE)] * 100)
        self.stop_core()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.core.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_full_port_waits_without_spinning(self):
        self.start()
        port = self.local_port()
        held = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(20)]
        self.assertTrue(wait_for(lambda: self.log().count("WebProxy: NP ") == 20))
        extra = socket.create_connection(("127.0.0.1", port), timeout=10)
        extra.sendall(b"GET / HTTP/1.0\r\n\r\n")
        before = self.cpu_seconds()
        time.sleep(2)
        self.assertLess(self.cpu_seconds() - before, 0.2)
        self.assertEqual(self.log().count("WebProxy: NP "), 20)
        held.pop().close()
        extra.settimeout(20)
        reply = b""
        while chunk := extra.recv(65536):
            reply += chunk
        self.assertTrue(reply.endswith(PAGE), reply)
        for s in held + [extra]:
            s.close()
        self.stop_core()


if __name__ == "__main__":
    unittest.main()
