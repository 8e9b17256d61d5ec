"""Loads that can be abandoned and always end, through the real binary in
tmux: "z" and Ctrl-G during a silent handshake, a silent response, a slow
menu and large saves (Gopher and Gemini), and a text part of which is on
screen, which keeps what arrived; the 15-second limit with and
without a partial page; the progress figure of a long transfer."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from tmuxdriver import (SOURCE_DIR, Session, localhost_cert_dir, message_row,
                        start_gemini_server)

SERVERS = os.path.join(SOURCE_DIR, "tests", "servers")
CERT_DIR = None


def setUpModule():
    global CERT_DIR
    CERT_DIR = localhost_cert_dir("qm-cancel-certs-")


def tearDownModule():
    shutil.rmtree(CERT_DIR, ignore_errors=True)


class SilentListener:
    """Accepts connections on loopback and never sends a byte; closes them
    after at most a minute."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.conns = []
        self.stop = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.1)
        deadline = time.monotonic() + 60
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:  # closed by the test
                return
            self.accepted += 1
            self.conns.append(conn)

    def close(self):
        self.stop.set()
        for c in self.conns:
            c.close()
        self.sock.close()


class Cancel(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-cancel-")
        routes = {
            "": {"response": "20 text/gemini\r\n# Start\n"},
            "silent": {"response": "20 text/plain\r\nlate\n", "delay": 140},
            "partial": {"response": "20 text/plain\r\nwhat arrived\n", "pad": "x",
                        "endless": True, "interval": 140},
            "flood": {"response": "20 text/plain\r\n", "pad": "A" * 65536, "endless": True,
                      "interval": 0.05},
            "files/flood.pdf": {"response": "20 application/pdf\r\n", "pad": "A" * 65536,
                                "endless": True, "interval": 0.05},
        }
        config = {"log": os.path.join(self.tmp, "log"), "lifetime": 150,
                  "cert": os.path.join(CERT_DIR, "cert.pem"),
                  "key": os.path.join(CERT_DIR, "key.pem"), "routes": routes}
        self.server, port = start_gemini_server(self.tmp, config)
        self.base = f"gemini://127.0.0.1:{port}/"
        self.gopher = subprocess.Popen([sys.executable, os.path.join(SERVERS, "hostile_gopher.py"),
                                        "150"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.gopher_port = int(self.gopher.stdout.readline())

    def tearDown(self):
        for p in (self.server, self.gopher):
            p.kill()
            p.wait(timeout=10)
        self.gopher.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def cancel(self, s, key="z"):
        s.send(key)
        s.wait_for(lambda sc: message_row(sc).strip() == "Loading cancelled", what="cancelled")
        # The next key acts at once.
        s.send(":")
        s.wait_for(lambda sc: message_row(sc).startswith(":"), what="the command line")
        s.send("C-u")
        s.send("Enter")

    def quit(self, s):
        s.send("q")
        self.assertEqual(s.wait_exit(), 0)

    def test_abandoned_loads(self):
        silent = SilentListener()
        try:
            with Session([self.base]) as s:
                s.wait_for("# Start")
                cases = [
                    ("a silent handshake", f"gemini://127.0.0.1:{silent.port}/", "z"),
                    ("a silent response", self.base + "silent", "C-g"),
                    ("a slow menu", f"gopher://127.0.0.1:{self.gopher_port}/1/drip", "z"),
                ]
                for name, address, key in cases:
                    with self.subTest(name):
                        s.command(address)
                        s.wait_for(lambda sc: "Loading" in message_row(sc), what=name)
                        time.sleep(0.5)
                        self.cancel(s, key)
                        screen = s.screen()
                        self.assertIn("# Start", screen)
                        self.assertIn("HST: (01)", screen)
                # Nothing was pinned for the server that never finished its
                # handshake, nor for any other: only the start page's pin.
                self.assertEqual(s.config_text().count("127.0.0.1="), 1)
                self.assertEqual(silent.accepted, 1)
                self.quit(s)
        finally:
            silent.close()

    def test_a_large_save_shows_progress_and_leaves_nothing(self):
        with Session([self.base]) as s:
            s.wait_for("# Start")
            s.command(f"gopher://127.0.0.1:{self.gopher_port}/9/endless/slow")
            s.wait_for(lambda sc: message_row(sc).startswith("Saving slow ... ")
                       and "MiB" in message_row(sc), timeout=20, what="the save's progress")
            self.cancel(s)
            self.assertEqual(os.listdir(s.save_dir), [])
            # A text whose first screen is up keeps what arrived: it is a
            # page of the history, as one cut short by a silent server.
            s.command(self.base + "flood")
            s.wait_for(lambda sc: message_row(sc).startswith("Loading... ")
                       and "iB" in message_row(sc) and "AAAA" in sc, timeout=20,
                       what="the first screen and the load's progress")
            s.send("z")
            screen = s.wait_for(lambda sc: message_row(sc).strip() ==
                                "Loading cancelled; showing what arrived" and "HST: (02)" in sc,
                                what="what arrived, kept")
            self.assertIn("A" * 80, screen)
            s.send("b")
            s.wait_for(lambda sc: "# Start" in sc and "HST: (01)" in sc, what="back to the start")
            # A Gemini document that is not shown says what it is saved as
            # as soon as its header has come.
            s.command(self.base + "files/flood.pdf")
            s.wait_for(lambda sc: message_row(sc).startswith("Saving flood.pdf ... ")
                       and "iB" in message_row(sc), timeout=20, what="the save's progress")
            self.cancel(s)
            self.assertEqual(os.listdir(s.save_dir), [])
            self.quit(s)

    def test_fifteen_seconds_of_silence(self):
        with Session([self.base]) as s:
            s.wait_for("# Start")
            s.command(self.base + "silent")
            s.wait_for("The server sent nothing for 15 seconds; giving up", timeout=30)
            self.assertIn("# Start", s.screen())
            s.command(self.base + "partial")
            screen = s.wait_for("what arrived", timeout=30)
            s.wait_for("The server stopped sending; showing what arrived", timeout=5)
            self.assertIn("HST: (02)", s.screen())
            self.quit(s)


if __name__ == "__main__":
    unittest.main()
