#!/usr/bin/env python3
"""Black-box tests of fernlock-core: start options, stored configuration,
folders, the RAM log file and a clean stop on SIGTERM/SIGINT.

Each test runs the program in a temporary home with its own registry root
(FL_REGISTRY_ROOT) and removes it afterwards. FL_CORE and FL_FLREG name the
programs under test."""
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

CORE = os.environ.get("FL_CORE", "fernlock-core")
FLREG = os.environ.get("FL_FLREG", "flreg")
KEY = "HKCU\\Software\\Quorvel\\V7310"
LINE = re.compile(r"^[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d  (emerg|alert|crit|error|warn|note|info|debug): .*$")
FRESH_QA = b"Serial=\r\nSerial2=\r\nCOMport=\r\nLanguage=\r\nDisableAuth=0\r\n"


class FernlockCore(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="flcore.")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "FL_REGISTRY_ROOT": os.path.join(self.tmp, "registry"),
            "LC_ALL": "C",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.data = os.path.join(self.home, ".config", "Fernlock")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- helpers --------------------------------------------------------
    def run_core(self, *args, exe=CORE, cwd=None, env=None, prefix=(), timeout=60):
        return subprocess.run(list(prefix) + [exe] + list(args), env=env or self.env, cwd=cwd or self.tmp,
                              capture_output=True, timeout=timeout)

    def flreg(self, *args):
        return subprocess.run([FLREG] + list(args), env=self.env, capture_output=True, timeout=30)

    def stored(self, name):
        r = self.flreg("get", KEY, name)
        return r.stdout.decode("utf-8").rstrip("\n") if r.returncode == 0 else None

    def start(self, *args, exe=CORE, cwd=None, env=None, prefix=()):
        # Start creates Serial2 when it is missing, which wait_started watches for.
        subprocess.run([FLREG, "delete", KEY, "Serial2"], env=env or self.env, capture_output=True)
        p = subprocess.Popen(list(prefix) + [exe] + list(args), env=env or self.env, cwd=cwd or self.tmp,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def wait_started(self, p, registry_env=None):
        """The core is running once Serial2 is back in the store (start creates
        it after the signal handler is in place)."""
        env = registry_env or self.env
        deadline = time.time() + 30
        while time.time() < deadline:
            if p.poll() is not None:
                self.fail("fernlock-core ended early: %r %r" % (p.returncode, p.communicate()))
            r = subprocess.run([FLREG, "get", KEY, "Serial2"], env=env, capture_output=True)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        self.fail("fernlock-core did not start")

    def stop(self, p, sig=signal.SIGTERM):
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
        return p.returncode, out, err

    def run_until_stopped(self, *args, **kw):
        p = self.start(*args, **kw)
        self.wait_started(p)
        return self.stop(p)

    def syslog(self, folder=None):
        path = os.path.join(folder or self.data, "syslog0.txt")
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    # --- start options ----------------------------------------------------
    def test_help_version_and_usage_errors(self):
        for args in (["-h"], ["-H"], ["-?"], ["--help"], ["-D7", "-h"]):
            r = self.run_core(*args, timeout=20)
            self.assertEqual((r.returncode, r.stderr), (0, b""), args)
            self.assertTrue(r.stdout.startswith(b"usage: fernlock-core [options]"), args)
        r = self.run_core("-v", timeout=20)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        for args, said in ((["-C"], b"missing folder after -C"), (["-qa", "-S"], b"missing folder after -S"),
                           (["-f"], b"missing file name after -f"), (["-D7", "-C"], b"missing folder after -C"),
                           (["-z"], b"unknown option -z"), (["-qa", "--verbose"], b"unknown option --verbose")):
            r = self.run_core(*args, timeout=20)
            self.assertEqual((r.returncode, r.stdout), (2, b""), args)
            self.assertEqual(r.stderr, b"fernlock-core: " + said + b"\nTry 'fernlock-core -h' for the options.\n")
        # None of these touched the store or made the data folder.
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "registry")))
        self.assertFalse(os.path.exists(self.data))

    def test_qa_and_qp_print_the_stored_items(self):
        r = self.run_core("-qa")
        self.assertEqual((r.returncode, r.stdout), (0, FRESH_QA))
        r = self.run_core("-qp")
        self.assertEqual((r.returncode, r.stdout), (0, b"DisableAuth=0\r\n"))
        self.assertIsNone(self.stored("Serial"))  # only start creates identities
        # Positional arguments set in-memory items only.
        self.assertEqual(self.run_core("-qa", "example.net").stdout, FRESH_QA)

    def test_qa_commits_name_value_arguments(self):
        r = self.run_core("-qa", "COMport=7")
        self.assertEqual(r.stdout, FRESH_QA.replace(b"COMport=", b"COMport=7"))
        self.assertEqual(self.run_core("-qp").stdout, b"COMport=7\r\nDisableAuth=0\r\n")
        self.assertEqual(self.stored("COMport"), "7")
        # Back to the default deletes the stored value.
        self.run_core("-qa", "Language=de")
        self.assertEqual(self.stored("Language"), "de")
        self.run_core("-qa", "Language=")
        self.assertIsNone(self.stored("Language"))

    def test_bad_arguments_never_crash(self):
        long_value = "9" * 5000
        r = self.run_core("-qa", "-D99999999999999999999", "-L99999999999999", "-M-3", "-DD",
                          "foo=bar", "=x", "COMport=" + long_value, "a" * 100000)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"COMport=" + b"9" * 31 + b"\r\n", r.stdout)
        self.assertIn(b"Conf: unknown item 'foo'", r.stderr)
        self.assertEqual(self.stored("COMport"), "9" * 31)

    def test_stored_values_of_the_wrong_kind_are_not_loaded(self):
        self.assertEqual(self.flreg("set", KEY, "COMport", "dword", "7").returncode, 0)
        self.assertIn(b"COMport=\r\n", self.run_core("-qa").stdout)
        self.flreg("set", KEY, "COMport", "sz", "C" * 32)
        r = self.run_core("-qa", "-DD")
        self.assertIn(b"COMport=\r\n", r.stdout)
        self.assertIn(b"Conf: failed to set 'COMport'", r.stderr)
        self.assertEqual(self.stored("COMport"), "C" * 32)  # the store keeps it
        self.flreg("set", KEY, "COMport", "sz", "5")
        self.assertIn(b"COMport=5\r\n", self.run_core("-qa").stdout)

    def test_damaged_store_is_left_alone(self):
        root = os.path.join(self.tmp, "registry")
        os.makedirs(root)
        hive = os.path.join(root, "HKEY_CURRENT_USER.hive")
        with open(hive, "wb") as f:
            f.write(b"FLREG 1\n[Software\\Quorvel\\V7310]\n\"COMport\"=1:zz\n")
        r = self.run_core("-qa", "COMport=7")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn(b"The configuration store %s is damaged (error 1009)" % hive.encode(), r.stderr)
        with open(hive, "rb") as f:
            self.assertEqual(f.read(), b"FLREG 1\n[Software\\Quorvel\\V7310]\n\"COMport\"=1:zz\n")
        self.assertEqual(self.flreg("dump").returncode, 3)

    def test_cut_store_stops_the_core_and_restore_brings_the_identity_back(self):
        self.assertEqual(self.run_until_stopped()[0], 0)
        serial, serial2 = self.stored("Serial"), self.stored("Serial2")
        hive = os.path.join(self.tmp, "registry", "HKEY_CURRENT_USER.hive")
        with open(hive, "rb") as f:
            text = f.read()
        # Emptied, cut mid-line, and cut exactly at a line end.
        for cut in (0, 100, text.rindex(b"\n", 0, len(text) - 1) + 1):
            with open(hive, "wb") as f:
                f.write(text[:cut])
            for args in (["-qa"], []):
                r = self.run_core(*args, timeout=20)
                self.assertEqual((r.returncode, r.stdout), (1, b""), (cut, args))
                self.assertIn(b"The configuration store %s is damaged (error 1009)" % hive.encode(), r.stderr)
            with open(hive, "rb") as f:
                self.assertEqual(f.read(), text[:cut], cut)
            r = self.flreg("get", KEY, "Serial")
            self.assertEqual(r.returncode, 3, cut)
            self.assertIn(b"%s is damaged (store error 1009)" % hive.encode(), r.stderr)
        self.assertEqual(self.flreg("restore", "HKCU").returncode, 0)
        self.assertEqual(self.run_core("-qa").stdout, FRESH_QA.replace(b"Serial=\r\nSerial2=", b"Serial=****\r\nSerial2=****"))
        self.assertEqual((self.stored("Serial"), self.stored("Serial2")), (serial, serial2))

    def test_what_is_not_a_regular_file_is_refused_at_once(self):
        root = os.path.join(self.tmp, "registry")
        os.makedirs(root)
        for name in ("HKEY_CURRENT_USER.hive", "HKEY_CURRENT_USER.lock"):
            path = os.path.join(root, name)
            if os.path.exists(path):
                os.remove(path)
            os.mkfifo(path)
            r = self.flreg("dump")
            self.assertEqual(r.returncode, 3, name)
            self.assertIn(b"is not a regular file", r.stderr)
            r = self.run_core("-qa", timeout=20)
            self.assertEqual(r.returncode, 1, name)
            self.assertIn(b"is not a regular file", r.stderr)
            os.remove(path)
        # The log's temporary name: the core still stops on SIGTERM, and says
        # why the log could not be written.
        os.makedirs(self.data, exist_ok=True)
        os.mkfifo(os.path.join(self.data, "syslog0.txt.tmp"))
        rc, _, err = self.run_until_stopped()
        self.assertEqual(rc, 0)
        self.assertIn(b"syslog0.txt: it or its temporary file is not a regular file", err)

    def test_store_that_cannot_be_written_stops_the_start(self):
        # The store reads (it is fresh) but takes no write: a folder holds the
        # name its new text is written under. An identity that cannot be kept
        # would be a new appliance at every start, so the core does not run.
        root = os.path.join(self.tmp, "registry")
        os.makedirs(os.path.join(root, "HKEY_CURRENT_USER.hive.tmp", "x"))
        r = self.run_core("-DD7", timeout=20)
        self.assertEqual(r.returncode, 1, r.stderr)
        err = r.stderr.decode("latin-1")
        self.assertIn("Cannot save serial number to persistent storage.", err)
        self.assertIn("Cannot start service without a serial number.", err)
        self.assertNotIn("Initiate KS connection", err)
        self.assertIsNone(self.stored("Serial"))

    def test_secondary_id_that_cannot_be_saved_lets_the_start_go_on(self):
        # Serial is stored; the store takes no write, so the new Serial2 is
        # kept nowhere: that is logged, and the core runs all the same.
        self.assertEqual(self.flreg("set", KEY, "Serial", "sz", "7310:StoredSerial").returncode, 0)
        root = os.path.join(self.tmp, "registry")
        os.makedirs(os.path.join(root, "HKEY_CURRENT_USER.hive.tmp", "x"))
        p = subprocess.Popen([CORE, "-DD7"], env=self.env, cwd=self.tmp, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        err = b""
        deadline = time.time() + 30
        while b"Waiting for user login..." not in err and time.time() < deadline and p.poll() is None:
            if select.select([p.stderr], [], [], 0.5)[0]:
                err += os.read(p.stderr.fileno(), 65536)
        rc, _, rest = self.stop(p)
        err = (err + rest).decode("latin-1")
        self.assertEqual(rc, 0, err)
        self.assertIn("Cannot save secondary id to persistent storage.", err)
        self.assertIn("Waiting for user login...", err)  # the server link runs
        self.assertNotIn("Cannot start service without a serial number.", err)
        self.assertEqual((self.stored("Serial"), self.stored("Serial2")), ("7310:StoredSerial", None))

    def test_flreg_seeds_reads_and_dumps(self):
        ok = [("set", "HKLM\\Test\\Key", "text", "sz", "d\u00e9\u20ac\U0001F600"),
              ("set", "HKEY_LOCAL_MACHINE\\Test\\Key", "num", "dword", "0x10"),
              ("set", "HKLM\\Test\\Key", "blob", "binary", "0a,0B,ff")]
        for args in ok:
            self.assertEqual(self.flreg(*args).returncode, 0, args)
        get = lambda name: self.flreg("get", "HKLM\\test\\key", name).stdout.decode("utf-8")
        self.assertEqual(get("TEXT"), "d\u00e9\u20ac\U0001F600\n")
        self.assertEqual(get("num"), "16\n")
        self.assertEqual(get("blob"), "0a0bff\n")
        dump = self.flreg("dump", "HKLM")
        self.assertEqual(dump.returncode, 0)
        self.assertEqual(dump.stdout.decode("utf-8"),
                         "[HKEY_LOCAL_MACHINE\\Test]\n\n[HKEY_LOCAL_MACHINE\\Test\\Key]\n"
                         "\"text\"=\"d\u00e9\u20ac\U0001F600\"\n\"num\"=dword:00000010\n\"blob\"=hex:0a,0b,ff\n\n")
        for args in (("set", "HKXX\\A", "v", "sz", "x"), ("set", "HKLM\\A", "v", "dword", "4294967296"),
                     ("set", "HKLM\\A", "v", "binary", "abc"), ("set", "HKLM\\A", "v", "qword", "1"), ("frob",)):
            self.assertEqual(self.flreg(*args).returncode, 1, args)
        self.assertEqual(self.flreg("get", "HKLM\\Test\\Key", "missing").returncode, 2)
        self.assertEqual(self.flreg("delete", "HKLM\\Test\\Key", "num").returncode, 0)
        self.assertEqual(self.flreg("delete", "HKLM\\Test").returncode, 0)
        self.assertEqual(self.flreg("dump", "HKLM").stdout, b"")

    # --- running and stopping ---------------------------------------------
    def test_run_creates_identities_and_stops_on_sigterm(self):
        rc, out, err = self.run_until_stopped("-D7")
        self.assertEqual(rc, 0)
        self.assertEqual(err, b"")  # -D alone does not echo
        serial, serial2 = self.stored("Serial"), self.stored("Serial2")
        self.assertRegex(serial, r"^7310:[0-9A-Za-z]{12}$")
        self.assertRegex(serial2, r"^[0-9A-Za-z]{64}$")
        text = self.syslog()
        for line in text.splitlines():
            self.assertRegex(line, LINE)
        self.assertRegex(text, r"  info: Fernlock v\. 8\.4\.0\.18513 - Linux \S+ \(\S+\)\n")
        self.assertIn("  debug: Install Path: %s\n" % os.path.dirname(os.path.realpath(CORE)), text)
        self.assertIn("  debug: Config Path: %s\n" % self.data, text)
        self.assertIn("  debug: Status Path: %s\n" % self.data, text)
        # The listing says the identities are set, never what they are.
        r = self.run_core("-qa")
        self.assertEqual(r.stdout, b"Serial=****\r\nSerial2=****\r\nCOMport=\r\nLanguage=\r\nDisableAuth=0\r\n")
        self.assertNotIn(serial2.encode(), r.stdout + r.stderr)
        # A second run keeps the identities.
        rc, _, _ = self.run_until_stopped()
        self.assertEqual((rc, self.stored("Serial")), (0, serial))

    def test_secrets_stay_out_of_the_log_and_files_are_owner_only(self):
        umask0 = ["sh", "-c", 'umask 000; exec "$0" "$@"']
        rc, _, _ = self.run_until_stopped("-D9", "-KKeySecret", "Domain=DomainTokenSecret", "ProxyPass=PasswordSecret",
                                          prefix=umask0)
        self.assertEqual(rc, 0)
        secrets = [self.stored("Serial"), self.stored("Serial2"), "Secret"]
        text = self.syslog()
        self.assertIn("SET Serial2 = '****'", text)
        self.assertIn("serial=****", text)
        for secret in secrets:
            self.assertNotIn(secret, text)
        self.assertEqual(self.run_core("-qa", prefix=umask0).returncode, 0)
        for folder in (self.data, os.path.join(self.tmp, "registry")):
            self.assertEqual(os.stat(folder).st_mode & 0o7777, 0o700, folder)
            for name in os.listdir(folder):
                self.assertEqual(os.stat(os.path.join(folder, name)).st_mode & 0o7777, 0o600, name)

    def test_sigint_stops_too(self):
        p = self.start()
        self.wait_started(p)
        rc, _, _ = self.stop(p, signal.SIGINT)
        self.assertEqual(rc, 0)
        self.assertIn("Fernlock v. 8.4.0.18513", self.syslog())

    def test_stops_even_when_started_with_signals_ignored(self):
        # A shell's background job starts with SIGINT ignored.
        p = self.start(prefix=["python3", "-c",
                               "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                               "signal.signal(signal.SIGTERM, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])"])
        self.wait_started(p)
        rc, _, _ = self.stop(p, signal.SIGINT)
        self.assertEqual(rc, 0)

    def test_repeated_lines_are_folded_in_the_log_file(self):
        rc, _, _ = self.run_until_stopped("foo=1", "foo=1", "foo=1", "bar=2", "bar=2")
        self.assertEqual(rc, 0)
        text = self.syslog()
        self.assertRegex(text, r"  error: Conf: unknown item 'foo' \[repeated 2 times\]\n")
        self.assertRegex(text, r"  error: Conf: unknown item 'bar' \[repeated once\]\n")

    def test_ramlog_options(self):
        for args, written in ((["-L"], False), (["-LL"], False), (["-LL64"], False), (["-L0"], True),
                              (["-L64"], True)):
            path = os.path.join(self.data, "syslog0.txt")
            if os.path.exists(path):
                os.remove(path)
            rc, _, _ = self.run_until_stopped(*args)
            self.assertEqual(rc, 0, args)
            self.assertEqual(os.path.exists(path), written, args)

    def test_debug_levels_and_echo(self):
        stamped = re.compile(rb"^ *\d+: ")
        rc, _, err = self.run_until_stopped("-DD7")
        self.assertEqual(rc, 0)
        lines = err.splitlines()
        self.assertTrue(lines and all(stamped.match(l) for l in lines), err)
        self.assertIn(b"Status Path: ", err)
        _, _, err = self.run_until_stopped("-D150")
        self.assertIn(b"Status Path: ", err)  # level 50 with echo
        _, _, err = self.run_until_stopped("-D100")
        self.assertEqual(err, b"")  # level 0, no echo

    # --- folders ------------------------------------------------------------
    def test_data_folder_is_created_under_the_config_home(self):
        self.assertFalse(os.path.exists(self.data))
        rc, _, _ = self.run_until_stopped()
        self.assertEqual(rc, 0)
        self.assertTrue(os.path.isfile(os.path.join(self.data, "syslog0.txt")))

    def test_data_folder_falls_back_to_quorvel_then_install_folder(self):
        blocker = os.path.join(self.tmp, "file")
        with open(blocker, "w") as f:
            f.write("x")
        env = dict(self.env, XDG_CONFIG_HOME=os.path.join(blocker, "conf"))
        quorvel = os.path.join(self.home, ".quorvel")
        os.makedirs(quorvel)
        p = self.start(env=env)
        self.wait_started(p)
        self.assertEqual(self.stop(p)[0], 0)
        self.assertIn("Config Path: %s\n" % quorvel, self.syslog(quorvel))
        # Neither: the program's own folder.
        shutil.rmtree(quorvel)
        install = os.path.join(self.tmp, "install")
        os.makedirs(install)
        exe = os.path.join(install, "fernlock-core")
        shutil.copy(CORE, exe)
        p = self.start(exe=exe, env=env)
        self.wait_started(p)
        self.assertEqual(self.stop(p)[0], 0)
        self.assertIn("Config Path: %s\n" % install, self.syslog(install))

    def test_status_and_config_folder_options(self):
        status = os.path.join(self.tmp, "status")
        os.makedirs(status)
        self.assertEqual(self.run_until_stopped("-S", status)[0], 0)
        self.assertIn("Status Path: %s\n" % status, self.syslog(status))
        self.assertIn("Config Path: %s\n" % self.data, self.syslog(status))
        self.assertFalse(os.path.exists(os.path.join(self.data, "syslog0.txt")))
        conf = os.path.join(self.tmp, "conf")
        os.makedirs(conf)
        self.assertEqual(self.run_until_stopped("-C" + conf)[0], 0)
        self.assertIn("Status Path: %s\n" % conf, self.syslog(conf))
        # A folder given as "./name" is that folder, not the current one.
        os.makedirs(os.path.join(self.tmp, "rel"))
        self.assertEqual(self.run_until_stopped("-C", "./rel")[0], 0)
        self.assertTrue(os.path.isfile(os.path.join(self.tmp, "rel", "syslog0.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "syslog0.txt")))

    def test_ping_support_follows_raw_socket_permission(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to take CAP_NET_RAW away")
        self.assertEqual(self.run_until_stopped()[0], 0)
        self.assertNotIn("No ping support", self.syslog())
        p = self.start(prefix=["setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw"])
        self.wait_started(p)
        self.assertEqual(self.stop(p)[0], 0)
        self.assertIn("  info: No ping support - assuming devices are always on\n", self.syslog())

    def test_factory_reset_before_init(self):
        self.assertEqual(self.run_until_stopped()[0], 0)
        self.run_core("-qa", "COMport=3")
        self.assertIsNotNone(self.stored("Serial"))
        r = self.run_core("-RESET")
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("Serial", "Serial2", "COMport"):
            self.assertIsNone(self.stored(name), name)
        self.assertEqual(self.run_core("-qa").stdout, FRESH_QA)
        # Other -R arguments are no reset.
        self.run_core("-qa", "COMport=3")
        self.assertEqual(self.run_core("-RX", "-qp").stdout, b"COMport=3\r\nDisableAuth=0\r\n")


if __name__ == "__main__":
    unittest.main()
