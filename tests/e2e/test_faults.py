"""No lost data under faults, through the real binary in tmux: the
configuration file killed mid-save, two saves at once, two browsers on one
file, a full disk and a read-only configuration directory."""

import hashlib
import os
import random
import re
import shlex
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from tmuxdriver import (Session, assert_terminal_restored, localhost_cert_dir, start_gemini_server,
                        write_config)

CONFIG = ".quillmarsh.ini"
TEMP_NAME = re.compile(r"^\.quillmarsh\.ini\.tmp-[A-Za-z0-9]{6}$")
SETTING_KEYS = {"configlocation", "defaultscheme", "feedinterval", "homeurl", "layout", "maxwidth", "savelocation",
                "searchengine", "session", "showimages", "telnetcommand", "theme", "tlscertificate", "tlskey",
                "webmode"}


def parse_config(test, text):
    """The sections of a file the program wrote, checked line by line
    against its format: {section: [(key, value), ...]}."""
    test.assertTrue(text.startswith("\n[SETTINGS]\n"), repr(text[:80]))
    test.assertTrue(text.endswith("\n"), repr(text[-80:]))
    sections = {}
    current = None
    for line in text[1:-1].split("\n"):
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1]
            test.assertNotIn(current, sections)
            sections[current] = []
            continue
        test.assertIsNotNone(current)
        test.assertRegex(line, r"^[!-<>-Z\\^-~][^=\[\]]*=[^\[\]]*$")
        sections[current].append(tuple(line.split("=", 1)))
    return sections


def temp_files(directory):
    return sorted(n for n in os.listdir(directory) if TEMP_NAME.match(n))


def wait_dead(pid, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[-1].startswith("Z"):
                    return
        except OSError:  # gone between the open and the read, or before
            return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} still alive")


def try_command(s, text, stop, timeout=3.0):
    """s.command(text), giving up (False) once `stop` is set."""
    s.send(":")
    row = s.height - 2
    deadline = time.monotonic() + timeout
    while not s.screen().split("\n")[row].startswith(":"):
        if stop.is_set() or time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    s.type(text)
    s.send("Enter")
    return not stop.is_set()


