"""Addresses as real capsules write them, through the real binary in tmux
against the loopback Gemini server: relative references resolved as RFC 3986
says, redirects resolved and kept away from local files, answers to prompts
percent-encoded and arriving whole, and text in other character sets."""

import os
import shutil
import tempfile
import unittest
import urllib.parse

from tmuxdriver import (Session, gemini_server_log, localhost_cert_dir, message_row,
                        start_gemini_server)

CERT_DIR = None

# References of RFC 3986 section 5.4 on a page whose address is the
# standard's base with this server's authority (the empty one cannot be
# written in a link line).
REFERENCES = ["g", "./g", "g/", "/g", "//g", "?y", "g?y", "#s", "g#s", ";x", ".", "..",
              "../g", "../..", "../../g", "../../../g", "/./g", "/../g", "g.", "./../g",
              "g/./h", "g/../h", "g;x=1/../y", "g?y/../x", "g#s/../x", "mailto:x@y"]
LAST = f"ref {len(REFERENCES)}"


def setUpModule():
    global CERT_DIR
    CERT_DIR = localhost_cert_dir("qm-addresses-certs-")


def tearDownModule():
    shutil.rmtree(CERT_DIR, ignore_errors=True)


class Addresses(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-addresses-")
        self.log = os.path.join(self.tmp, "log")
        page = "".join(f"=> {r} ref {i + 1}\n" for i, r in enumerate(REFERENCES))
        utf16 = ("# Th\u00e9 \u65e5\u672c\n").encode("utf-16")
        routes = {
            "b/c/d;p?q": {"response": "20 text/gemini\r\n" + page},
            "go": {"response": "31 /landing\r\n"},
            "landing": {"response": "20 text/plain\r\nlanded here\n"},
            "mine": {"response": "31 local:///tmp\r\n"},
            "ask": {"response": "10 Say it\r\n"},
            "latin": {"response": "20 text/plain; charset=ISO-8859-1\r\ncaf\u00e9 cr\u00e8me\n"},
            "utf16": {"response": "20 text/gemini; charset=\"UTF-16\"\r\n" + utf16.decode("latin-1")},
            "odd": {"response": "20 text/plain; charset=x-unheard-of\r\nplain bytes\n"},
            "*": {"response": "20 text/plain\r\nsomewhere else\n"},
        }
        for i in range(1, 8):
            routes[f"r{i}"] = {"response": f"31 r{i + 1}\r\n"}
        config = {"log": self.log, "lifetime": 120, "cert": os.path.join(CERT_DIR, "cert.pem"),
                  "key": os.path.join(CERT_DIR, "key.pem"), "routes": routes}
        try:
            self.server, port = start_gemini_server(self.tmp, config)
        except AssertionError:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise
        self.authority = f"127.0.0.1:{port}"
        self.base = f"gemini://{self.authority}/"

    def tearDown(self):
        self.server.kill()
        self.server.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def requests(self):
        return [bytes.fromhex(f["request"]).decode("utf-8", "replace")
                for f in gemini_server_log(self.log) if f["request"] not in ("-", "")]

    def quit(self, s):
        s.send("q")
        self.assertEqual(s.wait_exit(), 0)

    def test_the_references_of_the_standard(self):
        base = f"gemini://{self.authority}/b/c/d;p?q"
        with Session([base]) as s:
            s.wait_for(LAST)
            for i, ref in enumerate(REFERENCES):
                with self.subTest(ref=ref):
                    want = ref if ref.startswith("mailto:") else \
                        urllib.parse.urljoin(base.replace("gemini://", "http://"), ref)
                    want = want.replace("http://", "gemini://")
                    s.command(f"check {i + 1}")
                    s.wait_for(lambda sc: message_row(sc).rstrip() == f"[{i + 1}] {want}",
                               what=f"check {i + 1} = {want}")
            # Dots never reach the server, nor does a fragment.
            s.command(str(REFERENCES.index("../g") + 1))
            s.wait_for("somewhere else")
            self.assertIn(f"gemini://{self.authority}/b/g", s.lines()[0])
            s.send("b")
            s.wait_for(LAST)
            s.command(str(REFERENCES.index("g#s") + 1))
            s.wait_for(lambda sc: f"/b/c/g#s" in sc.split("\n")[0], what="the fragment's page")
            self.assertIn(f"gemini://{self.authority}/b/c/g\r\n", self.requests())
            s.send("b")
            s.wait_for(LAST)
            s.command(str(len(REFERENCES)))
            s.wait_for('"mailto" is not a supported protocol')
            self.quit(s)

    def test_redirects_resolve_and_stay_remote(self):
        with Session([self.base + "go"]) as s:
            s.wait_for(f"Follow redirect (y/n): {self.base}landing?")
            s.send("y")
            s.wait_for("landed here")
            s.command(self.base + "mine")
            s.wait_for("Follow redirect (y/n): local:///tmp?")
            s.send("y")
            s.wait_for("Remote pages cannot open local files: local:///tmp")
            self.assertNotIn("Current directory", s.screen())
            s.command(self.base + "r1")
            for i in range(2, 7):
                s.wait_for(f"Follow redirect (y/n): {self.base}r{i}?")
                s.send("y")
            s.wait_for("Stopped after 5 redirects")
            self.quit(s)

    def test_answers_arrive_whole(self):
        answer = "hello world & 100% #1 \u00e9/x ?q=\u041f\u0440\u0438\u0432\u0435\u0442 \U0001d11e"
        with Session([self.base + "ask"]) as s:
            s.wait_for("Say it")
            s.type(answer)
            s.send("Enter")
            s.wait_for("somewhere else")
            sent = [r for r in self.requests() if "/ask?" in r]
            self.assertEqual(len(sent), 1, self.requests())
            query = sent[0].rstrip("\r\n").split("?", 1)[1]
            self.assertNotIn(" ", query)
            self.assertNotIn("#", query)
            self.assertEqual(urllib.parse.unquote(query), answer)
            self.quit(s)

    def test_text_in_other_character_sets(self):
        with Session([self.base + "latin"]) as s:
            s.wait_for("caf\u00e9 cr\u00e8me")
            s.command(self.base + "utf16")
            s.wait_for("# Th\u00e9 \u65e5\u672c")
            s.command(self.base + "odd")
            # The page is drawn first and its note a moment later.
            note = 'Unknown character set "x-unheard-of": shown as sent'
            s.wait_for(lambda sc: "plain bytes" in sc and note in message_row(sc), what=note)
            self.quit(s)


if __name__ == "__main__":
    unittest.main()
