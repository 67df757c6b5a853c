#!/usr/bin/env python3
"""PAC files answered by the link and by npm pac-resolver on one shared table
(pac_table.json). Each file is served over HTTP and fetched by the link's own
fetcher (pac_fetch_tool). The link does not run a PAC file: it reads the PROXY
entries of its quoted texts, the same for every URL. So for every URL of the
table the proxies pac-resolver returns must be found by the link in the same
order; for a file whose answer is fixed the two lists are equal; an answer
built at run time ("computed") is beyond the link and it finds nothing."""
import http.server
import json
import os
import shutil
import subprocess
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("FL_PAC_FETCH_TOOL", "pac_fetch_tool")


def npm_root():
    npm = shutil.which("npm")
    if not npm:
        return None
    root = subprocess.run([npm, "root", "-g"], capture_output=True, text=True).stdout.strip()
    return root if os.path.isdir(os.path.join(root, "pac-resolver")) else None


def proxies_of(answer):
    """The PROXY entries of a FindProxyForURL answer, in order."""
    out = []
    for part in answer.split(";"):
        words = part.split()
        if len(words) == 2 and words[0] == "PROXY":
            out.append(words[1])
    return out


def is_subsequence(small, big):
    it = iter(big)
    return all(any(x == y for y in it) for x in small)


class Pac(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table_path = os.path.join(HERE, "pac_table.json")
        with open(cls.table_path) as f:
            cls.table = json.load(f)
        files = {f["name"]: f["text"].encode() for f in cls.table["files"]}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path.rsplit("/", 1)[-1])
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def link_answers(self):
        port = self.server.server_address[1]
        names = [f["name"] for f in self.table["files"]]
        urls = ["http://127.0.0.1:%d/pac/%s" % (port, n) for n in names]
        out = subprocess.run([TOOL] + urls, capture_output=True, text=True, timeout=60).stdout
        answers, current = [], []
        for line in out.splitlines():
            if line.startswith("proxy "):
                current.append(line[6:])
            elif line in ("end", "refused"):
                answers.append(current)
                current = []
        self.assertEqual(len(answers), len(names), out)
        return dict(zip(names, answers))

    def test_link_agrees_with_pac_resolver(self):
        root = npm_root()
        if not root:
            self.skipTest("needs npm pac-resolver (scripts/deps.sh)")
        run = subprocess.run(["node", os.path.join(HERE, "pac_resolve.mjs"), self.table_path], capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, NODE_PATH=root))
        self.assertEqual(run.returncode, 0, run.stderr)
        resolver = json.loads(run.stdout)
        link = self.link_answers()
        for f in self.table["files"]:
            found = link[f["name"]]
            for url in self.table["urls"]:
                want = proxies_of(resolver[f["name"]][url])
                with self.subTest(file=f["name"], url=url):
                    if f["kind"] == "computed":
                        self.assertTrue(want)
                        self.assertEqual(found, [])
                    elif f["kind"] == "fixed":
                        self.assertEqual(found, want)
                    else:
                        self.assertTrue(is_subsequence(want, found), (want, found))


if __name__ == "__main__":
    unittest.main()
