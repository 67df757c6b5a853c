#!/usr/bin/env python3
"""The web-proxy setups store from the browser session: fernlock-core with its
web server and a raw WebSocket client standing in for the portal. 'P'
requests store, list and delete setups; the files are checked as written."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webconsole"))
from webtest import WsClient, free_port, seed_portal, stored_password, typed_password  # noqa: E402

CORE = os.environ.get("FL_CORE", "fernlock-core")
MASK = "*" * 10


class Web(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="flpst.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.answers = os.path.join(self.tmp, "answers")
        self.record = os.path.join(self.tmp, "asked")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        seed_portal(self.tmp)

    def start_core(self, answers=(), items=(), config=None, prefix=()):
        with open(self.answers, "w") as f:
            f.write("".join(a + "\n" for a in answers))
        port = free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "LANG": "C",
               "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               "FL_REGISTRY_ROOT": os.path.join(self.tmp, "registry"), "FL_WEB_PORT": str(port),
               "FL_POPUP_ANSWERS": self.answers, "FL_POPUP_RECORD": self.record}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        log = open(os.path.join(self.tmp, "core.log"), "w+")
        self.addCleanup(log.close)
        core = subprocess.Popen(list(prefix) + [CORE, "-D107", "-C", config or self.tmp, "-S", self.tmp] + list(items),
                                env=env, stdout=log, stderr=subprocess.STDOUT)
        self.core_log = lambda: open(log.name).read()

        def stop():
            core.terminate()
            try:
                core.wait(timeout=15)
            except subprocess.TimeoutExpired:
                core.kill()
                core.wait()
        self.addCleanup(stop)
        for _ in range(100):
            log.flush()
            with open(log.name) as f:
                if "Started Web server on 127.0.0.1:%d" % port in f.read():
                    break
            time.sleep(0.1)
        c = WsClient(port)
        self.addCleanup(c.close)
        c.expect_text("V1;")
        c.text("V1;portal.1.18300;127.0.0.1;1a2b")
        self.client = c
        return c

    def request(self, c, text, answers=False):
        """Sends a request and waits until the session has handled it: the
        'P' messages it got (and the 'A' answers with answers set)."""
        c.text(text)
        c.text("Edone")
        msgs = []
        while True:
            op, payload = c.message()
            if op is None or op == 8:
                self.fail("closed after " + text)
            m = payload.decode("utf-8", "replace")
            if m == "Fdone":
                return [x for x in msgs if x.startswith("P") or (answers and x.startswith("A"))]
            msgs.append(m)

    def file(self, name):
        path = os.path.join(self.tmp, name)
        if not os.path.exists(path):
            return None
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            return f.read()

    def typed(self, text):
        """The store with every setup's password as typed; each must be
        stored in its scrambled form, never as typed."""
        out = []
        for line in text.splitlines():
            if line.startswith("O"):
                continue  # the accepted portal of the test's sessions
            fields = line.split("\t")
            if line.startswith("P") and fields[3]:
                plain = typed_password(fields[3])
                self.assertIsNotNone(plain, line)
                fields[3] = plain
            out.append("\t".join(fields) + "\n")
        return "".join(out)

    def test_setup_stored_after_the_question(self):
        c = self.start_core(answers=["yes"])
        self.assertEqual(self.request(c, "Pd;office\t127.0.0.1:3128\tbob\tS1"), [])
        with open(self.record) as f:
            asked = f.read()
        self.assertIn("Web Proxy", asked)
        self.assertIn("127.0.0.1:3128", asked)
        self.assertEqual(self.typed(self.file("proxies.ks")), "Poffice\t127.0.0.1:3128\tbob\tS1\n")
        self.assertEqual(self.file("proxy.ks"), "office")
        # Listings need an approved session.
        self.assertEqual(self.request(c, "Pb;"), ["Pb;"])

    def test_setups_managed_with_approvals_off(self):
        c = self.start_core(items=["DisableAuth=2"])
        self.assertEqual(self.request(c, "Pa;"), ["Pa;"])
        self.request(c, "Pd;office\t127.0.0.1:3128\tbob\tS1")
        self.request(c, "Pm;lab\t10.0.0.9:8080\t\t")
        self.request(c, "Pd;office\t127.0.0.1:3128\tbob2\t" + MASK)
        self.request(c, "Pd;evil\t1.2.3.4:1\tx\r\nPforged\t6.6.6.6:1\t\t")
        self.assertEqual(self.request(c, "Pb;"),
                         ["Pb;office\toffice\t127.0.0.1:3128\tbob2\t%s\tlab\t10.0.0.9:8080\t\t" % MASK])
        self.assertEqual(self.typed(self.file("proxies.ks")), "Poffice\t127.0.0.1:3128\tbob2\tS1\nPlab\t10.0.0.9:8080\t\t\n")
        # A stored form from the portal is kept as sent; the masked password
        # does not follow the setup to another address.
        sent = stored_password("Pw-2", 0x5a)
        self.request(c, "Pd;office\t127.0.0.1:3128\tbob2\t" + sent)
        self.assertIn("Poffice\t127.0.0.1:3128\tbob2\t%s\n" % sent, self.file("proxies.ks"))
        self.request(c, "Pd;office\t10.9.9.9:3128\tbob2\t" + MASK)
        self.assertIn("Poffice\t10.9.9.9:3128\tbob2\t\n", self.file("proxies.ks"))
        self.request(c, "Pj;lab")
        self.request(c, "Pc;")
        self.assertEqual(self.request(c, "Pa;"), ["Pa;\toffice\t10.9.9.9:3128\t\t"])
        self.assertIsNone(self.file("proxy.ks"))
        self.assertEqual(self.asked_count(), 0)

    def test_save_on_a_full_disk_is_answered_and_logged(self):
        # The data folder on a full file system of the test's own.
        full = os.path.join(self.tmp, "full")
        os.makedirs(full)
        wrapper = os.path.join(self.tmp, "full.sh")
        with open(wrapper, "w") as f:
            f.write('mount -t tmpfs -o size=64k tmpfs "%s" || exit 1\n'
                    'dd if=/dev/zero of="%s/fill" bs=4k 2>/dev/null\n'
                    'exec "$@"\n' % (full, full))
        self.start_core(items=["DisableAuth=2"], config=full, prefix=["unshare", "-m", "sh", wrapper])
        c = self.client
        self.assertEqual(self.request(c, "Pd;office\t127.0.0.1:3128\tbob\tS1", answers=True),
                         ["A108;Web-proxy setup not saved: the disk is full"])
        self.assertIn("Cannot save web-proxy setups: the disk is full (112)", self.core_log())

    def asked_count(self):
        if not os.path.exists(self.record):
            return 0
        with open(self.record) as f:
            return len(f.readlines())


if __name__ == "__main__":
    unittest.main()
