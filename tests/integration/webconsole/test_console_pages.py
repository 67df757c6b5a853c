#!/usr/bin/env python3
"""The console pages through the web host: status, settings with and without
the nonce, the log page and its Clear, the customer logo, and the whole
console in headless Chromium with a screenshot of each page."""
import atexit
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import zlib

from webtest import HostCase

def stand_in_logo(width=160, height=40):
    """A PNG the browser can draw: a teal band with a light stripe."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b""
    for y in range(height):
        light = height // 3 <= y < height // 3 + 6
        rows += b"\0" + (b"\xe0\xf2\xf1" if light else b"\x1f\x6f\x78") * width
    head = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


LOGO = stand_in_logo()
LOGO_DIR = tempfile.mkdtemp(prefix="fllogo.")
atexit.register(shutil.rmtree, LOGO_DIR, True)
with open(os.path.join(LOGO_DIR, "logo.png"), "wb") as _f:
    _f.write(LOGO)


class Web(HostCase):
    extra_env = {"FL_TEST_LOGO": "png:@" + os.path.join(LOGO_DIR, "logo.png")}

    def curl(self, path, *args):
        r = subprocess.run(["curl", "-s", "-S", "-D", "-", "--max-time", "10"] + list(args) + [self.url(path)],
                           capture_output=True, timeout=30)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        return head.decode("latin-1"), body

    def page(self, path, *args):
        return self.curl(path, *args)[1].decode("latin-1")

    def test_status_tables(self):
        system = self.page("/cgi-bin/cgi_status?status=System")
        self.assertIn('<h5>System</h5><table class="list" cellspacing="0" cellpadding="3">', system)
        self.assertIn("<b>SW Release</b></td><td align=\"right\">8.4</td>", system)
        # The rows carry this host's values, in the order given.
        rows = re.findall(r"<b>([^<]+)</b></td><td align=\"right\">([^<]*)</td>", system)
        # No "Platform" row: the device record's vendor is the product's own.
        self.assertEqual([r[0] for r in rows], ["Device Name", "Product", "Serial no.", "Firmware", "SW Release",
                                                "OS Version", "Primary IP", "Time (UTC)", "Uptime"])
        values = dict(rows)
        self.assertEqual(values["OS Version"].split()[0], os.uname().sysname)
        self.assertEqual(values["Primary IP"], "10.127.128.130")
        self.restart_host({})
        self.host_args = ["HostIP=10.127.128.140"]
        self.restart_host({})
        system = self.page("/cgi-bin/cgi_status?status=System")
        self.assertIn("<b>Primary IP</b></td><td align=\"right\">10.127.128.140</td>", system)
        self.assertIn("var helpsection='status.system';", system)
        ks = self.page("/cgi-bin/cgi_status?status=KS")
        self.assertIn('<img src="/attn.gif" valign="bottom"> <b>Keystead not connected</b>', ks)
        self.assertIn('value="Refresh"', ks)
        self.assertIn("var helpsection='keystead.status';", ks)

    def test_keystead_status_is_the_refresh_button_and_the_link_notice(self):
        # The Refresh button, and while the link is not up the notice (with
        # "Deleted on Keystead" when the server deleted the client); nothing else.
        cases = [
            ("ks1.test +?+", False, False),
            ("ks1.test ??", True, False),
            ("ks1.test -f!", True, False),
            ("ks1.test -D+", True, True),
        ]
        for status, notice, deleted in cases:
            with self.subTest(status=status):
                self.host_args = ["Server=ks1.test"]
                self.restart_host({"FL_TEST_STATUS": status})
                ks = self.page("/cgi-bin/cgi_status?status=KS")
                self.assertIn("<form name=\"form_1\" method=\"post\" action=\"cgi_status?status=KS\"", ks)
                self.assertIn('value="Refresh"', ks)
                self.assertIn("activateContent('/cgi-bin/cgi_status?status=KS')", ks)
                self.assertEqual('<img src="/attn.gif" valign="bottom"> <b>Keystead not connected</b>' in ks, notice)
                self.assertEqual("Deleted on Keystead" in ks, deleted)
                self.assertNotIn("<table class=\"list\"", ks)
                self.assertNotIn("<h5>", ks)

    def test_log_setup_is_the_settings_form_of_a_subject_without_rows(self):
        setup = self.page("/cgi-bin/cgi_config?subject=0&title=Log%20Setup&HELP=log.setup")
        self.assertIn("<h5>Log Setup</h5>", setup)
        self.assertIn('name="subject" id="subject" type="hidden" value="0"', setup)
        self.assertIn('name="opensubject_0" id="opensubject_0" type="hidden" value="Log Setup"', setup)
        self.assertIn("<table></table>", setup)
        self.assertNotIn("item_", setup)
        self.assertNotIn("Debug Level", setup)
        self.assertIn("var helpsection='log.setup';", setup)

    def test_reconnect_text_comes_from_the_button(self):
        form = "/cgi-bin/cgi_config?subject=1&title=Keystead%20Settings"
        page = self.page(form, "--data", "subject=1&ksreconnect=Reconnect&noChanges=1&@@=" + self.nonce())
        self.assertIn("<p>Reconnecting. Please wait...</center>", page)
        page = self.page(form, "--data", "subject=1&ksreconnect=%3Cb%3EX&noChanges=1&@@=" + self.nonce())
        self.assertIn("<p>&lt;b&gt;Xing. Please wait...</center>", page)

    def test_save_changes_settings_only_with_the_nonce(self):
        form = "/cgi-bin/cgi_config?subject=1&title=Keystead%20Settings"
        without = self.page(form, "--data", "subject=1&saveitems=1&item_1_8=Lab")
        self.assertNotIn("reloadContent", without)
        self.assertIn('name="item_1_8" type="text" size="55" maxlength="64" value="Fernlock"', self.page(form))
        saved = self.page(form, "--data", "subject=1&saveitems=1&item_1_8=Lab&item_1_7=token-9&@@=" + self.nonce())
        self.assertIn("reloadContent(1000,window.location.href.replace(/&didSave=1/,'')+'&didSave=1');", saved)
        after = self.page(form)
        self.assertIn('value="Lab"', after)
        self.assertIn('value="token-9"', after)
        self.assertIn("<title>Fernlock - Lab</title>", after)
        # The save's breadcrumb, once for the subject however many rows changed.
        log = self.page("/cgi-bin/cgi_log?log=sys")
        self.assertEqual(len(re.findall(r"info\[[0-9a-f]+\]: cmenu > General\n", log)), 1, log)

    def test_settings_page_shows_the_link_state(self):
        cases = [
            ("ks1.test +?+", "Keystead connected: ks1.test"),
            ("ks1.test +?!", '<img src="/attn.gif"> <b>Disabled by Keystead operator!</b>'),
            ("ks1.test ??", "Connecting to Keystead: ks1.test"),
            ("ks1.test -f!", "Keystead <b>not</b> connected."),
        ]
        for status, text in cases:
            with self.subTest(status=status):
                self.restart_host({"FL_TEST_STATUS": status})
                form = self.page("/cgi-bin/cgi_config?subject=1&title=Keystead%20Settings")
                self.assertIn(text, form)
                # The refresh image button, in every state but a plain "connected".
                button = re.search(r'<input name="refresh" id="refresh" type="button"[^>]*>', form)
                self.assertEqual(button is None, text.startswith("Keystead connected"))
                if button:
                    self.assertIn("background: url(/18513/refresh.gif) no-repeat;", button.group(0))
                    self.assertIn('title="Refresh status"', button.group(0))
                    self.assertIn("this.form.refreshform.value=(this.form.saveitems.disabled?'2':'3');",
                                  button.group(0))
        # Each row: its label, a spacing cell, the field; the web proxy's rows after a spacer row.
        self.assertIn('<tr id="tr_1000"><td>Keystead Address:&nbsp;&nbsp;</td><td>&nbsp;</td><td><input name="item_1_6"',
                      form)
        self.assertIn('<tr id="tr_1004"><td colspan="3">&nbsp;</td></tr><tr id="tr_1005"><td>Web-proxy Address:', form)

    def test_log_page_keeps_markup_as_text_and_clear_needs_the_nonce(self):
        evil = "</XMP><script>window.pwned=1</script>"
        self.page("/cgi-bin/cgi_status?x=" + urllib.parse.quote(evil))
        log = self.page("/cgi-bin/cgi_log?log=debug")
        self.assertIn('<body class="xmp"', log)
        self.assertIn("</xmp>&lt;<xmp>/XMP><script>window.pwned=1</script>", log)
        self.assertEqual(log.lower().count("</xmp>"), log.count("</xmp>&lt;<xmp>") + 1)
        self.page("/cgi-bin/cgi_log?action=Clear")
        self.assertIn("pwned", self.page("/cgi-bin/cgi_log?log=debug"))
        self.page("/cgi-bin/cgi_log?action=Clear&@@=" + self.nonce())
        self.assertNotIn("pwned", self.page("/cgi-bin/cgi_log?log=debug"))
        # The debug level changes only with the nonce: a cross-site image cannot.
        self.assertEqual(self.page("/cgi-bin/cgi_log?debug=7").count("xmp_text"), 1)
        self.assertNotIn("Debug level => 7", self.page("/cgi-bin/cgi_log?log=sys"))
        self.page("/cgi-bin/cgi_log?debug=7&@@=" + self.nonce())
        self.assertIn("Debug level => 7", self.page("/cgi-bin/cgi_log?log=sys"))

    def test_customer_logo_has_its_mime_type(self):
        head, body = self.curl("/18513/cust_logo.png")
        self.assertIn("Content-Type: image/png", head)
        self.assertEqual(body, LOGO)
        self.assertIn('<img src="/18513/cust_logo.png?ts=1545185543"', self.page("/menu?logo=t"))

    def test_menus(self):
        self.assertIn("activateSubMenu('menu','Keystead')", self.page("/menu"))
        sub = self.page("/menu?arg_1=Log")
        self.assertIn("onClick=\"return confirm('This will clear the log!\\nContinue anyway?')\"", sub)
        # The Log page's Clear button asks first, in its one onClick.
        info = self.page("/menu?info=Log")
        clear = re.search(r"<button[^>]*>Clear</button>", info).group(0)
        self.assertEqual(clear.count("onClick="), 1, clear)
        self.assertIn("onClick=\"if (confirm('This will clear the log!\\nContinue anyway?')) "
                      "activateContent(noncify('", clear)
        self.assertIn("Unknown menu", self.page("/menu?menu=Nope"))
        self.assertEqual(self.page("/menu?info=Nope"), "unknown")
        self.assertIn("replaceSubMenu('cgi_menu','About')", self.page("/menu?info=Browser"))
        # A query "arg_0" never names the script written into the links.
        self.assertIn("activateSubMenu('menu',", self.page("/menu?arg_0=x')%3Balert(1)%2F%2F"))

    def test_console_in_chromium(self):
        shots = os.environ.get("FL_SHOT_DIR", self.tmp)
        os.makedirs(shots, exist_ok=True)
        node_path = subprocess.run(["npm", "root", "-g"], capture_output=True, text=True).stdout.strip()
        here = os.path.dirname(os.path.abspath(__file__))
        r = subprocess.run(["node", os.path.join(here, "drive_console.js"), self.url(""), shots],
                           capture_output=True, text=True, timeout=90, env=dict(os.environ, NODE_PATH=node_path))
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(result["error"], "", result)
        self.assertEqual(result["pageErrors"], [])
        self.assertEqual(result["consoleErrors"], [])
        self.assertIn("status=System", result["reached"]["console-status"])
        self.assertIn("cgi_config?subject=1", result["reached"]["console-config"])
        self.assertIn("</XMP><script>window.pwned=1</script>", result["logText"])
        self.assertIsNone(result["pwned"])
        self.assertRegex(result["reached"]["clear"], r"action=Clear&HELP=log\.clear&@@=[0-9a-f]{32}$")
        self.assertNotIn("window.pwned", result["clearedText"])
        for name in ("console-front", "console-status", "console-config", "console-log", "console-menu-log"):
            self.assertGreater(os.path.getsize(os.path.join(shots, name + ".png")), 1000)

    # Every page of the console, as its own frame shows it.
    PAGES = {
        "page-banner": "/menu?logo=t",
        "page-topbar": "/menu",
        "page-sub-keystead": "/menu?arg_1=Keystead",
        "page-sub-status": "/menu?arg_1=Status",
        "page-sub-log": "/menu?arg_1=Log",
        "page-info-keystead": "/menu?info=Keystead",
        "page-info-status": "/menu?info=Status",
        "page-info-log": "/menu?info=Log",
        "page-product": "/menu?info=Browser",
        "page-keystead-settings": "/cgi-bin/cgi_config?subject=1&title=Keystead%20Settings",
        "page-status-system": "/cgi-bin/cgi_status?status=System",
        "page-status-keystead": "/cgi-bin/cgi_status?status=KS",
        "page-log-setup": "/cgi-bin/cgi_config?subject=0&title=Log%20Setup&HELP=log.setup",
        "page-log-view": "/cgi-bin/cgi_log?log=sys",
        "page-help": "/18513/help.html",
    }

    def console_pages(self):
        shots = os.environ.get("FL_SHOT_DIR", self.tmp)
        os.makedirs(shots, exist_ok=True)
        node_path = subprocess.run(["npm", "root", "-g"], capture_output=True, text=True).stdout.strip()
        here = os.path.dirname(os.path.abspath(__file__))
        r = subprocess.run(["node", os.path.join(here, "console_contrast.js"), self.url(""), shots]
                           + ["%s=%s" % kv for kv in self.PAGES.items()],
                           capture_output=True, text=True, timeout=120, env=dict(os.environ, NODE_PATH=node_path))
        self.assertEqual(r.returncode, 0, r.stderr)
        result = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(result["error"], "", result)
        self.assertEqual(result["pageErrors"], [])
        return result["pages"]

    def test_every_page_is_readable(self):
        pages = self.console_pages()
        for name in self.PAGES:
            with self.subTest(page=name):
                self.assertEqual(pages[name]["low"], [], "%s: links or buttons below 4.5:1" % name)
        # The pages that carry links and buttons were measured.
        for name in ("page-topbar", "page-sub-log", "page-info-log", "page-status-keystead"):
            self.assertGreater(pages[name]["count"], 0, name)


if __name__ == "__main__":
    unittest.main()
