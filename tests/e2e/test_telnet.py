"""Telnet addresses through the real binary in tmux: the terminal is lent to
the telnet program for a session with a loopback server and taken back."""

import os
import shutil
import socket
import tempfile
import threading
import unittest

from tmuxdriver import Session, assert_terminal_restored

GREETING = b"hello from the loopback\r\n"


class OneShotServer:
    """Accepts one connection on a free loopback port, sends a line and
    closes; gives up waiting after `lifetime` seconds."""

    def __init__(self, lifetime=30):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(lifetime)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.connections += 1
        with conn:
            conn.sendall(GREETING)

    def stop(self):
        self.listener.close()
        self.thread.join(timeout=10)


class Telnet(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-telnet-test-")
        self.start = os.path.join(self.tmp, "start.txt")
        with open(self.start, "w") as f:
            f.write("the start page\n")
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


    def test_session_with_a_loopback_server(self):
        if not shutil.which("telnet"):
            self.skipTest("no telnet program")
        self.server = OneShotServer()
        with Session([self.start]) as s:
            s.wait_for("the start page")
            s.command(f"telnet://127.0.0.1:{self.server.port}")
            screen = s.wait_for("Telnet session terminated", timeout=15)
            self.assertIn("the start page", screen)
            self.assertIn("HST: (01)", screen)
            self.assertEqual(self.server.connections, 1)
            # The program had the terminal: what it printed reached the pane.
            self.assertIn(b"hello from the loopback", s.output())
            # The browser is back in charge of the keys.
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)

    def test_arguments_refused_host_and_missing_program(self):
        record = os.path.join(self.tmp, "args")
        stand_in = os.path.join(self.tmp, "fake-telnet")
        with open(stand_in, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> {record}\n")
        os.chmod(stand_in, 0o755)
        with Session([self.start], settings={"telnetcommand": stand_in}) as s:
            s.wait_for("the start page")
            s.command("telnet://127.0.0.1")
            s.wait_for("Telnet session terminated")
            with open(record) as f:
                self.assertEqual(f.read(), "127.0.0.1\n23\n")
            # A host the program would read as an option is no address, and
            # never reaches it.
            s.command("telnet://-x")
            screen = s.wait_for("Invalid url, unable to parse")
            self.assertIn("the start page", screen)
            with open(record) as f:
                self.assertEqual(f.read(), "127.0.0.1\n23\n")
            s.command("set telnetcommand qm-no-such-telnet")
            s.wait_for('telnetcommand is now set to "qm-no-such-telnet"')
            s.command("telnet://127.0.0.1:2323")
            # The message comes a moment before the page is drawn again.
            s.wait_for(lambda sc: "Telnet error response: " in sc and "the start page" in sc,
                       what="the message and the page again")
            s.send("q")
            s.wait_exit()


if __name__ == "__main__":
    unittest.main()