class InTemporaryDirectory(unittest.TestCase):
    """A directory of the test's own, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-faults-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_page(self):
        start = os.path.join(self.tmp, "start.txt")
        with open(start, "w") as f:
            f.write("the start page\n")
        return start


class KilledDuringSaves(InTemporaryDirectory):
    ITERATIONS = 30
    BOOKMARKS = 3000  # a file of some 150 KB, so that a save takes a while

    def test_the_file_is_always_the_old_or_a_new_whole_file(self):
        config_dir = os.path.join(self.tmp, "config")
        start = self.start_page()
        bookmarks = [(f"b{i:04d}", f"gopher://example.org/1/bookmark/{i:04d}")
                     for i in range(self.BOOKMARKS)]
        write_config(config_dir, {"homeurl": "gopher://example.org/1/initial",
                                  "savelocation": self.tmp}, bookmarks)
        with open(os.path.join(config_dir, CONFIG)) as f:
            seed = f.read()
        sent = {"gopher://example.org/1/initial"}
        rng = random.Random(int(time.time()))
        deadline = time.monotonic() + 240
        killed_mid_save = 0
        saved = 0
        for i in range(self.ITERATIONS):
            if time.monotonic() > deadline:
                break
            with self.subTest(iteration=i), Session([start], config_dir=config_dir) as s:
                s.wait_for("the start page")
                pid = s.pid()
                before = set(temp_files(config_dir))
                stop = threading.Event()
                seen_temp = []

                def state():
                    try:
                        st = os.stat(os.path.join(config_dir, CONFIG))
                    except OSError:
                        return None  # gone for a moment: a change too
                    return st.st_ino, st.st_size, st.st_mtime_ns

                first = state()

                def killer(on_save=i % 2 == 0):
                    if on_save:
                        # Kill the moment a save shows: a temporary file
                        # appears, or the file itself changes (a writer
                        # that truncates the file in place is caught in
                        # the middle of its write this way).
                        until = time.monotonic() + 3
                        while time.monotonic() < until:
                            if set(temp_files(config_dir)) - before:
                                seen_temp.append(True)
                                break
                            if state() != first:
                                break
                    else:
                        time.sleep(rng.uniform(0.05, 1.5))
                    os.kill(pid, signal.SIGKILL)
                    stop.set()

                thread = threading.Thread(target=killer)
                thread.start()
                j = 0
                while not stop.is_set() and j < 500:
                    value = f"gopher://example.org/1/{i}-{j}"
                    sent.add(value)
                    if not try_command(s, "set homeurl " + value, stop):
                        break
                    j += 1
                thread.join(timeout=10)
                wait_dead(pid)
                killed_mid_save += bool(seen_temp)

                with open(os.path.join(config_dir, CONFIG)) as f:
                    text = f.read()
                if text != seed:
                    sections = parse_config(self, text)
                    settings = dict(sections["SETTINGS"])
                    self.assertEqual(set(settings), SETTING_KEYS)
                    self.assertIn(settings["homeurl"], sent)
                    self.assertEqual(sections["BOOKMARKS"], bookmarks)
                    self.assertNotIn("CERTS", sections)
                    saved += 1
                # The program's own reader accepted every file so far.
                self.assertEqual([n for n in os.listdir(config_dir) if "unreadable" in n], [])
        self.assertGreater(saved, 0)
        # The program reads the last file back. A temporary file left by a
        # kill in the middle of a save stays behind, and never takes the
        # real file's place.
        with open(os.path.join(config_dir, CONFIG)) as f:
            home = dict(parse_config(self, f.read())["SETTINGS"])["homeurl"]
        with Session([start], config_dir=config_dir) as s:
            s.wait_for("the start page")
            s.command("check homeurl")
            s.wait_for(f'homeurl is set to: "{home}"')
            s.send("B")
            s.wait_for("[0] b0000")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
        print(f"\n  {saved} saved files checked, {killed_mid_save} kills during a save, "
              f"{len(temp_files(config_dir))} temporary files left", file=sys.stderr)


CERT_DIR = None


def setUpModule():
    global CERT_DIR
    CERT_DIR = localhost_cert_dir("qm-faults-certs-")


def tearDownModule():
    shutil.rmtree(CERT_DIR, ignore_errors=True)


def pin():
    """The pin as stored: fingerprint, ";", notAfter in UTC."""
    path = os.path.join(CERT_DIR, "cert.pem")
    with open(path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    out = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", path],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    end = time.strptime(out.strip().split("=", 1)[1], "%b %d %H:%M:%S %Y GMT")
    return (":".join("%02X" % b for b in hashlib.sha1(der).digest()) + ";"
            + time.strftime("%Y%m%d%H%M%SZ", end))


class TwoSavesAtOnce(unittest.TestCase):
    """A Gemini response saves on a thread of its own while a command
    saves: the file ends whole, with both changes."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-faults-")
        config = {"lifetime": 150,
                  "cert": os.path.join(CERT_DIR, "cert.pem"),
                  "key": os.path.join(CERT_DIR, "key.pem"),
                  "routes": {"*": {"response": "20 text/gemini\r\n# Slow page\n", "delay": 0.3}}}
        try:
            self.server, self.port = start_gemini_server(self.tmp, config)
        except AssertionError:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise

    def tearDown(self):
        self.server.kill()
        self.server.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_both_changes_reach_the_file(self):
        start = os.path.join(self.tmp, "start.txt")
        with open(start, "w") as f:
            f.write("the start page\n")
        rng = random.Random(int(time.time()))
        fingerprint = pin()
        with Session([start]) as s:
            s.wait_for("the start page")
            pinned = []
            for k in range(8):
                with self.subTest(round=k):
                    # Two host names for one server: two first visits, each
                    # making a pin that only the response's save writes.
                    host = ("127.0.0.1", "localhost")[k % 2]
                    theme = ("inverse", "normal")[k % 2]
                    address = f"gemini://{host}:{self.port}/slow/{k}"
                    s.command("set homeurl " + address)
                    s.wait_for(f'homeurl is now set to "{address}"')
                    # The home visit runs beside the key loop; the set
                    # command's save meets the response's.
                    s.command("home")
                    time.sleep(rng.uniform(0.0, 0.5))
                    s.command("set theme " + theme)
                    s.wait_for(lambda sc: f"/slow/{k}" in sc.split("\n")[0], what="the page")
                    if host not in pinned:
                        pinned.append(host)
                    deadline = time.monotonic() + 10
                    while True:
                        sections = parse_config(self, s.config_text())
                        settings = dict(sections["SETTINGS"])
                        certs = dict(sections.get("CERTS", []))
                        if (settings["theme"] == theme and settings["homeurl"] == address
                                and all(certs.get(h) == fingerprint for h in pinned)):
                            break
                        self.assertLess(time.monotonic(), deadline,
                                        f"the file lacks a change: {settings} {certs}")
                        time.sleep(0.05)
            # A response's save may still be on its way: its temporary file
            # goes once it is renamed.
            deadline = time.monotonic() + 10
            while temp_files(s.config_dir) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(temp_files(s.config_dir), [])
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)


