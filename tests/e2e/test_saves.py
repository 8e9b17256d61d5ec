"""Saves that cannot fail silently and a quit that never waits, through the
real binary in tmux: "q" during a load that drips a byte every two seconds;
a configuration lock that is a directory (nothing saved, nothing lost once
it is a file again, and at the end the line on standard error and the
status)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from tmuxdriver import SOURCE_DIR, Session, assert_terminal_restored, message_row

SERVERS = os.path.join(SOURCE_DIR, "tests", "servers")


class Saves(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-saves-")
        self.start = os.path.join(self.tmp, "start.txt")
        with open(self.start, "w") as f:
            f.write("the start page\n")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_quit_during_a_dripping_load(self):
        gopher = subprocess.Popen([sys.executable, os.path.join(SERVERS, "hostile_gopher.py"), "120"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            port = int(gopher.stdout.readline())
            for key in ("q", "Q"):
                with self.subTest(key), Session([self.start]) as s:
                    s.wait_for("the start page")
                    s.command(f"gopher://127.0.0.1:{port}/0/drip")
                    s.wait_for(lambda sc: "Loading" in message_row(sc), what="the load")
                    s.send(key)
                    # The server keeps dripping for as long as it lives; the
                    # browser does not wait for it.
                    self.assertEqual(s.wait_exit(timeout=8), 0)
                    assert_terminal_restored(self, s)
        finally:
            gopher.kill()
            gopher.wait(timeout=10)
            gopher.stdout.close()

    def test_a_lock_that_is_a_directory(self):
        cases = (("the q key", lambda s: s.send("q"), 4),
                 ("SIGTERM", lambda s: s.signal(signal.SIGTERM), 143))
        for name, leave, status in cases:
            with self.subTest(name), Session([self.start], width=200) as s:
                s.wait_for("the start page")
                config = os.path.join(s.config_dir, ".quillmarsh.ini")
                lock = config + ".lock"
                not_saved = f"Not saved: cannot lock {lock}: Is a directory"
                shutil.rmtree(lock, ignore_errors=True)
                if os.path.exists(lock):
                    os.unlink(lock)
                os.mkdir(lock)

                s.command("a . Start page")
                s.wait_for(lambda sc: message_row(sc).strip() == not_saved, what=not_saved)
                self.assertNotIn("Start page", s.config_text())
                # The bookmark is there all the same.
                s.send("B")
                s.wait_for("Start page")
                s.send("B")

                # A file again: the next save writes everything.
                os.rmdir(lock)
                open(lock, "w").close()
                s.command("set theme inverse")
                s.wait_for('theme is now set to "inverse"')
                text = s.config_text()
                self.assertIn("Start page=local://" + self.start, text)
                self.assertIn("theme=inverse\n", text)

                # A directory again, a change that cannot be saved, and out.
                os.unlink(lock)
                os.mkdir(lock)
                s.command("a . Second")
                s.wait_for(lambda sc: message_row(sc).strip() == not_saved, what=not_saved)
                leave(s)
                self.assertEqual(s.wait_exit(), status)
                assert_terminal_restored(self, s)
                line = (f"Not saved: 1 changes to {config}: cannot lock {lock}: "
                        "Is a directory").encode()
                out = s.output()
                self.assertIn(line, out)
                # After the terminal is restored, on the shell's screen.
                self.assertGreater(out.rfind(line), out.rfind(b"\033[?1049l"))
                self.assertNotIn("Second", s.config_text())


if __name__ == "__main__":
    unittest.main()
