"""Wide text in a real terminal: CJK, emoji, combining marks, a table of CJK
cells, a CJK message and an emoji bookmark title, under a terminal
description that has rmam (xterm-256color) and one that has not
(tmux-256color, where only the program's own "\\033[?7l" keeps rows from
wrapping).

Where tmux 3.3a draws a character as wide as the program counts it (CJK,
emoji of Unicode 14 without modifiers, combining marks) every row is checked
for its width and every character of the document for its place on the
screen. For clusters the terminals disagree on (a skin-tone modifier, a
character with VS16, a ZWJ family, a flag, an emoji newer than tmux) only the
frame is checked: title bar on the first row, status bar on the last, the
panel's wall in the last column."""

import os
import shutil
import tempfile
import unicodedata
import unittest

from tmuxdriver import Session, make_localhost_cert, start_gemini_server, write_config

TERMS = ("tmux-256color", "xterm-256color")
WIDTH, HEIGHT = 61, 16  # an odd width: a wide character cannot fill the last cell
TITLE = "  ((( Quillmarsh )))  ▟ "

AGREED = {
    "cjk.txt": "漢字のテスト。日本語の文章はとても長いので、この行は画面の幅で折り返されるはずです。"
               "中文的句子也一样长，应该在屏幕的宽度处换行。한국어 문장도 마찬가지입니다。\n"
               "短い行\n" + "全角" * 40 + "\n",
    "emoji.txt": "ducks 🦆🦆🦆 frogs 🐸🐸 waves 🌊 owls 🦉 " * 3 + "\nend 🦆\n",
    "combining.txt": "Cafe\u0301 nai\u0308ve re\u0301sume\u0301 a\u0301\u0302\u0303 "
                     "Z\u0351\u0352\u0353a\u0354\u0355l\u0356g\u0357o " * 4 + "\n"
                     + "e\u0301" * 70 + "\n",
    "table.txt": "┌────┬──────┐\n│名前│値段  │\n├────┼──────┤\n│漢字│百円  │\n│かな│二百円│\n"
                 "└────┴──────┘\n" + "|列一|列二|列三|列四|列五|列六|列七|列八|列九|列十|列十一|列十二|\n",
}

DISPUTED = ("family 👨\u200d👩\u200d👧 flag 🇯🇵 thumb 👍🏽 heart ❤\ufe0f shaking 🫨 " * 4
            + "\n") * 6 + "the last line\n"


def cells(text):
    """Cells tmux 3.3a gives a text of characters it agrees on."""
    n = 0
    for ch in text:
        if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
            continue
        n += 2 if unicodedata.east_asian_width(ch) in "WF" else 1
    return n


def squeeze(text):
    return "".join(text.split())


