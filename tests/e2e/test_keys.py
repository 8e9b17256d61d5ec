"""Keys in a real terminal, driven through tmux: every key of a burst, lines
typed ahead of their prompt and edited there, the cursor and keypad keys,
resizes, and a browser that does nothing while nothing happens."""

import os
import shutil
import signal
import tempfile
import time
import unicodedata
import unittest

from tmuxdriver import Session, message_row, write_config


def raw(session, sequence):
    """Sends `sequence` to the program as it is, in one write."""
    session.send("-H", *[f"{b:02x}" for b in sequence.encode()])


def top_line(screen):
    return screen.split("\n")[1]


def wait_top(session, text):
    return session.wait_for(lambda sc: top_line(sc).startswith(text), what=f"top line {text!r}")


def clusters(text):
    """The characters of a text, each with its marks (those tmux puts on
    the cell before)."""
    out = []
    for ch in text:
        if out and unicodedata.combining(ch):
            out[-1] += ch
        else:
            out.append(ch)
    return out


def tail_in_cells(text, room):
    """The longest end of `text` that tmux shows in `room` cells, for
    characters it draws as wide as the program counts them."""
    shown, cells = "", 0
    for c in reversed(clusters(text)):
        w = 2 if unicodedata.east_asian_width(c[0]) in "WF" else 1
        if cells + w > room:
            break
        shown, cells = c + shown, cells + w
    return shown


def threads(pid):
    return os.listdir(f"/proc/{pid}/task")