class TwoBrowsers(InTemporaryDirectory):
    """Two browsers on one configuration file: neither's save erases what
    the other saved, and each takes the other's changes on its next save."""

    def test_changes_of_both_survive(self):
        config_dir = os.path.join(self.tmp, "config")
        start = self.start_page()
        write_config(config_dir, {"savelocation": self.tmp},
                     [("old", "gopher://example.org/1/old")])
        with Session([start], config_dir=config_dir) as a, \
                Session([start], config_dir=config_dir) as b:
            a.wait_for("the start page")
            b.wait_for("the start page")
            a.command("a gopher://example.org/1/a from-a")
            a.wait_for("Bookmark added successfully")
            b.command("a gopher://example.org/1/b from-b")
            b.wait_for("Bookmark added successfully")
            # b's save kept a's bookmark, and b now shows it.
            b.send("B")
            b.wait_for("[2] from-b")
            self.assertIn("[1] from-a", b.screen())
            a.command("d 0")
            a.wait_for("Bookmark deleted successfully")
            b.command("set theme inverse")
            b.wait_for('theme is now set to "inverse"')
            a.command("set webmode lynx")
            a.wait_for('webmode is now set to "lynx"')
            sections = parse_config(self, a.config_text())
            settings = dict(sections["SETTINGS"])
            self.assertEqual((settings["theme"], settings["webmode"]), ("inverse", "lynx"))
            self.assertEqual(sections["BOOKMARKS"], [("from-a", "gopher://example.org/1/a"),
                                                     ("from-b", "gopher://example.org/1/b")])
            a.command("check theme")
            a.wait_for('theme is set to: "inverse"')
            for s in (a, b):
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)


def namespace_works():
    """Whether this machine lets a test mount a tmpfs in a mount namespace
    of its own (root with CAP_SYS_ADMIN, and unshare present)."""
    if shutil.which("unshare") is None:
        return False
    probe = tempfile.mkdtemp(prefix="qm-faults-probe-")
    try:
        r = subprocess.run(["unshare", "-m", "sh", "-c",
                            f"mount -t tmpfs -o size=64k tmpfs {shlex.quote(probe)} && "
                            f"mount --bind {shlex.quote(probe)} {shlex.quote(probe)} && "
                            f"mount -o remount,bind,ro {shlex.quote(probe)}"],
                           capture_output=True, timeout=20)
        return r.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False
    finally:
        shutil.rmtree(probe, ignore_errors=True)


