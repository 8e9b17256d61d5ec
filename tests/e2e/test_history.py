"""The history file through the real binary: pages visited on a real Gopher
server and a loopback Gemini server are listed by `history`, most recent
first, can be followed from there, last across a restart, and an answer to a
sensitive question never reaches the file."""

import os
import shutil
import sys
import tempfile
import unittest

from tmuxdriver import (SOURCE_DIR, Session, assert_terminal_restored, localhost_cert_dir,
                        message_row, start_gemini_server)

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
import gopher_real  # noqa: E402

FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "gopher")


def page(text):
    return "20 text/gemini\r\n" + text


class History(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.gopher = gopher_real.GopherServer(FIXTURES)
            cls.gopher.__enter__()
        except Exception as e:  # gophernicus or socat missing
            raise unittest.SkipTest(f"no real gopher server: {e}")
        cls.menu = f"gopher://127.0.0.1:{cls.gopher.port}/1/"
        cls.about = f"gopher://127.0.0.1:{cls.gopher.port}/0/about.txt"
        cls.certs = localhost_cert_dir("qm-history-")
        routes = {
            "*": {"response": page("# Gemini home\n")},
            "secret": {"response": "11 Your password\r\n"},
            "find": {"response": "10 Search for\r\n"},
        }
        cls.gemini, port = start_gemini_server(cls.certs, {
            "cert": os.path.join(cls.certs, "cert.pem"), "key": os.path.join(cls.certs, "key.pem"),
            "routes": routes, "lifetime": 300})
        cls.capsule = f"gemini://127.0.0.1:{port}/"

    @classmethod
    def tearDownClass(cls):
        cls.gemini.kill()
        cls.gemini.wait(timeout=10)
        cls.gopher.__exit__(None, None, None)
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        # One state directory for the runs of a test, as for one user.
        self.state = tempfile.mkdtemp(prefix="qm-state-")
        self.file = os.path.join(self.state, "quillmarsh", "history")

    def tearDown(self):
        shutil.rmtree(self.state, ignore_errors=True)

    def session(self, address):
        # Each run starts on its address alone, not beside the tabs before.
        return Session([address], env={"XDG_STATE_HOME": self.state}, settings={"session": "off"})

    def recorded(self):
        with open(self.file) as f:
            return f.read().splitlines()

    def test_visits_follow_and_outlast_a_restart(self):
        with self.session(self.menu) as s:
            s.wait_for("About this server")
            s.command("1")
            s.wait_for("HST: (02)")
            s.command(self.capsule)
            s.wait_for("Gemini home")
            s.command("history")
            screen = s.wait_for("[3]   " + self.menu)
            self.assertIn("about:history", screen.split("\n")[0])
            self.assertIn("[1]   " + self.capsule, screen)
            self.assertIn("[2]   " + self.about, screen)
            # A link of the history page, by its number.
            s.command("2")
            s.wait_for(lambda sc: "HST: (05)" in sc and self.about in sc.split("\n")[0],
                       what="about.txt from the history")
            # One level up from a text item is its menu.
            s.command("up")
            s.wait_for(lambda sc: "HST: (06)" in sc and "About this server" in sc, what="menu")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)
        self.assertEqual(self.recorded(),
                         [self.menu, self.about, self.capsule, self.about, self.menu])

        # Another run reads what the first one wrote; its start page is the
        # history itself.
        with self.session("about:history") as s:
            screen = s.wait_for("[5]   " + self.menu)
            self.assertIn("[1]   " + self.menu, screen)
            self.assertIn("[3]   " + self.capsule, screen)
            s.command("3")
            s.wait_for("Gemini home")
            s.command("hi clear")
            screen = s.wait_for("History cleared")
            self.assertEqual(message_row(screen).strip(), "History cleared")
            s.command("history")
            s.wait_for("The history is empty")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
        self.assertEqual(self.recorded(), [])

    def test_a_sensitive_answer_is_never_written(self):
        with self.session(self.capsule + "secret") as s:
            s.wait_for("Your password")
            s.type("hunter2")
            s.send("Enter")
            s.wait_for(lambda sc: "Gemini home" in sc and "hunter2" in sc.split("\n")[0],
                       what="the answered page")
            # An ordinary question's answer is a visit like any other.
            s.command(self.capsule + "find")
            s.wait_for("Search for")
            s.type("words")
            s.send("Enter")
            s.wait_for(lambda sc: "find?words" in sc.split("\n")[0], what="the search")
            s.command("history")
            screen = s.wait_for("[1]   " + self.capsule + "find?words")
            self.assertNotIn("hunter2", screen)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
        self.assertEqual(self.recorded(), [self.capsule + "find?words"])


if __name__ == "__main__":
    unittest.main()
