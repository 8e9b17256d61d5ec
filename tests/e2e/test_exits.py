"""Every way out through the real binary: the terminal restored after the
signals that end the program, a hang-up with the terminal gone, the keys of
another program's session left to it, and files that are no regular files
where a configuration file or a document is expected."""

import fcntl
import os
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from tmuxdriver import BINARY, Session, assert_terminal_restored

# The pane's shell waits for the program to record its status; Ctrl-\
# reaches the shell too, which would otherwise die of it. A trapped signal
# has its default action again in the program.
KEEP_SHELL = "trap true QUIT; "


class Exits(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-exits-")
        self.start = os.path.join(self.tmp, "start.txt")
        with open(self.start, "w") as f:
            f.write("the start page\n")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_signals_restore_the_terminal(self):
        cases = (("SIGTERM", lambda s: s.signal(signal.SIGTERM), 143),
                 ("SIGHUP", lambda s: s.signal(signal.SIGHUP), 129),
                 ("Ctrl-\\", lambda s: s.send("C-\\"), 131))
        for name, send, status in cases:
            with self.subTest(name), Session([self.start], pre=KEEP_SHELL) as s:
                s.wait_for("the start page")
                send(s)
                self.assertEqual(s.wait_exit(), status)
                assert_terminal_restored(self, s)

    def test_hang_up_with_the_terminal_gone(self):
        """The terminal closes under the program: the hang-up and the end of
        its input both end it with 129, and restoring a terminal that is no
        more does not hold it up."""
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.tmp, "config"),
                   XDG_STATE_HOME=os.path.join(self.tmp, "state"),
                   TERM="screen", LANG="C.UTF-8")
        # A session of its own with the terminal as its controlling one, as a
        # terminal emulator starts a program.
        proc = subprocess.Popen([BINARY, self.start], stdin=slave, stdout=slave, stderr=slave,
                                env=env, start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        try:
            seen = b""
            deadline = time.monotonic() + 20
            while b"the start page" not in seen and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.2)
                if ready:
                    try:
                        seen += os.read(master, 65536)
                    except OSError:
                        break
            self.assertIn(b"the start page", seen)
        finally:
            os.close(master)
        try:
            self.assertEqual(proc.wait(timeout=30), 129)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)

    def test_keys_belong_to_the_program_that_has_the_terminal(self):
        """Ctrl-C, Ctrl-\\ and Ctrl-Z during a telnet session reach the telnet
        program, which has them neither blocked nor ignored; the browser
        waits for it and goes on."""
        record = os.path.join(self.tmp, "record")
        stand_in = os.path.join(self.tmp, "telnet-stand-in")
        with open(stand_in, "w") as f:
            f.write(f"""#!{sys.executable}
import os, signal
NAMES = ("SIGINT", "SIGQUIT", "SIGTSTP")
def note(text):
    with open({record!r}, "a") as f:
        f.write(text + "\\n")
fields = dict(l.split(":", 1) for l in open("/proc/self/status").read().splitlines() if ":" in l)
for name in NAMES:
    bit = 1 << (getattr(signal, name) - 1)
    note(f"{{name}} blocked={{bool(int(fields['SigBlk'], 16) & bit)}} "
         f"ignored={{bool(int(fields['SigIgn'], 16) & bit)}}")
for name in NAMES:
    signal.signal(getattr(signal, name), lambda n, _: note("got " + signal.Signals(n).name))
signal.alarm(120)
note("ready")
while os.read(0, 1) not in (b"x", b""):
    pass
""")
        os.chmod(stand_in, 0o755)

        def recorded():
            try:
                with open(record) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        def wait_recorded(line):
            deadline = time.monotonic() + 10
            while line not in recorded():
                self.assertLess(time.monotonic(), deadline, f"{line!r} not in {recorded()}")
                time.sleep(0.05)

        with Session([self.start], settings={"telnetcommand": stand_in}, pre=KEEP_SHELL) as s:
            s.wait_for("the start page")
            pid = s.pid()
            s.command("telnet://127.0.0.1:2323")
            wait_recorded("ready")
            for name in ("SIGINT", "SIGQUIT", "SIGTSTP"):
                self.assertIn(f"{name} blocked=False ignored=False", recorded())
            for key, name in (("C-c", "SIGINT"), ("C-\\", "SIGQUIT"), ("C-z", "SIGTSTP")):
                s.send(key)
                wait_recorded("got " + name)
            # The browser neither ended nor stopped meanwhile.
            try:
                with open(f"/proc/{pid}/stat") as f:
                    self.assertNotIn(f.read().rsplit(") ", 1)[1][0], "TZ")
            except FileNotFoundError:
                self.fail("the browser ended during the session")
            s.type("x")
            # The message comes a moment before the page is drawn again.
            s.wait_for(lambda sc: "Telnet session terminated" in sc and "the start page" in sc,
                       timeout=15, what="the message and the page back")
            # The keys are the browser's again.
            s.send("C-c")
            self.assertEqual(s.wait_exit(), 130)
            assert_terminal_restored(self, s)

    def test_configuration_file_that_is_no_regular_file(self):
        """A FIFO would hold the start up for ever, /dev/zero would be read
        without end: neither is read, and the first save moves it aside."""
        cases = (("fifo", os.mkfifo, stat.S_ISFIFO),
                 ("link to /dev/zero", lambda p: os.symlink("/dev/zero", p), stat.S_ISLNK))
        for i, (name, make, kind) in enumerate(cases):
            config_dir = os.path.join(self.tmp, f"config{i}")
            os.makedirs(config_dir)
            path = os.path.join(config_dir, ".quillmarsh.ini")
            make(path)
            with self.subTest(name), Session([self.start], config_dir=config_dir, width=200) as s:
                s.wait_for(f"The configuration file could not be read (Not a regular file: {path})")
                self.assertTrue(kind(os.lstat(path).st_mode))
                s.command("set theme inverse")
                s.wait_for(f"The unreadable configuration file was moved to {path}.unreadable")
                self.assertTrue(kind(os.lstat(path + ".unreadable").st_mode))
                self.assertIn("theme=inverse\n", s.config_text())
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)
                assert_terminal_restored(self, s)

    def test_terminal_and_fifo_typed_as_addresses(self):
        fifo = os.path.join(self.tmp, "pipe")
        os.mkfifo(fifo)
        with Session([self.start]) as s:
            s.wait_for("the start page")
            for path in ("/dev/tty", fifo):
                s.command(path)
                s.wait_for("Not a regular file: " + path)
            # Nothing swallowed the keys.
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)


if __name__ == "__main__":
    unittest.main()
