"""Hostile and broken servers through the real binary in tmux: one scripted
loopback server per protocol sends what such a peer can (a 100 MB line, an
endless stream, a byte every few seconds, nothing at all, control sequences
in every text that reaches the screen, invalid UTF-8, a connection reset).

Every case checks that the program lives on (or ends with status 130 at once
on SIGINT), that a key works once the visit has ended, that memory stays
bounded, and that every byte the program wrote to the terminal is valid
UTF-8 holding only the sequences the program itself uses: nothing the
server sent reaches the terminal as a control."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from tmuxdriver import (SOURCE_DIR, Session, assert_terminal_restored, localhost_cert_dir,
                        gemini_server_log, message_row, start_gemini_server)

SERVERS = os.path.join(SOURCE_DIR, "tests", "servers")
sys.path.insert(0, SERVERS)
from hostile_gopher import HOSTILE  # noqa: E402

TOO_LARGE = "The response is too large: it passed 256 MiB"
MEMORY_CEILING_KB = 2_500_000

# Raw sequences of HOSTILE that must never reach the terminal as they are.
FORBIDDEN = [b"\x1b]0;", b"\x1b]52;", b"\x1b]8;", b"\x1bP", b"\x1bc", b"\x1b[6n",
             b"\x1b[?47l", b"\x0e", b"\x05", b"\x7f"]

# C0 controls the program itself writes: bell (at the ends of a page),
# backspace (line editing), line feed, carriage return, escape (checked
# sequence by sequence below).
ALLOWED_C0 = {0x07, 0x08, 0x0A, 0x0D, 0x1B}
CSI = re.compile(r"\x1b\[(\??)([0-9;]*)([\x40-\x7e])")


def terminal_problems(out):
    """What in `out` (every byte written to the pane) is not one of the
    program's own controls: invalid UTF-8, C1 or stray C0 controls, and any
    escape sequence but colours and attributes, cursor moves, erasing, the
    scroll region and lines deleted and inserted in it, the automatic margins, the cursor's visibility, the alternate screen and the
    title stack."""
    problems = []
    try:
        text = out.decode("utf-8")
    except UnicodeDecodeError as e:
        problems.append(f"invalid UTF-8 at {e.start}: {out[max(0, e.start - 30):e.start + 10]!r}")
        text = out.decode("utf-8", "replace")
    for i, ch in enumerate(text):
        c = ord(ch)
        if (c < 0x20 and c not in ALLOWED_C0) or c == 0x7F or 0x80 <= c <= 0x9F:
            problems.append(f"control U+{c:04X} at {i}: {text[max(0, i - 30):i + 10]!r}")
    for m in re.finditer("\x1b", text):
        seq = CSI.match(text, m.start())
        ok = False
        if seq:
            private, params, final = seq.groups()
            if private:
                ok = final in "hl" and params in ("7", "25", "1049")
            elif final == "t":
                ok = params in ("22;0", "23;0")
            else:
                ok = final in "mHJKABCDGrLM"
        if not ok:
            at = m.start()
            problems.append(f"sequence at {at}: {text[at:at + 20]!r}")
    for mode in ("\x1b[?1049h", "\x1b[?1049l"):
        if text.count(mode) > 1:
            problems.append(f"{mode!r} written {text.count(mode)} times")
    return problems


def assert_inert(test, session):
    out = session.output()
    for raw in FORBIDDEN:
        test.assertNotIn(raw, out)
    test.assertEqual(terminal_problems(out)[:10], [])


def peak_memory_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def available_memory_kb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class HostileCase(unittest.TestCase):
    """Runs one server script for the test; stops it in tearDown."""

    script = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-hostile-")
        self.requests_log = os.path.join(self.tmp, "requests")
        self.log_file = open(self.requests_log, "w")
        self.server = subprocess.Popen([sys.executable, os.path.join(SERVERS, self.script), "150"],
                                       stdout=subprocess.PIPE, stderr=self.log_file)
        ready, _, _ = select.select([self.server.stdout], [], [], 10)
        if not ready:
            self.tearDown()
            self.fail(f"{self.script} did not start")
        self.port = int(self.server.stdout.readline())

    def tearDown(self):
        self.server.kill()
        self.server.wait(timeout=10)
        self.server.stdout.close()
        self.log_file.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def requests(self):
        with open(self.requests_log) as f:
            return [bytes.fromhex(line) for line in f.read().splitlines()]

    def wait_request(self, want, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if want in self.requests():
                return
            time.sleep(0.05)
        self.fail(f"the server never got {want!r}: {self.requests()!r}")

    def quit(self, s):
        s.send("q")
        self.assertEqual(s.wait_exit(), 0)
        assert_terminal_restored(self, s)
        assert_inert(self, s)

    def assert_interrupt_ends_visit(self, start, address, request, by_key=True):
        """Visits `address`, and once the server is busy with `request`
        interrupts: the program ends with 130 at once, the terminal intact."""
        with Session([start]) as s:
            s.wait_for("HST: (01)")
            s.command(address)
            s.wait_for(lambda sc: any(w in message_row(sc) for w in ("Loading...", "Saving ")),
                       what="the visit")
            self.wait_request(request)
            time.sleep(1.0)  # well into the visit
            self.assertNotIn("HST: (02)", s.screen())
            if by_key:
                s.send("C-c")
            else:
                s.signal(signal.SIGINT)
            self.assertEqual(s.wait_exit(timeout=5), 130)
            assert_terminal_restored(self, s)
            assert_inert(self, s)

    def assert_bounded(self, s, address, shown):
        """Visits `address`, waits for `shown` (a text or a screen
        predicate) and checks the peak memory so far."""
        s.command(address)
        screen = s.wait_for(shown, timeout=60, what=address)
        self.assertLess(peak_memory_kb(s.pid()), MEMORY_CEILING_KB)
        return screen


class Gopher(HostileCase):
    script = "hostile_gopher.py"

    def url(self, path=""):
        return f"gopher://127.0.0.1:{self.port}{path}"

    def test_control_sequences_in_every_text(self):
        with Session([self.url("/1")]) as s:
            screen = s.wait_for("Save me")
            self.assertIn("(TXT)  1   Hostile link ", screen)
            self.assertIn("(???)  9   Type is an escape", screen)
            # A selector full of sequences: sent as it is, shown inert in
            # the title bar.
            s.command("1")
            screen = s.wait_for("You asked for [/esc")
            self.wait_request(b"/esc" + HOSTILE)
            self.assertIn(self.url("/0/esc\u241b]0;pwned\u2407"), screen.split("\n")[0])
            s.send("b")
            s.wait_for("HST: (01)")
            # A document saved under a name that ends in a title sequence:
            # the file gets the name as it is, the message shows it inert.
            s.command("w 2")
            s.wait_for("File saved to: " + os.path.join(s.save_dir, "report\u241b]0;x\u2407.txt"))
            self.assertEqual(os.listdir(s.save_dir), ["report\x1b]0;x\x07.txt"])
            with open(os.path.join(s.save_dir, "report\x1b]0;x\x07.txt"), "rb") as f:
                self.assertEqual(f.read(), b"saved body\r\n")
            # An item whose type is an escape: an address without a type,
            # so a menu.
            s.command("9")
            screen = s.wait_for("(ERR)  1   Not here")
            self.assertIn(self.url("/1\u241b/esc-type"), screen.split("\n")[0])
            self.wait_request(b"\x1b/esc-type")
            # Its address as a bookmark: kept as it is in the file, inert
            # in the panel and the title bar when visited.
            s.send("b")
            s.wait_for("HST: (01)")
            s.command("a 9 evil")
            s.wait_for("Bookmark added successfully")
            line = "[BOOKMARKS]\nevil=" + self.url("/\x1b/esc-type") + "\n"
            deadline = time.monotonic() + 10
            while line not in s.config_text():  # saved after the message
                self.assertLess(time.monotonic(), deadline, s.config_text())
                time.sleep(0.05)
            s.send("B")
            s.wait_for("[0] evil")
            s.command("b 0")
            s.wait_for(lambda sc: "HST: (02)" in sc and "/1\u241b/esc-type" in sc.split("\n")[0],
                       what="the bookmark's page")
            self.quit(s)

    def test_sequences_are_taken_out_whole(self):
        want = ["title:shown whole", "link:the link text after", "esc-alone:end", "charset:kept",
                "cut:", "next line whole", "lone at the end", "red plain"]
        with Session([self.url("/0/sequences")]) as s:
            screen = s.wait_for("red plain")
            self.assertEqual(screen.split("\n")[1:1 + len(want)], want)
            # With colours the same text, and only the colours reach the
            # terminal.
            s.command("set theme color")
            s.wait_for('theme is now set to "color"')
            screen = s.wait_for(lambda sc: "\x1b[31mred" in s.screen(escapes=True),
                                what="the colour")
            self.assertEqual(screen.split("\n")[1:1 + len(want)], want)
            # The menu's information line: the text after every sequence
            # of HOSTILE, whole (raw 0x9B is invalid UTF-8, so its "31m"
            # shows).
            s.command(self.url("/1"))
            s.wait_for("           \u240e\ufffd31m\u2405\u2421 info line")
            self.quit(s)

    def test_invalid_utf8_and_reset(self):
        with Session([self.url("/1/badutf8")]) as s:
            screen = s.wait_for("end")
            self.assertIn("Bad \ufffd", screen)
            # The selector's invalid bytes go out as they came.
            s.command("1")
            self.wait_request(b"/\xff\xc3\x28")
            s.wait_for("HST: (02)")
            self.assertIn("\ufffd", s.lines()[0])
            # A reset after half a menu: a message (or what came), never a
            # crash; then the keys work.
            s.command(self.url("/1/reset"))
            s.wait_for(lambda sc: "connection reset by peer" in sc or "Before the reset" in sc,
                       what="the reset's outcome")
            s.send("b")
            s.wait_for("HST: (01)")
            self.quit(s)

    def test_huge_documents_are_bounded(self):
        with Session([self.url("/1")]) as s:
            s.wait_for("Save me")
            # A 100 MB line is a document like any other, laid out in
            # screen lines (as text, and as one menu line).
            for n, path in enumerate(["/0/big", "/1/big"]):
                with self.subTest(path=path):
                    self.assert_bounded(
                        s, self.url(path),
                        lambda sc, n=n: (f"HST: (0{n + 2})" in sc
                                         and "AAAAAAAAAA" in sc.split("\n")[1]))
                    s.send("G")
                    s.wait_for("100% Read")
            # An endless stream ends at the bound with a message; the page
            # and the history stay, and the keys work.
            screen = self.assert_bounded(s, self.url("/0/endless"), TOO_LARGE)
            self.assertIn("HST: (03)", screen)
            self.assertIn(self.url("/1/big"), screen.split("\n")[0])
            s.send("b")
            s.wait_for("HST: (02)")
            self.assertLess(peak_memory_kb(s.pid()), MEMORY_CEILING_KB)
            self.quit(s)

    # A menu of the shortest link items, just under the response bound,
    # would hold some 38 million links, each kept as an address, a display
    # line and a laid-out line: many times the response. It is refused.
    def test_a_menu_of_links_at_the_bound_is_bounded(self):
        if available_memory_kb() < 4_000_000:
            self.skipTest("needs a few GB of memory")
        with Session([self.url("/1")]) as s:
            s.wait_for("Save me")
            s.command(self.url("/1/links"))
            s.wait_for(lambda sc: "HST: (02)" in sc or "large" in message_row(sc),
                       timeout=120, what="the menu or a message")
            self.assertLess(peak_memory_kb(s.pid()), MEMORY_CEILING_KB)
            self.quit(s)

    def test_a_byte_every_few_seconds_makes_a_page(self):
        with Session([self.url("/1")]) as s:
            s.wait_for("Save me")
            s.command(self.url("/0/drip/3"))
            s.wait_for(lambda sc: "HST: (02)" in sc and sc.split("\n")[1].startswith("AAA"),
                       timeout=30, what="the dripped page")
            s.send("b")
            s.wait_for("HST: (01)")
            self.quit(s)

    def test_interrupt_during_a_visit(self):
        start = self.url("/1")
        cases = [("/0/drip", b"/drip", True), ("/0/silent", b"/silent", True),
                 ("/0/endless/slow", b"/endless/slow", True), ("/9/drip", b"/drip", False)]
        for path, request, by_key in cases:
            with self.subTest(path=path, by_key=by_key):
                self.assert_interrupt_ends_visit(start, self.url(path), request, by_key)


    def test_resize_and_suspend_during_a_reload(self):
        """The reload of the only page of the history, with a redraw from
        the size poller and from a resumed terminal while it waits."""
        with Session([self.url("/0/later")]) as s:
            s.wait_for("answer 1")
            s.send("R")
            self.wait_request(b"/later")
            s.wait_for(lambda sc: "Loading..." in message_row(sc), what="the reload")
            s.resize(80, 24)
            time.sleep(0.7)  # the poller measures every half second
            s.signal(signal.SIGTSTP)
            time.sleep(0.3)
            s.signal(signal.SIGCONT)
            screen = s.wait_for("answer 2", timeout=15)
            lines = screen.split("\n")
            self.assertIn("Quillmarsh", lines[0])
            self.assertIn("HST: (01)", screen)
            s.send("j")  # keys still work
            # The suspension left the alternate screen and came back, so
            # the check of single mode changes does not apply here.
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)


class Finger(HostileCase):
    script = "hostile_finger.py"

    def url(self, name=""):
        return f"finger://{name + '@' if name else ''}127.0.0.1:{self.port}"

    def test_hostile_answers(self):
        with Session([self.url()]) as s:
            screen = s.wait_for("Mallory")
            self.assertIn("Login    Name ", screen)
            s.command(self.url("badutf8"))
            screen = s.wait_for("HST: (02)")
            self.assertIn("Login: \ufffd", screen)
            s.command(self.url("reset"))
            s.wait_for(lambda sc: "connection reset by peer" in sc or "Plan: cut" in sc,
                       what="the reset's outcome")
            self.assertEqual(self.requests(), [b"", b"badutf8", b"reset"])
            self.quit(s)

    def test_huge_answers_are_bounded(self):
        with Session([self.url()]) as s:
            s.wait_for("Mallory")
            self.assert_bounded(s, self.url("big"),
                                lambda sc: "HST: (02)" in sc and "AAAAAAAAAA" in sc.split("\n")[1])
            screen = self.assert_bounded(s, self.url("endless"), TOO_LARGE)
            self.assertIn("HST: (02)", screen)
            s.send("b")
            s.wait_for("HST: (01)")
            s.command(self.url("drip.2"))
            s.wait_for(lambda sc: "HST: (02)" in sc and sc.split("\n")[1].startswith("AA"),
                       timeout=30, what="the dripped answer")
            self.quit(s)

    def test_interrupt_during_a_visit(self):
        start = self.url()
        for name in ("drip", "silent", "endless.slow"):
            with self.subTest(name=name):
                self.assert_interrupt_ends_visit(start, self.url(name), name.encode())


CERT_DIR = None


def setUpModule():
    global CERT_DIR
    CERT_DIR = localhost_cert_dir("qm-hostile-certs-")


def tearDownModule():
    shutil.rmtree(CERT_DIR, ignore_errors=True)


class Gemini(HostileCase):
    """gemini_server.py with a configuration of hostile routes."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-hostile-")
        # The port is chosen before the server starts, since a redirect
        # target names it.
        self.port = free_port()
        h = HOSTILE.decode("latin-1")  # the server sends U+0000..U+00FF as bytes
        # A link address holding "://" is taken as absolute.
        link = h.replace("http://", "http:")
        base = f"gemini://127.0.0.1:{self.port}/"
        self.save_name = "report\x1b]0;x\x07.bin"
        routes = {
            "": {"response": "20 text/gemini\r\n"
                             f"# Home {h}\n* item {h}\n> quote {h}\n```{h}\npre {h}\n```\n"
                             f"=> esc{link} Hostile link {h}\n"
                             f"=> files/{self.save_name} Save me\n"
                             "plain end\n"},
            "*": {"response": "20 text/plain\r\nsomewhere else\n"},
            f"files/{self.save_name}": {
                "response": "20 application/octet-stream\r\nbinary\x00\xff"},
            # Short enough for the prompt row.
            "ask": {"response":
                    "10 \x1b]0;pwned\x07\x1b[?1049l\x0e\x9b31m\xc2\x9b32m\x1b[6n Name\r\n"},
            "long": {"response": "10 " + "Q" * 250 + " end\r\n"},
            "move": {"response": f"30 {h}{base}\r\n"},
            "hop": {"response": f"31 {base}landing{h}\r\n"},
            "temp": {"response": f"40 {h} busy\r\n"},
            "gone": {"response": f"51 {h}\r\n"},
            "who": {"response": f"60 {h} who\r\n"},
            "meta": {"response": f"20 text/plain{h}\r\nmeta page\n"},
            "badutf8": {"response": "20 text/plain\r\nBad \xff\xfe \xc0\xaf \xed\xa0\x80 end\n"},
            "badmeta": {"response": "51 \xff\xfe \xc0\xaf end\r\n"},
            "reset": {"response": "20 text/plain\r\nbefore the reset\n", "reset": True},
            "endless": {"response": "20 text/plain\r\n", "pad": "A" * 65536, "endless": True},
            "flood": {"response": "20 text/plain\r\n", "pad": "A" * 65536, "endless": True,
                      "interval": 0.05},
            "drip": {"response": "20 text/plain\r\n", "pad": "A", "endless": True, "interval": 2},
            "silent": {"response": "20 text/plain\r\nlate\n", "delay": 140},
        }
        self.requests_log = os.path.join(self.tmp, "log")
        config = {"port": self.port, "log": self.requests_log, "lifetime": 150,
                  "cert": os.path.join(CERT_DIR, "cert.pem"),
                  "key": os.path.join(CERT_DIR, "key.pem"), "routes": routes}
        try:
            self.server, _ = start_gemini_server(self.tmp, config)
        except AssertionError:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise
        self.base = base

    def tearDown(self):
        self.server.kill()
        self.server.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def requests(self):
        out = []
        for fields in gemini_server_log(self.requests_log):
            if fields["request"] not in ("-", ""):
                out.append(bytes.fromhex(fields["request"]))
        return out

    def wait_request(self, want, timeout=10.0):
        super().wait_request(f"{self.base}{want}\r\n".encode("latin-1"), timeout)

    def test_control_sequences_in_every_text(self):
        with Session([self.base]) as s:
            screen = s.wait_for("plain end")
            self.assertIn("Hostile link", screen)
            # Links holding control characters are no addresses: nothing is
            # requested, and nothing saved under a name that ends in a title
            # sequence.
            for link in ("2", "1"):
                with self.subTest(link=link):
                    s.command(link)
                    s.wait_for("Invalid url, unable to parse")
                    s.command("check " + link)
                    s.wait_for(lambda sc: f"[{link}] " in message_row(sc), what="check " + link)
            self.assertEqual(os.listdir(s.save_dir), [])
            self.assertFalse([r for r in self.requests() if b"esc" in r or b"files/" in r])
            # The prompt of a status 10.
            s.command(self.base + "ask")
            s.wait_for(" Name?")
            s.type("x")
            s.send("Enter")
            s.wait_for(lambda sc: "somewhere else" in sc and "ask?x" in sc.split("\n")[0],
                       what="the answer's page")
            # Redirect targets: one that is no address, one that is.
            s.command(self.base + "move")
            s.wait_for("Follow redirect (y/n): \u241b]0;pwned\u2407")
            s.send("y")
            s.wait_for("Invalid url, unable to parse")
            s.command(self.base + "hop")
            s.wait_for("Follow redirect (y/n): " + self.base + "landing\u241b]0;pwned")
            s.send("y")
            s.wait_for("Invalid url, unable to parse")
            self.assertFalse([r for r in self.requests() if b"landing" in r])
            # Error metas and an odd media type.
            for resource, want in (("temp", "[4] Temporary Failure. \u241b]0;pwned\u2407"),
                                   ("gone", "[5] Permanent Failure. \u241b]0;pwned\u2407"),
                                   ("who", "[6] Client Certificate Required. \u241b]0;pwned\u2407"),
                                   ("badmeta", "[5] Permanent Failure. \ufffd"),
                                   ("meta", "meta page")):
                with self.subTest(resource=resource):
                    s.command(self.base + resource)
                    if resource == "who":
                        # Asked for a certificate: going without one shows
                        # the server's answer.
                        s.wait_for("Identity for " + self.base + "? y: new, t: temporary, n: none")
                        s.send("n")
                    s.wait_for(want)
            self.quit(s)

    # A question longer than the terminal is wide must not wrap past its
    # row over the status bar, which from the bottom row would scroll the
    # whole screen up.
    def test_a_long_prompt_stays_in_its_row(self):
        with Session([self.base]) as s:
            s.wait_for("plain end")
            s.command(self.base + "long")
            s.wait_for("Q" * 50)
            time.sleep(0.3)
            lines = s.lines()
            self.assertIn("Quillmarsh", lines[0])
            self.assertIn("HST: (01)", lines[s.height - 1])
            s.type("x")
            s.send("Enter")
            s.wait_for("somewhere else")
            self.quit(s)

    def test_invalid_utf8_reset_and_size_bound(self):
        with Session([self.base + "badutf8"]) as s:
            screen = s.wait_for("end")
            self.assertIn("Bad \ufffd", screen)
            s.command(self.base + "reset")
            s.wait_for(lambda sc: "before the reset" in sc or "Connection reset by peer" in sc,
                       what="the reset's outcome")
            self.assert_bounded(s, self.base + "endless", TOO_LARGE)
            s.send("R")
            s.wait_for(lambda sc: TOO_LARGE not in sc and message_row(sc).strip() == "",
                       what="the reload")
            self.assertLess(peak_memory_kb(s.pid()), MEMORY_CEILING_KB)
            self.quit(s)

    def test_interrupt_during_a_visit(self):
        start = self.base + "badutf8"
        for resource in ("drip", "silent", "flood"):
            with self.subTest(resource=resource):
                self.assert_interrupt_ends_visit(start, self.base + resource, resource)


if __name__ == "__main__":
    unittest.main()