def children(pid):
    found = []
    for tid in threads(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += f.read().split()
        except FileNotFoundError:
            pass  # the thread has just ended
    return found


def wake_ups(pid):
    """How often the browser's threads have been switched in so far."""
    total = 0
    for tid in threads(pid):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        total += int(line.split()[-1])
        except FileNotFoundError:
            pass
    return total


class Keys(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-keys-")
        self.long = os.path.join(self.dir, "long.txt")
        with open(self.long, "w") as f:
            for i in range(200):
                f.write(f"line {i:04d}\n")
        with open(os.path.join(self.dir, "a.txt"), "w") as f:
            f.write("text of a\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_burst_of_keys_is_kept(self):
        with Session([self.long], width=80, height=24) as s:
            wait_top(s, "line 0000")
            s.type("jjjjjjjjjj")
            wait_top(s, "line 0010")
            s.type("kkkj")
            wait_top(s, "line 0008")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_keys_draw_what_a_whole_frame_draws(self):
        # A key writes only what changed, the terminal scrolling the page's
        # rows: the screen is the same, attributes and all, as the whole
        # frame drawn again after a suspend and resume.
        with Session([self.long], width=80, height=24) as s:
            wait_top(s, "line 0000")
            for keys, top in (("j", 1), ("jj", 3), ("d", 21), ("k", 20), ("u", 2),
                              ("G", 180), ("u", 162), ("g", 0)):
                s.type(keys)
                rows = wait_top(s, f"line {top:04d}").split("\n")
                self.assertIn("local://" + self.long, rows[0])
                self.assertEqual([r.rstrip() for r in rows[1:22]],
                                 [f"line {top + i:04d}" if top + i < 200 else "" for i in range(21)])
            s.send("/")
            s.type("line 01\r")
            wait_top(s, "line 0100")
            s.send("n")
            wait_top(s, "line 0101")
            before = s.screen(escapes=True)
            s.signal(signal.SIGTSTP)
            time.sleep(0.3)
            s.signal(signal.SIGCONT)
            deadline = time.monotonic() + 10
            after = ""
            while time.monotonic() < deadline and after != before:
                time.sleep(0.05)
                after = s.screen(escapes=True)
            self.assertEqual(after, before)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_find_starts_at_the_top_of_the_screen(self):
        # The first match at or below the top row, else the page's first;
        # "n" goes on from there and says which match it is.
        with Session([self.long], width=80, height=24) as s:
            wait_top(s, "line 0000")
            s.type("dd")
            wait_top(s, "line 0036")
            s.send("/")
            s.type("line 00\r")
            wait_top(s, "line 0036")
            s.send("n")
            wait_top(s, "line 0037")
            s.wait_for(lambda sc: message_row(sc, 24).startswith("Match 38 of 100"), what="the count")
            s.send("G")
            wait_top(s, "line 0180")
            s.send("/")
            s.type("line 00\r")
            wait_top(s, "line 0000")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_a_command_and_enter_in_one_write(self):
        # Link 1 of a directory is its parent, link 2 here "a.txt".
        with Session([self.dir], width=80, height=24) as s:
            s.wait_for("Current directory: " + self.dir)
            s.type(":1\r")
            s.wait_for("Current directory: " + os.path.dirname(self.dir) + "\n")
            s.send("b")
            s.wait_for("Current directory: " + self.dir)
            # Typed before the pages are even shown: a.txt, back, long.txt.
            s.type(":2\rb:3\r")
            s.wait_for("local://" + self.long)
            s.wait_for("HST: (02)")
            s.send("b")
            s.wait_for("Current directory: " + self.dir)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_editing_at_the_prompt(self):
        with Session([self.dir], width=80, height=24) as s:
            s.wait_for("Current directory: " + self.dir)
            s.type(":19")
            s.wait_for(lambda sc: sc.split("\n")[22].startswith(": 19"), what="typed")
            s.send("BSpace")  # DEL
            s.wait_for(lambda sc: sc.split("\n")[22] == ": 1", what="one less")
            raw(s, "\b")  # Ctrl-H
            s.wait_for(lambda sc: sc.split("\n")[22] == ":", what="two less")
            s.type("no such thing")
            s.send("C-u")
            s.wait_for(lambda sc: sc.split("\n")[22] == ":", what="cleared")
            s.type("2\r")
            s.wait_for("text of a")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_a_long_line_stays_on_its_row(self):
        with Session([self.dir], width=40, height=12) as s:
            s.wait_for("Current directory:")
            before = s.lines()
            typed = "x" * 30 + "0123456789abcdef"
            s.type(":" + typed)
            # The end of the line is shown, the row never wraps or scrolls.
            row = s.wait_for(lambda sc: sc.split("\n")[10].rstrip().endswith("abcdef"),
                             what="the end of the line").split("\n")
            self.assertEqual(row[10], ": " + typed[-37:])
            self.assertEqual(row[:10], before[:10])
            self.assertEqual(row[11], before[11])
            s.send("C-u")
            s.type("2\r")
            s.wait_for("text of a")
            s.send("q")
            s.wait_exit()

    def test_a_long_paste_at_a_prompt(self):
        # 100,000 characters pasted through tmux's buffer: CJK, combining
        # marks, ZWJ families and flags, ending in characters tmux draws as
        # wide as the program counts them.
        head = "abc 日本 e\u0301 "
        middle = "ab 日本 \U0001F468\u200d\U0001F469\u200d\U0001F467 e\u0301x \U0001F1EF\U0001F1F5 "
        tail = "日本語 e\u0301t\u0301 \U0001F986 ab "
        line = head + middle * 5300 + tail * 40 + "END"
        self.assertGreater(len(line), 100000)
        path = os.path.join(self.dir, "paste.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(line)
        with Session([self.dir], width=100, height=30) as s:
            s.wait_for("Current directory: " + self.dir)
            s.prompt("/", "", enter=False)
            s.tmux("load-buffer", "-b", "long", path)
            s.tmux("paste-buffer", "-b", "long", "-d", "-t", "main")
            # The end of the line is in view, in the row's cells but its last.
            want = "/" + tail_in_cells(line, 98)
            row = s.wait_for(lambda sc: sc.split("\n")[28].endswith("END"), timeout=30,
                             what="the end of the pasted line").split("\n")[28]
            self.assertEqual(row, want)
            # And the keys after it are answered.
            s.send("BSpace")
            s.wait_for(lambda sc: sc.split("\n")[28] == "/" + tail_in_cells(line[:-1], 98),
                       what="one character less")
            s.type("D")
            s.wait_for(lambda sc: sc.split("\n")[28].endswith("END"), what="typed again")
            s.send("Enter")
            s.wait_for(lambda sc: sc.split("\n")[28].startswith('No text matching "' + head + "ab 日本"),
                       what="the line searched")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_cursor_and_keypad_keys(self):
        # 21 page rows: "d" and "u" move 18 lines; the page has 201 lines (the
        # last one empty), so the end shows line 180 on top.
        with Session([self.long], width=80, height=24) as s:
            wait_top(s, "line 0000")
            for name, sequence, top in [
                ("down", "\033[B", "line 0001"), ("down, SS3", "\033OB", "line 0002"),
                ("up", "\033[A", "line 0001"), ("up, SS3", "\033OA", "line 0000"),
                ("page down", "\033[6~", "line 0018"), ("page up", "\033[5~", "line 0000"),
                ("end", "\033[F", "line 0180"), ("home", "\033[H", "line 0000"),
                ("end, SS3", "\033OF", "line 0180"), ("home, SS3", "\033OH", "line 0000"),
                ("end, VT", "\033[4~", "line 0180"), ("home, VT", "\033[1~", "line 0000"),
            ]:
                with self.subTest(name):
                    raw(s, sequence)
                    wait_top(s, top)
            # Up at the top says so, as "k" does.
            raw(s, "\033[A")
            s.wait_for("You are already at the top")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_cursor_keys_in_the_bookmarks_panel(self):
        config = os.path.join(self.dir, "config")
        write_config(config, {"savelocation": self.dir},
                     bookmarks=[(f"mark {i:02d}", f"gopher://127.0.0.1:1/{i}") for i in range(40)])
        with Session([self.long], width=100, height=24, config_dir=config) as s:
            wait_top(s, "line 0000")
            s.send("B")
            s.wait_for("[0] mark 00")
            raw(s, "\033[B")
            s.wait_gone("[0] mark 00")
            raw(s, "\033[A")
            s.wait_for("[0] mark 00")
            raw(s, "\033[F")
            s.wait_for("[39] mark 39")
            raw(s, "\033[H")
            s.wait_for("[0] mark 00")
            self.assertTrue(top_line(s.screen()).startswith("line 0000"), "the page stays")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_esc_left_and_right_do_nothing(self):
        with Session([self.long], width=80, height=24) as s:
            wait_top(s, "line 0000")
            s.send("j")
            before = wait_top(s, "line 0001")
            for sequence in ["\033", "\033[D", "\033[C", "\033OD", "\033OC", "\033[1;5B", "\033[15~"]:
                raw(s, sequence)
                time.sleep(0.15)  # past the wait that tells a lone Esc
            time.sleep(0.3)
            self.assertEqual(s.screen(), before)
            # Nothing of those was taken for a key.
            s.send("j")
            wait_top(s, "line 0002")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_a_resize_is_redrawn_also_under_a_prompt(self):
        with Session([self.dir], width=100, height=30) as s:
            s.wait_for("Current directory: " + self.dir)
            for width, height in [(70, 20), (120, 40), (60, 30)]:
                with self.subTest(size=(width, height)):
                    s.resize(width, height)
                    # The status bar ends "Read" and a blank before the edge.
                    s.wait_for(lambda sc: len(sc.split("\n")) >= height
                               and sc.split("\n")[height - 1].endswith("Read")
                               and len(sc.split("\n")[height - 1]) == width - 2,
                               what=f"redraw at {width}x{height}")
            # The same height: the line being typed stays on its row.
            s.type(":2")
            s.wait_for(lambda sc: sc.split("\n")[28].startswith(": 2"), what="prompt")
            s.resize(80, 30)
            s.wait_for(lambda sc: len(sc.split("\n")[29]) == 78, what="redraw at 80x30")
            self.assertTrue(s.lines()[28].startswith(": 2"))
            s.type("\r")
            s.wait_for("text of a")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_nothing_runs_while_idle(self):
        with Session([self.dir], width=80, height=24) as s:
            s.wait_for("Current directory: " + self.dir)
            pid = s.pid()
            time.sleep(0.5)  # the first page's load thread has ended
            woken = wake_ups(pid)
            deadline = time.monotonic() + 2
            samples = 0
            while time.monotonic() < deadline:
                self.assertEqual(children(pid), [], "a child process while idle")
                samples += 1
                time.sleep(0.005)
            self.assertGreater(samples, 10)
            self.assertEqual(wake_ups(pid), woken, "a thread woke while idle")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
