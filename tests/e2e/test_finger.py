"""Finger addresses through the real binary in tmux, against a loopback
finger server: the query sent, the answer shown as plain text."""

import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from tmuxdriver import SOURCE_DIR, Session, assert_terminal_restored

SERVER = os.path.join(SOURCE_DIR, "tests", "servers", "finger_server.py")


class Finger(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-finger-test-")
        self.log = os.path.join(self.tmp, "log")
        self.server = subprocess.Popen([sys.executable, SERVER, self.log, "60"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([self.server.stdout], [], [], 10)
        if not ready:
            self.tearDown()
            self.fail("the finger server did not start")
        self.port = int(self.server.stdout.readline())

    def tearDown(self):
        self.server.kill()
        self.server.wait(timeout=10)
        self.server.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def queries(self):
        with open(self.log) as f:
            return [bytes.fromhex(line) for line in f.read().split()]


    def test_list_and_user_queries_show_as_plain_pages(self):
        listing = f"finger://127.0.0.1:{self.port}"
        user = f"finger://ann@127.0.0.1:{self.port}"
        with Session([listing]) as s:
            screen = s.wait_for("ann      Ann Example")
            self.assertIn(listing, screen.split("\n")[0])
            # Link-like lines of the answer stay as they are, unnumbered.
            self.assertIn("=> gemini://127.0.0.1/ users", screen)
            self.assertNotIn("[1]", screen)
            s.command(user)
            screen = s.wait_for("Login: ann")
            self.assertIn(user, screen.split("\n")[0])
            self.assertIn("=> gemini://127.0.0.1/ not a link", screen)
            self.assertIn("1Menu", screen)
            self.assertNotIn("[1]", screen)
            s.wait_for("HST: (02)")
            # The path form asks for the user in the path, and is shown in
            # the user@host form.
            s.command(f"finger://127.0.0.1:{self.port}/bob")
            screen = s.wait_for("Login: bob")
            self.assertIn(f"finger://bob@127.0.0.1:{self.port}", screen.split("\n")[0])
            s.wait_for("HST: (03)")
            self.assertEqual(self.queries(), [b"\r\n", b"ann\r\n", b"bob\r\n"])
            # A port nobody listens on: the error, and the page stays.
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                closed = probe.getsockname()[1]
            s.command(f"finger://127.0.0.1:{closed}")
            screen = s.wait_for(f"dial tcp 127.0.0.1:{closed}: connect: connection refused")
            self.assertIn("Login: bob", screen)
            self.assertIn("HST: (03)", screen)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)


if __name__ == "__main__":
    unittest.main()
