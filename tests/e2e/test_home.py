"""HOME through the real binary: with HOME set to a directory of its own and
the XDG variables empty, "~" in an address, the save directory, the
configuration directory and the history file all come from HOME, and
nothing is written in the account's home from the user database. A stored
"savelocation" that is that account home is taken as unset; any other
stored value stays."""

import os
import pwd
import shutil
import tempfile
import unittest
import uuid

from tmuxdriver import (Session, assert_terminal_restored, localhost_cert_dir, message_row,
                        start_gemini_server, write_config)


class Home(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = localhost_cert_dir("qm-home-")
        cls.name = f"qm-home-{uuid.uuid4().hex}.txt"
        routes = {"*": {"response": "20 text/plain\r\nthe saved body\n"}}
        cls.gemini, port = start_gemini_server(cls.certs, {
            "cert": os.path.join(cls.certs, "cert.pem"), "key": os.path.join(cls.certs, "key.pem"),
            "routes": routes, "lifetime": 300})
        cls.document = f"gemini://127.0.0.1:{port}/{cls.name}"
        cls.account_home = pwd.getpwuid(os.getuid()).pw_dir

    @classmethod
    def tearDownClass(cls):
        cls.gemini.kill()
        cls.gemini.wait(timeout=10)
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-home-dir-")
        if os.path.realpath(self.home) == os.path.realpath(self.account_home):
            self.skipTest("the temporary directory is the account's home")
        self.config = os.path.join(self.home, ".config")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def session(self, address):
        # Empty XDG variables count as unset: the defaults under HOME apply.
        return Session([address], config_dir=self.config,
                       env={"HOME": self.home, "XDG_CONFIG_HOME": "", "XDG_STATE_HOME": ""})

    def check(self, s, setting):
        s.command("check " + setting)
        return message_row(s.wait_for(f"{setting} is set to: "))

    def test_every_default_comes_from_home(self):
        with open(os.path.join(self.home, "notes.txt"), "w") as f:
            f.write("notes in the other home\n")
        with self.session("~/notes.txt") as s:
            screen = s.wait_for("notes in the other home")
            self.assertIn("local://" + self.home + "/notes.txt", screen.split("\n")[0])
            self.assertIn(f'"{self.home}"', self.check(s, "savelocation"))
            self.assertIn(f'"{self.config}"', self.check(s, "configlocation"))
            s.command("w " + self.document)
            saved = os.path.join(self.home, self.name)
            s.wait_for("File saved to: " + saved)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)
        with open(saved) as f:
            self.assertEqual(f.read(), "the saved body\n")
        self.assertFalse(os.path.exists(os.path.join(self.account_home, self.name)))
        with open(os.path.join(self.config, ".quillmarsh.ini")) as f:
            self.assertIn(f"savelocation={self.home}\n", f.read())
        with open(os.path.join(self.home, ".local", "state", "quillmarsh", "history")) as f:
            self.assertEqual(f.read().splitlines(), ["local://" + self.home + "/notes.txt"])
        with open(os.path.join(self.home, ".local", "state", "quillmarsh", "session")) as f:
            self.assertIn("local://" + self.home + "/notes.txt\n", f.read())

    def test_a_stored_account_home_is_no_choice(self):
        elsewhere = os.path.join(self.home, "downloads")
        for stored, want in ((self.account_home, self.home), (elsewhere, elsewhere)):
            with self.subTest(stored=stored):
                write_config(self.config, {"savelocation": stored})
                with self.session("about:history") as s:
                    s.wait_for("History of visited addresses")
                    self.assertIn(f'"{want}"', self.check(s, "savelocation"))
                    # Any save writes the whole file, with the value in force.
                    s.command("set theme inverse")
                    s.wait_for("theme is now set to")
                    s.send("q")
                    self.assertEqual(s.wait_exit(), 0)
                with open(os.path.join(self.config, ".quillmarsh.ini")) as f:
                    self.assertIn(f"savelocation={want}\n", f.read())


if __name__ == "__main__":
    unittest.main()
