"""Web addresses through the real binary in tmux: pages rendered by lynx, w3m
and elinks from a loopback HTTP server, non-text documents saved, the "none"
mode refusing, and the "gui" mode handing the address to a stand-in opener."""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

from tmuxdriver import SOURCE_DIR, Session, assert_terminal_restored, wait_for_file

SERVER = os.path.join(SOURCE_DIR, "tests", "servers", "http_server.py")
PDF = b"%PDF-1.4\n\x00\x01\x02\xff\xfe binary \r\n\x00end\n"


class WebCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-web-test-")
        self.start = os.path.join(self.tmp, "start.txt")
        with open(self.start, "w") as f:
            f.write("the start page\n")
        # The server stops when its standard input closes, or by itself
        # after a few minutes.
        self.server = subprocess.Popen([sys.executable, SERVER], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.server.stdout], [], [], 10)
        if not ready:
            self.tearDown()
            self.fail("the HTTP server did not start")
        self.base = f"http://127.0.0.1:{int(self.server.stdout.readline())}/"

    def tearDown(self):
        self.server.kill()
        self.server.wait(timeout=10)
        for pipe in (self.server.stdin, self.server.stdout):
            pipe.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def session(self, mode, env=None, **kw):
        # The text browsers keep files in the home directory: give them one
        # of their own, and keep any proxy of the environment off loopback.
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, exist_ok=True)
        full_env = {"HOME": home, "no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"}
        full_env.update(env or {})
        return Session(settings={"webmode": mode}, env=full_env, **kw)



class TextBrowsers(WebCase):
    def test_page_with_numbered_links_in_each_mode(self):
        for mode in ("lynx", "w3m", "elinks"):
            with self.subTest(mode=mode), self.session(mode, args=[self.base + "page.html"]) as s:
                screen = s.wait_for("References in the text come first")
                self.assertIn("Hello", screen)
                self.assertIn("[1]the first", screen)
                self.assertIn("[2]the second", screen)
                # The reference list became the page's links.
                self.assertNotIn("References\n", screen)
                self.assertNotIn("/first.html", "\n".join(screen.split("\n")[1:]))
                s.command("2")
                screen = s.wait_for("HST: (02)")
                self.assertIn(self.base + "sub/second.html?x=1", screen.split("\n")[0])
                self.assertIn("second", "\n".join(screen.split("\n")[1:-2]))
                s.send("b")
                s.wait_for("HST: (01)")
                s.command("1")
                screen = s.wait_for(lambda sc: "HST: (02)" in sc and "/first.html" in sc,
                                    what="link 1")
                self.assertIn(self.base + "first.html", screen.split("\n")[0])
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)
                assert_terminal_restored(self, s)

    def test_redirects_never_show_local_files(self):
        # The HEAD request of /sneaky answers with an HTML page; the GET
        # redirects out of the web. The title bar keeps the address asked
        # for only for a page actually shown.
        secret = os.path.join(self.tmp, "secret.txt")
        with open(secret, "w") as f:
            f.write("local secret words\n")
        targets = ("file:///etc/passwd", "file://" + secret, "file://" + self.tmp + "/",
                   "file:///$LIB/dirlist.cgi?dir=" + self.tmp)
        for mode in ("lynx", "w3m", "elinks"):
            with self.subTest(mode=mode), self.session(mode, args=[self.start]) as s:
                s.wait_for("the start page")
                for target in targets:
                    s.command(self.base + "sneaky?to=" + target)
                    screen = s.wait_for(mode + " error: ")
                    for local in ("root:", "local secret words", "secret.txt"):
                        self.assertNotIn(local, "\n".join(screen.split("\n")[1:-1]))
                    self.assertIn("the start page", screen)
                    self.assertIn("HST: (01)", screen)
                # A redirect within the web shows the page, its relative
                # links numbered and absolute against where it came from.
                s.command(self.base + "moved")
                screen = s.wait_for("Moved here.")
                self.assertIn(self.base + "moved", screen.split("\n")[0])
                self.assertIn("[1]relative", screen)
                s.command("1")
                screen = s.wait_for("HST: (03)")
                self.assertIn(self.base + "sub/second.html?x=1", screen.split("\n")[0])
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)

    def test_non_text_documents_are_saved(self):
        with self.session("lynx", args=[self.start]) as s:
            s.wait_for("the start page")
            # A redirect is followed to the document, named after the
            # address that was asked for.
            for resource, name in (("doc.pdf", "doc.pdf"), ("redirect", "redirect"),
                                   ("doc.pdf", "doc.pdf.1")):
                with self.subTest(name=name):
                    path = os.path.join(s.save_dir, name)
                    s.command(self.base + resource)
                    screen = s.wait_for("File saved to: " + path)
                    self.assertIn("the start page", screen)
                    self.assertIn("HST: (01)", screen)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), PDF)
            s.send("q")
            s.wait_exit()


class OtherModes(WebCase):
    def test_none_refuses(self):
        with self.session("none", args=[self.start]) as s:
            s.wait_for("the start page")
            s.command(self.base + "page.html")
            screen = s.wait_for("Current 'webmode' setting does not allow http/https")
            self.assertIn("the start page", screen)
            self.assertIn("HST: (01)", screen)
            s.send("q")
            s.wait_exit()

    def test_gui_hands_the_address_to_the_opener(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        record = os.path.join(self.tmp, "opened")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {record}.tmp\nmv {record}.tmp {record}\n")
        os.chmod(opener, 0o755)
        path = bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        address = self.base + "page.html"
        with self.session("gui", args=[self.start], env={"PATH": path, "DISPLAY": ":99"}) as s:
            s.wait_for("the start page")
            s.command(address)
            screen = s.wait_for("Opened in system default web browser")
            self.assertIn("the start page", screen)
            self.assertTrue(wait_for_file(record))
            with open(record) as f:
                self.assertEqual(f.read(), address + "\n")
            s.send("q")
            s.wait_exit()
        # Without a display the opener is not started.
        os.remove(record)
        if shutil.which("Xorg", path=path):
            return
        with self.session("gui", args=[self.start],
                          env={"PATH": path, "DISPLAY": "", "WAYLAND_DISPLAY": ""}) as s:
            s.wait_for("the start page")
            s.command(address)
            s.wait_for("No gui is available, check 'webmode' setting")
            s.send("q")
            s.wait_exit()
        self.assertFalse(os.path.exists(record))


if __name__ == "__main__":
    unittest.main()
