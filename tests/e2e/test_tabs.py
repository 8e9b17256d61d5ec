"""Tabs through the real binary against a loopback Gemini server: a link
opened in a new tab while a slow server answers, switching and closing during
a load, and a session that comes back after a restart with one request."""

import os
import shutil
import tempfile
import time
import unittest

from tmuxdriver import (Session, gemini_server_log, localhost_cert_dir, message_row,
                        start_gemini_server)


def page(text):
    return "20 text/gemini\r\n" + text


LONG = "# Long page\n" + "".join(f"line {i}\n" for i in range(1, 200))


class Tabs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = localhost_cert_dir("qm-tabs-")
        cls.log = os.path.join(cls.dir, "log")
        routes = {
            "*": {"response": page("# Home\n=> slow The slow page\n=> fast The fast page\n")},
            "slow": {"response": page("# Slow page\n"), "delay": 3},
            "slower": {"response": page("# Slower page\n"), "delay": 3},
            "fast": {"response": page("# Fast page\n")},
            "long": {"response": page(LONG)},
            "a": {"response": page("# Page A\n")},
            "b": {"response": page("# Page B\n")},
            "c": {"response": page("# Page C\n")},
        }
        cls.server, port = start_gemini_server(cls.dir, {
            "cert": os.path.join(cls.dir, "cert.pem"), "key": os.path.join(cls.dir, "key.pem"),
            "routes": routes, "lifetime": 300, "log": cls.log})
        cls.base = f"gemini://127.0.0.1:{port}/"

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait(timeout=10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="qm-state-")
        self.file = os.path.join(self.state, "quillmarsh", "session")

    def tearDown(self):
        shutil.rmtree(self.state, ignore_errors=True)

    def session(self, *args, settings=None):
        return Session(list(args), env={"XDG_STATE_HOME": self.state}, settings=settings)

    def requests(self):
        return [bytes.fromhex(f["request"]).decode().strip() for f in gemini_server_log(self.log)
                if f.get("request", "-") not in ("-", "")]

    def title(self, screen):
        return screen.split("\n")[0]

    def test_a_link_opens_in_a_tab_beside_while_a_slow_server_answers(self):
        with self.session(self.base) as s:
            s.wait_for("The slow page")
            s.send("t")
            s.wait_for(lambda sc: message_row(sc).startswith(": open"), what="open typed")
            s.type("1")
            s.send("Enter")
            screen = s.wait_for("Opening in tab 2")
            self.assertIn("[1/2] " + self.base, self.title(screen))
            self.assertIn("# Home", screen)
            # The tab on screen goes on as before while tab 2 waits.
            s.send("j")
            s.wait_for("Tab 2 is ready", timeout=10)
            self.assertNotIn("Slow page", s.screen())
            s.send("]")
            screen = s.wait_for("Slow page")
            self.assertIn("[2/2] " + self.base + "slow", self.title(screen))
            # Alt and a digit: ESC and the digit together.
            s.send("M-1")
            s.wait_for(lambda sc: "[1/2]" in self.title(sc), what="tab 1 by Alt-1")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_switching_and_closing_during_a_load(self):
        with self.session(self.base) as s:
            s.wait_for("The slow page")
            s.command("tab new " + self.base + "fast")
            s.wait_for("Fast page")
            # Switch away while the tab on screen loads: the other tab shows
            # at once and the load ends in its own tab.
            s.command(self.base + "slow")
            s.wait_for("Loading")
            s.send("[")
            screen = s.wait_for(lambda sc: "The slow page" in sc and "[1/2]" in self.title(sc),
                                what="tab 1 at once")
            s.wait_for("Tab 2 is ready", timeout=10)
            s.send("]")
            s.wait_for("Slow page")
            # Close a tab whose load runs: nothing of it shows anywhere.
            s.command(self.base + "slower")
            s.wait_for("Loading")
            s.send("x")
            screen = s.wait_for(lambda sc: "The slow page" in sc and "[1/2]" not in self.title(sc),
                                what="one tab left")
            time.sleep(4)
            screen = s.screen()
            self.assertNotIn("Slower", screen)
            self.assertNotIn("Tab 2", screen)
            # X brings it back with its history, on the slow page.
            s.send("X")
            screen = s.wait_for(lambda sc: "[2/2]" in self.title(sc), what="reopened")
            self.assertIn("Slow page", screen)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_a_restart_restores_three_tabs_with_one_request(self):
        with self.session(self.base + "long") as s:
            s.wait_for("line 1")
            for _ in range(5):
                s.send("j")
            s.wait_for(lambda sc: sc.split("\n")[1].startswith("line 5"), what="scrolled")
            s.command("tab new " + self.base + "a")
            s.wait_for("Page A")
            s.command(self.base + "b")
            s.wait_for("Page B")
            s.command("tab new " + self.base + "c")
            s.wait_for("Page C")
            s.send("[")
            s.wait_for(lambda sc: "[2/3]" in self.title(sc) and "Page B" in sc, what="tab 2")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
        self.assertEqual(os.stat(self.file).st_mode & 0o777, 0o600)
        before = len(self.requests())
        with self.session() as s:
            screen = s.wait_for(lambda sc: "[2/3]" in self.title(sc) and "Page B" in sc,
                                what="tab 2 restored")
            time.sleep(0.5)
            self.assertEqual(self.requests()[before:], [self.base + "b"])
            # The page behind it comes back when it is gone back to.
            s.send("b")
            s.wait_for("Page A")
            s.send("[")
            screen = s.wait_for(lambda sc: "[1/3]" in self.title(sc) and "line" in sc,
                                what="tab 1 restored")
            self.assertTrue(screen.split("\n")[1].startswith("line 5"), screen)
            self.assertEqual(self.requests()[before:],
                             [self.base + "b", self.base + "a", self.base + "long"])
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
        # Started with an address: the tabs come back and it opens last.
        with self.session(self.base + "fast") as s:
            screen = s.wait_for(lambda sc: "[4/4]" in self.title(sc) and "Fast page" in sc,
                                what="a fourth tab")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_the_restored_tabs_show_while_the_page_on_screen_loads(self):
        with self.session(self.base) as s:
            s.wait_for("The slow page")
            s.command("tab new " + self.base + "slower")
            s.wait_for("Slower page", timeout=10)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
        with self.session() as s:
            # The server takes three seconds: the tab and its address are
            # on screen long before its page.
            screen = s.wait_for(lambda sc: "[2/2] " + self.base + "slower" in self.title(sc),
                                what="the restored tab's address")
            self.assertNotIn("Slower page", screen)
            s.wait_for("Slower page", timeout=10)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_a_second_instance_keeps_no_session(self):
        with self.session(self.base + "a") as first:
            first.wait_for("Page A")
            first.command("tab new " + self.base + "b")
            first.wait_for("Page B")
            with self.session(self.base + "c") as second:
                screen = second.wait_for("Another instance keeps the session")
                self.assertIn("Page C", screen)
                self.assertNotIn("[", self.title(screen).split("▟")[1].strip()[:1])
                second.send("q")
                self.assertEqual(second.wait_exit(), 0)
            first.send("q")
            self.assertEqual(first.wait_exit(), 0)
        with open(self.file) as f:
            text = f.read()
        self.assertIn(self.base + "b", text)
        self.assertNotIn(self.base + "c", text)

    def test_session_off_and_an_unreadable_file(self):
        with self.session(self.base + "a", settings={"session": "off"}) as s:
            s.wait_for("Page A")
            s.command("tab new " + self.base + "b")
            s.wait_for("Page B")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
        self.assertFalse(os.path.exists(self.file))
        os.makedirs(os.path.dirname(self.file), exist_ok=True)
        with open(self.file, "w") as f:
            f.write("not a session\n")
        with self.session(self.base + "a") as s:
            screen = s.wait_for("Session not restored: ")
            self.assertIn("Page A", screen)
            s.command("tab new " + self.base + "b")
            s.wait_for("Page B")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
        with open(self.file) as f:
            self.assertEqual(f.read(), "not a session\n")


if __name__ == "__main__":
    unittest.main()
