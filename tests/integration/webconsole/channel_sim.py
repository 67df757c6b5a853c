"""Shared fixture of the channel tests: keystead-sim with its gateways and
module channels on loopback, fernlock-core logged in to it, and a device web
server (python's http.server) as the target of client-side channels."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from webtest import WsClient, free_port, leaf_cert, seed_portal

CORE = os.environ.get("FL_CORE", "fernlock-core")
FLPARAMS = os.environ.get("FL_FLPARAMS", "flparams")
ACCOUNT = 0x1a2b
SIM = os.environ.get("FL_KEYSTEAD_SIM", "keystead-sim")
PKI = os.environ.get("FL_PKI", "pki")


def wait_for(check, seconds=20, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    return None


class SimCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="flchan.")
        self.procs = []
        self.files = []
        cert, key = leaf_cert(self.tmp, PKI, 300002)
        self.cert, self.key = cert, key

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in self.files:
            f.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_sim(self, *args):
        out = open(os.path.join(self.tmp, "sim.out"), "w+")
        self.files.append(out)
        self.sim_log = os.path.join(self.tmp, "sim.log")
        sim = subprocess.Popen([SIM, "--cert", self.cert, "--key", self.key, "--port1", "0", "--port2", "off",
                                "--port3", "off", "--quiet", "--log", self.sim_log, "--after-login", "added"]
                               + list(args), stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(sim)
        ports = {}

        def read_ports():
            out.seek(0)
            for line in out.read().splitlines():
                w = line.split()
                if line.startswith("method 1 port"):
                    ports["server"] = int(w[3])
                elif line.startswith("gateway "):
                    ports[w[1]] = int(w[3])
            return "server" in ports and len(ports) == 1 + sum(a == "--gateway" for a in args)
        self.assertTrue(wait_for(read_ports), "keystead-sim did not start")
        self.ports = ports

    def sim_lines(self):
        if not os.path.exists(self.sim_log):
            return []
        with open(self.sim_log) as f:
            return f.read().splitlines()

    def start_core(self, through_portal=False, program=CORE, env_extra=None):
        """The core (or program, run as the core is) logs in with its own
        items, or through_portal: as the portal's browser session asks
        (approved), which 'G' needs."""
        self.web_port = free_port()
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, exist_ok=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "XDG_CONFIG_HOME": os.path.join(home, ".config"), "FL_REGISTRY_ROOT": os.path.join(self.tmp, "reg"),
               "FL_WEB_PORT": str(self.web_port), "LANG": "C",
               "FL_POPUP_ANSWERS": os.path.join(self.tmp, "answers"), "FL_POPUP_RECORD": os.path.join(self.tmp, "asked")}
        with open(env["FL_POPUP_ANSWERS"], "w") as f:
            f.write("yes\n")
        env.update(env_extra or {})
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        self.core_log = open(os.path.join(self.tmp, "core.log"), "w+")
        self.files.append(self.core_log)
        server = "127.0.0.1:%d" % self.ports["server"]
        items = [] if through_portal else ["Server=" + server, "Domain=token-1", "Name=Lab", "Protocol=1"]
        if through_portal:
            seed_portal(self.tmp)
        self.core = subprocess.Popen([program, "-D107", "-C", self.tmp, "-S", self.tmp] + items, env=env,
                                     stdout=self.core_log, stderr=subprocess.STDOUT)
        self.procs.append(self.core)
        if through_portal:
            self.wait_log("Started Web server on 127.0.0.1:%d" % self.web_port)
            self.ws = WsClient(self.web_port)
            self.addCleanup(self.ws.close)
            self.ws.expect_text("V1;")
            self.ws.text("V1;portal.1.18300;%s;%x" % (server, ACCOUNT))
            params = subprocess.run([FLPARAMS, "--server", server, "--account", "%x" % ACCOUNT, "--account-name",
                                     "anna@example.com", "--domain", "token-1", "--name", "Lab"],
                                    capture_output=True, text=True, check=True).stdout.strip()
            self.ws.text("C1;" + params)
            self.assertEqual(self.ws.expect_text("SY"), "SY0;")
        self.wait_log("Keystead Connected")

    def log(self):
        self.core_log.flush()
        with open(self.core_log.name) as f:
            return f.read()

    def wait_log(self, text, seconds=20):
        if not wait_for(lambda: text in self.log(), seconds):
            self.fail("not logged: %s\n%s" % (text, self.log()))

    def stop_core(self):
        self.core.terminate()
        self.assertEqual(self.core.wait(timeout=20), 0, self.log())

    def refusals(self):
        return [int(l.rsplit(" ", 1)[1]) for l in self.sim_lines() if " refused: status " in l]

    def opened(self):
        return sum(l.endswith(" open") and " channel " in l for l in self.sim_lines())
