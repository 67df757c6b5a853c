#!/usr/bin/env python3
"""The browser session end to end without a browser: fernlock-core with its
web server, keystead-sim on loopback, and a raw WebSocket client standing in
for the portal's iframe. Login 'V', connect 'C' with parameters from the
client's own encoder, the approval question through the test script in the
locale's language, the link logging in, the status letters, the approval
stored and read back."""
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from webtest import WsClient, free_port, leaf_cert, read_reply, seed_portal, typed_password

CORE = os.environ.get("FL_CORE", "fernlock-core")
SIM = os.environ.get("FL_KEYSTEAD_SIM", "keystead-sim")
FLPARAMS = os.environ.get("FL_FLPARAMS", "flparams")
PKI = os.environ.get("FL_PKI", "pki")
PORTAL_DIR = os.environ.get("FL_PORTAL_DIR", "tests/peers/portal")
ACCOUNT = 0x1a2b


def account_key(server, account):
    h = hashlib.sha1(struct.pack("<I", account) + server.encode() + struct.pack("<I", account)).digest()
    return "".join(chr(97 + (b & 15)) + chr(97 + (b >> 4)) for b in h)


class Web(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="flbss.")
        self.procs = []
        self.logs = []
        self.cert, self.key = leaf_cert(self.tmp, PKI, 300000)
        self.sim_out = open(os.path.join(self.tmp, "sim.out"), "w+")
        self.start_sim()
        self.answers = os.path.join(self.tmp, "answers")
        self.record = os.path.join(self.tmp, "asked")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        seed_portal(self.tmp)

    def start_sim(self, *extra):
        self.sim_out.seek(0)
        self.sim_out.truncate()
        sim = subprocess.Popen([SIM, "--cert", self.cert, "--key", self.key, "--port1", "0", "--port2", "off",
                                "--port3", "off", "--quiet", "--log", os.path.join(self.tmp, "sim.log"),
                                "--after-login", "added"] + list(extra), stdout=self.sim_out, stderr=subprocess.STDOUT)
        self.procs.append(sim)
        self.sim_port = None
        for _ in range(100):
            self.sim_out.seek(0)
            for line in self.sim_out.read().splitlines():
                if line.startswith("method 1 port"):
                    self.sim_port = int(line.split()[3])
            if self.sim_port:
                break
            time.sleep(0.1)
        self.assertTrue(self.sim_port, "keystead-sim did not start")
        self.server = "127.0.0.1:%d" % self.sim_port
        return sim

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.sim_out.close()
        for f in self.logs:
            f.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_core(self, answers=(), lang="de_DE.UTF-8", items=()):
        with open(self.answers, "w") as f:
            f.write("".join(a + "\n" for a in answers))
        self.web_port = free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               "FL_REGISTRY_ROOT": os.path.join(self.tmp, "registry"), "LANG": lang,
               "FL_WEB_PORT": str(self.web_port), "FL_POPUP_ANSWERS": self.answers, "FL_POPUP_RECORD": self.record}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.core_log = open(os.path.join(self.tmp, "core.%d.log" % len(self.procs)), "w+")
        self.logs.append(self.core_log)
        core = subprocess.Popen([CORE, "-D107", "-C", self.tmp, "-S", self.tmp] + list(items), env=env,
                                stdout=self.core_log, stderr=subprocess.STDOUT)
        self.procs.append(core)
        self.core = core
        for _ in range(100):
            if "Started Web server on 127.0.0.1:%d" % self.web_port in self.log():
                return
            time.sleep(0.1)
        self.fail("web server not started:\n" + self.log())

    def stop_core(self):
        self.core.terminate()
        self.assertEqual(self.core.wait(timeout=20), 0, self.log())

    def log(self):
        self.core_log.flush()
        with open(self.core_log.name) as f:
            return f.read()

    def wait_log(self, text, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if text in self.log():
                return
            time.sleep(0.1)
        self.fail("not logged: %s\n%s" % (text, self.log()))

    def params(self, account=ACCOUNT, name="anna@example.com", device=None, hint=None):
        extra = ["--device", "%x" % device] if device else []
        extra += ["--hint", hint] if hint else []
        return subprocess.run([FLPARAMS, "--server", self.server, "--account", "%x" % account, "--account-name",
                               name, "--domain", "token-1", "--name", "Lab"] + extra, capture_output=True, text=True,
                              check=True).stdout.strip()

    def portal(self, account=ACCOUNT):
        c = WsClient(self.web_port)
        self.addCleanup(c.close)
        self.assertEqual(c.status, 101, c.head)
        c.expect_text("V1;")
        c.text("V1;portal.1.18300;%s;%x" % (self.server, account))
        return c

    def asked(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def test_approved_account_logs_in_and_is_stored(self):
        self.start_core(answers=["yes"])
        c = self.portal()
        c.text("C1;" + self.params())
        self.assertTrue(c.expect_text("SK").startswith("SK"))
        self.wait_log("Keystead Connected")
        self.assertEqual(c.expect_text("SY"), "SY0;")
        asked = self.asked()
        self.assertEqual(len(asked), 1)
        lang, title, text = asked[0]
        self.assertEqual(lang, "de")
        self.assertEqual(title, "Fernlock Client - Kontofreigabe")
        self.assertIn('"anna@example.com" auf "%s"' % self.server, text)
        self.assertIn("User approved access for account anna@example.com (1a2b)", self.log())
        # Validated by the server: stored under its key, read back after a restart.
        store = os.path.join(self.tmp, "proxies.ks")
        for _ in range(50):
            if os.path.exists(store):
                break
            time.sleep(0.1)
        with open(store) as f:
            first = f.readline().rstrip("\n")
        self.assertEqual(first, "A%s\t%s\tanna@example.com\t%08x" % (account_key(self.server, ACCOUNT),
                                                                   self.server, ACCOUNT))
        self.assertEqual(os.stat(store).st_mode & 0o777, 0o600)
        c.close()
        self.stop_core()
        self.start_core(answers=[])
        c = self.portal()
        c.text("C1;" + self.params())
        c.expect_text("SK")
        self.wait_log("Approve access for account anna@example.com (1a2b) on %s (cached)" % self.server)
        self.assertEqual(len(self.asked()), 1)

    def test_upgraded_socket_is_counted_as_it_changes_hands(self):
        # The connection thread accepts and counts the socket; the upgrade
        # hands it to the WSS thread, which counts it from then on. The two
        # threads write their lines in either order.
        self.start_core()
        self.portal()
        for _ in range(200):
            log = self.log()
            if re.search(r"SOCKET TRANSFER\(\d+\) 1 #", log) and re.search(r"SOCKET TRANSFER\(\d+\) -1 #", log):
                break
            time.sleep(0.1)
        gave = re.search(r"SOCKET TRANSFER\((\d+)\) -1 #", log)
        self.assertTrue(gave, log)
        self.assertIn("SOCKET TRANSFER(%s) 1 #" % gave.group(1), log)
        self.assertRegex(log, r"SOCKET ACCEPT\(\d+\) => %s #" % gave.group(1))

    def test_certificate_lock_outlives_the_next_connect_request(self):
        # The server's certificate (serial 300000) is locked on first use;
        # once the server accepts the client the lock is recorded for it, so
        # a second connect request for the same server, which reloads the
        # lock from "serials.ks", keeps it.
        self.start_core(answers=["yes"])
        c = self.portal()
        c.text("C1;" + self.params())
        c.expect_text("SK")
        self.wait_log("Lock to Keystead server certificate #493E0")
        self.assertEqual(c.expect_text("SY"), "SY0;")
        serials = os.path.join(self.tmp, "serials.ks")
        line = ""
        for _ in range(50):
            if os.path.exists(serials):
                with open(serials) as f:
                    line = f.readline()
                if line:
                    break
            time.sleep(0.1)
        self.assertTrue(line.startswith("%s\t493e0\t" % self.server), line)
        c2 = self.portal()
        c2.text("C1;" + self.params())
        for _ in range(100):
            if self.log().count("Updated config => %s" % self.server) >= 2:
                break
            time.sleep(0.1)
        self.assertEqual(self.log().count("Updated config => %s" % self.server), 2, self.log())
        self.assertNotIn("Unlock from Keystead server certificate", self.log())
        with open(serials) as f:
            self.assertTrue(f.readline().startswith("%s\t493e0\t" % self.server))

    def test_certificate_lock_holds_with_and_without_an_address_hint(self):
        # A request with an address hint stores Server as "<hint> <server>";
        # the lock is still the server's: recorded under its name, reloaded
        # by the next requests with and without the hint, never dropped.
        self.start_core(answers=["yes"])
        c = self.portal()
        c.text("C1;" + self.params(hint="127.0.0.1"))
        c.expect_text("SK")
        self.wait_log("Lock to Keystead server certificate #493E0")
        self.assertEqual(c.expect_text("SY"), "SY0;")
        serials = os.path.join(self.tmp, "serials.ks")
        for _ in range(50):
            if os.path.exists(serials) and os.path.getsize(serials):
                break
            time.sleep(0.1)
        self.assertTrue(os.path.exists(serials), self.log())
        with open(serials) as f:
            self.assertTrue(f.readline().startswith("%s\t493e0\t" % self.server), self.log())
        for hint in (None, "127.0.0.1"):
            c2 = self.portal()
            c2.text("C1;" + self.params(hint=hint))
            before = self.log().count("Updated config => ")
            for _ in range(100):
                if self.log().count("Updated config => ") > before:
                    break
                time.sleep(0.1)
        self.assertEqual(self.log().count("Updated config => "), 3, self.log())
        self.assertNotIn("Skip write_cert_sn", self.log())
        self.assertNotIn("Unlock from Keystead server certificate", self.log())

    def test_certificate_lock_is_the_named_servers_in_every_form_of_the_request(self):
        # The server is named "localhost:<port>"; a '!' hint makes Server its
        # address alone (with the name's port), a plain hint "<address>
        # <name>". The lock taken behind the address alone is recorded under
        # the name and found by each later request, whatever its form.
        self.server = "localhost:%d" % self.sim_port
        address = "127.0.0.1:%d" % self.sim_port
        self.start_core(answers=["yes"])
        serials = os.path.join(self.tmp, "serials.ks")
        forms = [("!127.0.0.1", address), (None, self.server), ("127.0.0.1", "127.0.0.1 " + self.server),
                 ("!127.0.0.1", address)]
        for i, (hint, setting) in enumerate(forms):
            with self.subTest(hint=hint):
                before = self.log().count("Updated config => %s" % setting)
                c = self.portal()
                c.text("C1;" + self.params(hint=hint))
                if i == 0:
                    c.expect_text("SK")
                    self.wait_log("Lock to Keystead server certificate #493E0")
                    self.assertEqual(c.expect_text("SY"), "SY0;")
                    for _ in range(50):
                        if os.path.exists(serials) and os.path.getsize(serials):
                            break
                        time.sleep(0.1)
                for _ in range(100):
                    if self.log().count("Updated config => %s" % setting) > before:
                        break
                    time.sleep(0.1)
                self.assertGreater(self.log().count("Updated config => %s" % setting), before, self.log())
                self.assertTrue(os.path.exists(serials), self.log())
                with open(serials) as f:
                    self.assertTrue(f.readline().startswith("%s\t493e0\t" % self.server), self.log())
                self.assertNotIn("Skip write_cert_sn", self.log())
                self.assertNotIn("Unlock from Keystead server certificate", self.log())

    def test_chosen_device_is_activated_once_the_account_is_accepted(self):
        self.start_core(answers=["yes"])
        c = self.portal()
        c.text("C1;" + self.params(device=0x5a17))
        c.expect_text("Sc")
        self.wait_log("Keystead Connected")
        # The activation request (opcode 22, sub-type 7) names the chosen device.
        found = self.sim_received("recv 16 01 07 00 0000 len=12")
        self.assertTrue(found, "no activation request reached the server")
        self.assertIn("| 00 00 00 00 17 5a 00 00", found[0])

    def test_device_is_not_activated_for_an_account_no_longer_approved(self):
        # The approval cannot be stored (a folder holds the name its new
        # store is written under), so when the server has accepted the
        # account it is not found approved: the device is dropped, never
        # activated.
        os.makedirs(os.path.join(self.tmp, "proxies.ks.tmp"))
        self.start_core(answers=["yes"])
        c = self.portal()
        c.text("C1;" + self.params(device=0x5a17))
        self.assertEqual(c.expect_text("SF"), "SF0;Account no longer validated")
        self.wait_log("Account 1a2b on %s no longer validated" % self.server)
        self.assertEqual(self.sim_received("recv 16 01 07", seconds=1), [])

    def test_refused_account_is_not_asked_again(self):
        self.start_core(answers=["no", "yes"], lang="zh_HK.UTF-8")
        c = self.portal()
        c.text("C1;" + self.params())
        self.assertEqual(c.expect_text("A21"), "A21;Account is not authorized to use Fernlock Client")
        self.assertEqual(c.close_code(), 1000)
        self.assertIn("User REJECTED access", self.log())
        # The portal's page reloaded: the same account is refused without a question.
        c2 = self.portal()
        c2.text("C1;" + self.params())
        self.assertEqual(c2.expect_text("A21"), "A21;Account is not authorized to use Fernlock Client")
        self.assertEqual([a[0] for a in self.asked()], ["zh-hk"])
        self.assertNotIn("Keystead Connected", self.log())

    def test_refusals_of_the_connect_request(self):
        self.start_core(answers=[])
        cases = [("C1;FL1abc", "A21;Malformed request"),
                 ("C1;" + self.params(account=0x99), "A21;Wrong account")]
        for sent, expect in cases:
            with self.subTest(sent=sent):
                c = self.portal()
                c.text(sent)
                self.assertEqual(c.expect_text("A"), expect)
        self.assertEqual(self.asked(), [])

    def test_approvals_switched_off_skip_the_question(self):
        self.start_core(answers=[], lang="C", items=["DisableAuth=2"])
        c = self.portal()
        c.text("C1;" + self.params())
        c.expect_text("SK")
        self.wait_log("Keystead Connected")
        self.assertIn("(cached)", self.log())
        self.assertEqual(self.asked(), [])

    def test_server_below_protocol_level_three_is_too_old(self):
        # The link result carries the level the server announced.
        first = self.procs.pop()
        first.terminate()
        first.wait(timeout=15)
        self.procs.append(self.start_sim("--protocol-level", "2"))
        self.start_core(answers=[], lang="C", items=["DisableAuth=2"])
        c = self.portal()
        c.text("C1;" + self.params(device=0x4711))
        self.assertEqual(c.expect_text("SF"), "SF0;Keystead version too old")
        self.wait_log("Keystead Server does not support this Fernlock version.")
        self.assertNotIn("recv 16 01 07", open(os.path.join(self.tmp, "sim.log")).read())

    def test_server_name_that_does_not_resolve_fails_without_text(self):
        # A connect request always asks for the parallel attempts; with no
        # name that resolves they have nothing to try: the incomplete
        # configuration, shown as 'F' without a text.
        self.server = "nosuch.invalid:11444"
        self.start_core(answers=[], lang="C", items=["DisableAuth=2"])
        c = self.portal()
        c.text("C1;" + self.params())
        self.assertEqual(c.expect_text("SF"), "SF0;")
        self.wait_log("Incomplete Keystead configuration.")

    def test_port_request_without_access_proxy_is_answered_at_once(self):
        # No server link has relay services yet, so no browser-access proxy
        # runs: the server-link thread answers the WSS thread's port request
        # with an empty reply instead of letting it wait out its time-out,
        # which would hold every browser session meanwhile.
        self.start_core(answers=[], lang="C", items=["DisableAuth=2"])
        c = self.portal()
        other = self.portal(account=0x99)
        took = []
        for _ in range(3):
            start = time.monotonic()
            c.text("G1;127.0.0.1;8080")
            self.assertEqual(c.expect_text("G"), "G1;127.0.0.1;8080")
            took.append(time.monotonic() - start)
            other.text("Ehi")
            self.assertEqual(other.expect_text("F"), "Fhi")
        # The old wait was 5 s; an answer at once is far below a second.
        self.assertLess(max(took), 1.0, took)
        print("port request answered in %.1f ms at most" % (max(took) * 1000))

    def get(self, path):
        with socket.create_connection(("127.0.0.1", self.web_port), timeout=10) as s:
            s.sendall(b"GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), self.web_port))
            return read_reply(s)[2].decode()

    def direct(self, cp, nonce=True):
        if nonce:
            cp += "&@@=" + re.search(r'nonce="([0-9a-f]{32})"', self.get("/cgi-bin/cgi_status?status=KS")).group(1)
        return self.get("/direct?cp=" + cp).strip()

    def test_direct_request_needs_an_approved_account(self):
        # A GET any page can send: no question, no connection for an account
        # the user has not approved.
        self.start_core(answers=["yes"])
        self.assertEqual(self.direct(self.params()), "A21;Account is not authorized to use Fernlock Client")
        self.assertEqual(self.direct("FL1abc"), "A21;Malformed request")
        self.assertEqual(self.asked(), [])
        self.stop_core()
        self.assertNotIn("Keystead Connected", self.log())
        # Approvals switched off: the link connects for it.
        self.start_core(answers=[], items=["DisableAuth=2"])
        # A page on another site cannot send the nonce: nothing happens.
        self.assertEqual(self.direct(self.params(), nonce=False), "A21;No direct connection param")
        self.assertEqual(self.direct(self.params()), "A0;")
        self.wait_log("Keystead Connected")
        self.assertEqual(self.asked(), [])
        # Without a browser session the server's relay session is attached
        # to the account (opcode 23 sub-type 9: account id, three zero bytes,
        # the token's length and the token) once the server accepted it.
        found = self.sim_received("recv 17 00 09 00 0000 len=8")
        self.assertTrue(found, "no browser attach reached the server")
        self.assertIn("| 2b 1a 00 00 00 00 00 00", found[0])

    def sim_received(self, want, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            with open(os.path.join(self.tmp, "sim.log")) as f:
                found = [l for l in f if want in l]
            if found:
                return found
            time.sleep(0.1)
        return []

    def test_debug_log_shows_no_secret(self):
        # At the highest debug level every secret the browser or a request
        # carries is "****", in the program's output and in the log the
        # console (and the server's log read) serves.
        self.start_core(answers=["yes"], items=["DisableAuth=1"])
        c = WsClient(self.web_port)
        self.addCleanup(c.close)
        greeting = c.expect_text("V1;")
        serial = greeting.split("/", 1)[1].split(";", 1)[0]
        c.text("V1;portal.1.18300;%s;%x" % (self.server, ACCOUNT))
        params = self.params()
        c.text("C1;" + params)
        c.expect_text("SK")
        c.text("Pd;home\t127.0.0.1:3128\tanna\tPw-of-the-proxy")
        c.text("J1;10.0.0.5;3389;rdp\t%s\t\tanna\tPw-of-the-viewer\t" % self.server)
        c.text("Ehello")
        c.expect_text("Fhello")
        nonce = re.search(r'nonce="([0-9a-f]{32})"', self.get("/cgi-bin/cgi_status?status=KS")).group(1)
        self.get("/direct?cp=%s&@@=%s" % (params, nonce))
        # The log's lines (the page around them carries its own nonce).
        ram = self.get("/cgi-bin/cgi_log?log=debug").split('id="xmp_text">', 1)[1]
        for where, text in (("output", self.log()), ("log page", ram)):
            for secret in ("Pw-of-the-proxy", "Pw-of-the-viewer", params[3:40], nonce, serial):
                self.assertNotIn(secret, text, where)
        self.assertIn("WSS recv Pd;home\t127.0.0.1:3128\tanna\t****", self.log())
        self.assertIn("WSS recv C1;****", self.log())

    def serve_pages(self, address):
        port = free_port()
        srv = subprocess.Popen(["python3", "-m", "http.server", str(port), "--bind", address, "--directory",
                                PORTAL_DIR], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(srv)
        for _ in range(50):
            try:
                socket.create_connection((address, port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        return "http://%s:%d/" % (address, port)

    def drive_portal(self, foreign, steps):
        base = self.serve_pages("127.0.0.1")
        node_path = subprocess.run(["npm", "root", "-g"], capture_output=True, text=True).stdout.strip()
        r = subprocess.run(["node", os.path.join(PORTAL_DIR, "drive_portal.js"),
                            base + "portal.html?client=127.0.0.1:%d" % self.web_port, foreign] + steps,
                           capture_output=True, text=True, timeout=150, env=dict(os.environ, NODE_PATH=node_path))
        self.assertEqual(r.returncode, 0, r.stderr)
        return base, json.loads(r.stdout.strip().splitlines()[-1])

    def test_portal_in_chromium_connects_the_client(self):
        self.start_core(answers=["yes"], lang="fr_FR.UTF-8")
        steps = ["V1;portal.1.18300;%s;%x=>S" % (self.server, ACCOUNT), "C1;%s=>SY" % self.params(),
                 "QC=>QC", "Ehello=>Fhello"]
        foreign = self.serve_pages("127.0.0.1") + "foreign.html?client=127.0.0.1:%d" % self.web_port
        base, result = self.drive_portal(foreign, steps)
        portal_port = int(base.rstrip("/").rsplit(":", 1)[1])
        self.assertEqual(result["error"], "", result)
        msgs = result["msgs"]
        self.assertEqual(msgs[0], "@READY;http://127.0.0.1:%d" % self.web_port)
        # A portal seen for the first time hears nothing but "idle" until
        # the user accepts it with the account; then it is greeted.
        self.assertEqual(msgs[1], "SI;")
        greeting = [i for i, m in enumerate(msgs) if m.startswith("V1;")]
        self.assertEqual(len(greeting), 1, msgs)
        self.assertRegex(msgs[greeting[0]], r"^V1;9001_241/[^;]+;8\.4\.18513;0;0;;$")
        self.assertIn("User accepted portal http://127.0.0.1:%d" % portal_port, self.log())
        statuses = [m for m in msgs if m.startswith("S")]
        self.assertTrue(any(m.startswith("SK") for m in statuses), statuses)
        self.assertEqual(statuses[-1], "SY0;")
        self.assertIn("QC1", msgs)
        self.assertIn("Fhello", msgs)
        self.assertTrue(any(l.startswith("ifm: ") for l in result["console"]), result["console"])
        self.assertNotEqual(result["foreign"], "open")
        self.assertEqual([a[0] for a in self.asked()], ["fr"])
        self.wait_log("Keystead Connected")

    def test_portal_page_stores_a_setup_in_the_stored_form(self):
        self.start_core(answers=["yes"])
        steps = ["V1;portal.1.18300;%s;%x=>S" % (self.server, ACCOUNT), "C1;%s=>SY" % self.params(),
                 "js:saveSetup('home', '127.0.0.1:3128', 'anna', 'Pw-fr\u00f6m-portal')", "Eok=>Fok"]
        _, result = self.drive_portal(self.serve_pages("127.0.0.1") + "foreign.html", steps)
        self.assertEqual(result["error"], "", result)
        rows = [l.split("\t") for l in open(os.path.join(self.tmp, "proxies.ks")).read().splitlines() if l[0] == "P"]
        self.assertEqual([r[:3] for r in rows], [["Phome", "127.0.0.1:3128", "anna"]])
        self.assertTrue(rows[0][3].startswith("FLS1"), rows)
        self.assertEqual(typed_password(rows[0][3]), "Pw-fr\u00f6m-portal")

    def test_hostile_page_learns_nothing_and_changes_nothing(self):
        # The user approved the account through the real portal; a site on
        # another origin then tries the bridge page and cross-site requests.
        self.start_core(answers=["yes", "no"], lang="C")
        trap = socket.socket()
        trap.bind(("127.0.0.2", 0))
        trap.listen(8)
        trap.settimeout(0.2)
        self.addCleanup(trap.close)
        trap_address = "127.0.0.2:%d" % trap.getsockname()[1]
        params = self.params()
        hostile_steps = ["V1;portal.1.18300;%s;%x" % (self.server, ACCOUNT), "QA", "Pa;", "Pb;", "Pn;",
                         "Pd;evil\t%s\tanna\t**********" % trap_address, "Pc;evil", "C1;" + params]
        hostile = self.serve_pages("127.0.0.2") + "hostile.html?" + urllib.parse.urlencode(
            {"client": "127.0.0.1:%d" % self.web_port, "params": params, "steps": json.dumps(hostile_steps),
             "portal": "http://127.0.0.1"})
        steps = ["V1;portal.1.18300;%s;%x=>S" % (self.server, ACCOUNT), "C1;%s=>SY" % params, "Ehello=>Fhello",
                 "--", "QC=>QC1", "Eagain=>Fagain"]
        _, result = self.drive_portal(hostile, steps)
        self.assertEqual(result["error"], "", self.log())
        self.wait_log("Keystead Connected")
        outcome = result["foreign"]
        # What the bridge framed for the hostile site said: only that it is
        # idle and that the account is refused for it.
        heard = [h.split(" ", 1)[1] for h in outcome["heard"]]
        allowed = ("@READY;", "SI;", "QA0", "Pa;", "Pb;", "Pn;", "A21;Account is not authorized to use Fernlock Client", "@CLOSED;")
        self.assertTrue(heard, outcome)
        for m in heard:
            self.assertTrue(m.startswith(allowed), heard)
        # The bridge page named for the real portal refused to be framed here.
        self.assertTrue(any("frame-ancestors http://127.0.0.1" in l and "blocked" in l for l in result["console"]),
                        result["console"])
        for f in outcome["fetched"]:
            self.assertTrue(f.endswith("opaque 0") or "TypeError" in f, outcome["fetched"])
        # The user was asked for the unknown site and said no; each question
        # named the page that asked (neither is the server's own portal).
        asked = self.asked()
        self.assertEqual(len(asked), 2, asked)
        self.assertIn('the web page "http://127.0.0.1:', asked[0][2])
        self.assertIn('the web page "%s"' % hostile.split("/hostile.html")[0].rstrip("/"), asked[1][2])
        self.assertIn("User REJECTED access", self.log())
        # Nothing changed: debug level, log, settings, stored setups.
        log = self.log()
        self.assertNotIn("Debug level =>", log)
        self.assertIn("possible CSRF attack", log)
        self.assertIn("Browser Connected", self.get("/cgi-bin/cgi_log?log=sys"))
        self.assertNotIn("Pwned", self.get("/cgi-bin/cgi_config?subject=1"))
        store = open(os.path.join(self.tmp, "proxies.ks")).read()
        self.assertNotIn("127.0.0.2", store)
        self.assertNotIn("evil", store)
        # The real portal kept its session and its connection; nothing went
        # to the hostile site's proxy.
        self.assertIn("QC1", result["msgs"])
        self.assertIn("Fagain", result["msgs"])
        with self.assertRaises(socket.timeout):
            trap.accept()


if __name__ == "__main__":
    unittest.main()