@unittest.skipUnless(namespace_works(), "needs unshare -m and mount (root) to make a full "
                     "or read-only configuration directory")
class UnwritableConfiguration(unittest.TestCase):
    """The program runs in a mount namespace of its own where the
    configuration directory is a full tmpfs or a read-only bind mount. The
    test reaches that directory through /proc/PID/root."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-faults-")
        self.config_dir = os.path.join(self.tmp, "config")
        self.start = os.path.join(self.tmp, "start.txt")
        with open(self.start, "w") as f:
            f.write("the start page\n")
        write_config(self.config_dir, {"theme": "normal", "savelocation": self.tmp})
        with open(os.path.join(self.config_dir, CONFIG)) as f:
            self.seed = f.read()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def session(self, script):
        # `script` prepares the directory; then the program runs in its place.
        program = script + ' && exec "$@"'
        pre = f"unshare -m sh -c {shlex.quote(program)} sh "
        return Session([self.start], config_dir=self.config_dir, pre=pre)

    def seen(self, s, name):
        return os.path.join(f"/proc/{s.pid()}/root", self.config_dir.lstrip("/"), name)

    def assert_kept_in_memory(self, s, set_failed="Value set, but error saving config to file",
                              add_failed="Error saving bookmark to file"):
        """Both kinds of save fail with their messages; the changes stay
        in force, and the file on disk is the old one."""
        s.wait_for("the start page")
        s.command("set theme inverse")
        s.wait_for(set_failed)
        s.command("check theme")
        s.wait_for('theme is set to: "inverse"')
        s.command("a . title")
        s.wait_for(add_failed)
        s.send("B")
        s.wait_for("[0] title")
        with open(self.seen(s, CONFIG)) as f:
            self.assertEqual(f.read(), self.seed)
        self.assertEqual(temp_files(os.path.dirname(self.seen(s, CONFIG))), [])

    def test_full_disk(self):
        d = shlex.quote(self.config_dir)
        seed = shlex.quote(os.path.join(self.tmp, "seed"))
        script = (f"cp {d}/{CONFIG} {seed} && mount -t tmpfs -o size=64k tmpfs {d} && "
                  f"cp {seed} {d}/{CONFIG} && "
                  f"{{ dd if=/dev/zero of={d}/filler bs=4k 2>/dev/null; true; }}")
        with self.session(script) as s:
            self.assert_kept_in_memory(s)
            # Once there is room again, the next save writes all that is
            # held: the bookmark and both settings.
            os.unlink(self.seen(s, "filler"))
            s.command("set webmode lynx")
            s.wait_for('webmode is now set to "lynx"')
            with open(self.seen(s, CONFIG)) as f:
                sections = parse_config(self, f.read())
            settings = dict(sections["SETTINGS"])
            self.assertEqual((settings["theme"], settings["webmode"]), ("inverse", "lynx"))
            self.assertEqual(sections["BOOKMARKS"], [("title", "local://" + self.start)])
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)

    def test_read_only_directory(self):
        d = shlex.quote(self.config_dir)
        script = f"mount --bind {d} {d} && mount -o remount,bind,ro {d}"
        # Not even the lock can be made there: no save goes ahead, and the
        # quit says what was not saved and ends with status 4.
        config = os.path.join(self.config_dir, CONFIG)
        cannot_lock = f"cannot lock {config}.lock: Read-only file system"
        with self.session(script) as s:
            self.assert_kept_in_memory(s, "Not saved: " + cannot_lock, "Not saved: " + cannot_lock)
            s.send("q")
            self.assertEqual(s.wait_exit(), 4)
            assert_terminal_restored(self, s)
            self.assertIn(f"Not saved: 2 changes to {config}: {cannot_lock}".encode(), s.output())
        with open(config) as f:
            self.assertEqual(f.read(), self.seed)


if __name__ == "__main__":
    unittest.main()