class WideText(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-widths-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def rows(self, session):
        return session.screen().split("\n")[:HEIGHT]

    def assert_frame(self, rows, title_text="local://"):
        self.assertEqual(len(rows), HEIGHT)
        self.assertTrue(rows[0].startswith(TITLE + title_text), rows[0])
        self.assertRegex(rows[-1], r"^ +HST: \(\d\d\) - - - +\d+% Read$")

    def test_pages_fit_and_show_every_character(self):
        for term in TERMS:
            for name, text in AGREED.items():
                with self.subTest(term=term, page=name):
                    path = self.write(name, text)
                    with Session([path], width=WIDTH, height=HEIGHT, env={"TERM": term}) as s:
                        first = text.split("\n")[0][:3]
                        s.wait_for(lambda sc: first in sc, what=first)
                        rows = self.rows(s)
                        self.assert_frame(rows)
                        for i, r in enumerate(rows):
                            self.assertLessEqual(cells(r), WIDTH, f"row {i}: {r!r}")
                        shown = "".join(r.rstrip() for r in rows[1:HEIGHT - 2])
                        self.assertEqual(squeeze(shown), squeeze(text))
                        s.send("q")
                        self.assertEqual(s.wait_exit(), 0)
                        self.assertIn(b"\033[?7l", s.output())
                        self.assertIn(b"\033[?7h", s.output())

    def test_disputed_clusters_keep_the_frame(self):
        path = self.write("disputed.txt", DISPUTED)
        for term in TERMS:
            with self.subTest(term=term):
                with Session([path], width=WIDTH, height=HEIGHT, env={"TERM": term}) as s:
                    s.wait_for("family")
                    rows = self.rows(s)
                    self.assert_frame(rows)
                    self.assertTrue(rows[1].startswith("family"), rows[1])
                    # Scrolling over them leaves nothing behind.
                    s.send("j")
                    s.wait_for(lambda sc: not sc.split("\n")[1].startswith("family"),
                               what="one row down")
                    self.assert_frame(self.rows(s))
                    s.send("q")
                    self.assertEqual(s.wait_exit(), 0)

    def test_cjk_message_is_cut_to_the_width(self):
        path = self.write("cjk.txt", AGREED["cjk.txt"])
        for term in TERMS:
            with self.subTest(term=term):
                with Session([path], width=WIDTH, height=HEIGHT, env={"TERM": term}) as s:
                    s.wait_for("短い行")
                    s.prompt("/", "存在しない言葉" * 8)
                    s.wait_for('No text matching "存在')
                    rows = self.rows(s)
                    self.assert_frame(rows)
                    self.assertLessEqual(cells(rows[HEIGHT - 2]), WIDTH)
                    self.assertGreaterEqual(cells(rows[HEIGHT - 2]), WIDTH - 1)
                    s.send("q")
                    self.assertEqual(s.wait_exit(), 0)

    def test_gemini_error_with_a_cjk_meta(self):
        make_localhost_cert(self.dir)
        meta = "このページは見つかりませんでした。" * 6
        proc, port = start_gemini_server(self.dir, {
            "cert": os.path.join(self.dir, "cert.pem"), "key": os.path.join(self.dir, "key.pem"),
            "lifetime": 60,
            # The server sends its texts byte for byte (as Latin-1).
            "routes": {"*": {"response": f"51 {meta}\r\n".encode().decode("latin-1")}}})
        try:
            start = self.write("start.txt", "the start page\n")
            with Session([start], width=WIDTH, height=HEIGHT,
                         env={"TERM": "tmux-256color"}) as s:
                s.wait_for("the start page")
                s.command(f"gemini://127.0.0.1:{port}/gone")
                s.wait_for("[5] Permanent Failure. この")
                rows = self.rows(s)
                self.assert_frame(rows)
                self.assertEqual(rows[1].rstrip(), "the start page")
                self.assertLessEqual(cells(rows[HEIGHT - 2]), WIDTH)
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)
        finally:
            proc.kill()
            proc.wait(timeout=10)

    def test_panel_wall_stays_with_emoji_titles(self):
        path = self.write("cjk.txt", AGREED["cjk.txt"])
        for term in TERMS:
            with self.subTest(term=term):
                config = os.path.join(self.dir, "config-" + term)
                write_config(config, {"savelocation": self.dir},
                             bookmarks=[("duck 🦆 pond 漢字", "gopher://127.0.0.1/"),
                                        ("thumb 👍🏽 heart ❤\ufe0f", "gopher://127.0.0.1/")])
                with Session([path], width=WIDTH, height=HEIGHT, env={"TERM": term},
                             config_dir=config) as s:
                    s.wait_for("短い行")
                    s.send("B")
                    s.wait_for("[0] duck")
                    rows = self.rows(s)
                    self.assert_frame(rows)
                    # Focused: a solid frame; every body row ends in the
                    # right wall, in the last column where tmux agrees.
                    for i in range(2, HEIGHT - 4):
                        self.assertTrue(rows[i].endswith("▐"), f"row {i}: {rows[i]!r}")
                    self.assertIn("[0] duck 🦆 pond 漢字", rows[2])
                    self.assertEqual(cells(rows[2]), WIDTH)
                    self.assertEqual(cells(rows[4]), WIDTH)
                    s.send("q")
                    self.assertEqual(s.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
