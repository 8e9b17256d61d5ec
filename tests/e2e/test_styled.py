"""The two layouts in a real terminal: a capsule with a preformatted logo
wider than the screen, headings, lists in two scripts, a long quote and a
long link, first as the plain layout shows it, then styled (switched with
`set layout styled`, and from the configuration file); the logo moved
sideways; a link followed by its digit."""

import os
import shutil
import tempfile
import unittest

from tmuxdriver import Session, make_localhost_cert, start_gemini_server

WIDTH, HEIGHT = 60, 30
LOGO = r"  __ _ _   _(_) | |_ __ ___   __ _ _ __ ___| |__    +----- the end of the logo -----+"
PROSE = ("Come here to experiment, and socialize with the people of this capsule; "
         "the prose is long enough to wrap on a terminal of sixty columns.")
ITEM = "a first item that is long enough to wrap at least once on the screen"
CJK_ITEM = "二つ目の項目は日本語で、画面の幅で折り返されるはずです。とても長い文です。"
QUOTE = "a quote that goes on long enough to need a second row on the screen"
LABEL = "A link whose label is long enough to wrap under its first character"
CAPSULE = (f"# Welcome to the capsule\n```logo of the capsule\n{LOGO}\n```\n{PROSE}\n"
           f"## Lists\n* {ITEM}\n* {CJK_ITEM}\n> {QUOTE}\n=> /next.gmi {LABEL}\n")


def cells(text):
    import unicodedata
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Layouts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-styled-")
        make_localhost_cert(self.dir)
        with open(os.path.join(self.dir, "capsule.gmi"), "w", encoding="utf-8") as f:
            f.write(CAPSULE)
        self.server, port = start_gemini_server(self.dir, {
            "cert": os.path.join(self.dir, "cert.pem"), "key": os.path.join(self.dir, "key.pem"),
            "lifetime": 120,
            "routes": {
                "": {"response": "20 text/gemini\r\n",
                     "body_file": os.path.join(self.dir, "capsule.gmi")},
                "next.gmi": {"response": "20 text/gemini\r\nthe next page\n"},
            }})
        self.url = f"gemini://127.0.0.1:{port}/"

    def tearDown(self):
        self.server.kill()
        self.server.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def page_rows(self, s):
        return [r.rstrip() for r in s.screen().split("\n")[1:HEIGHT - 2]]

    def test_plain_then_styled(self):
        with Session([self.url], width=WIDTH, height=HEIGHT) as s:
            s.wait_for("Welcome to the capsule")
            rows = self.page_rows(s)
            # The plain layout: markers as written, the logo and prose cut
            # where the row is full, the toggle line shown.
            self.assertIn("# Welcome to the capsule", rows)
            self.assertIn("```logo of the capsule", rows)
            self.assertIn(LOGO[:WIDTH].rstrip(), rows)
            self.assertIn(("* " + ITEM)[:WIDTH].rstrip(), rows)
            s.send("l")
            s.send("Right")
            s.command("check 1")
            s.wait_for("next.gmi")
            self.assertIn(LOGO[:WIDTH].rstrip(), self.page_rows(s), "nothing moves in the plain layout")

            s.command("set layout styled")
            s.wait_for('layout is now set to "styled"')
            rows = self.page_rows(s)
            self.assertEqual(rows[0], "Welcome to the capsule")
            self.assertNotIn("```logo of the capsule", rows)
            self.assertEqual(rows[1], LOGO[:WIDTH - 1].rstrip(), "the logo is cut, not wrapped")
            self.assertFalse(any(LOGO[WIDTH - 1:WIDTH + 8] in r for r in rows))
            # Prose broken at blanks only: the rows are the words again.
            prose = rows[2:rows.index("Lists")]
            self.assertGreater(len(prose), 2)
            self.assertEqual(" ".join(prose), PROSE)
            for r in rows:
                self.assertLessEqual(cells(r), WIDTH - 1, r)
            # The list items, bullet and hanging indent; CJK wrapped by cells.
            item_rows = [r for r in rows if r.startswith("• ")]
            self.assertEqual(len(item_rows), 2)
            first = rows.index(item_rows[0])
            self.assertTrue(rows[first + 1].startswith("  ") and rows[first + 1][2] != " ")
            self.assertEqual(" ".join(r.strip("• ").strip() for r in rows[first:first + 2]), ITEM)
            cjk = rows.index(item_rows[1])
            self.assertEqual(rows[cjk][2:] + rows[cjk + 1][2:], CJK_ITEM)
            # Every row of the quote has its bar; the label wraps under itself.
            quote = [r for r in rows if r.startswith("│ ")]
            self.assertEqual(" ".join(r[2:] for r in quote), QUOTE)
            self.assertGreaterEqual(len(quote), 2)
            link = next(i for i, r in enumerate(rows) if r.startswith("[1]"))
            self.assertTrue(rows[link + 1].startswith(" " * 6) and rows[link + 1][6] != " ")
            self.assertEqual(rows[link][6:] + " " + rows[link + 1][6:], LABEL)
            # The heading is bold.
            self.assertRegex(s.screen(escapes=True), r"\x1b\[(0;)?1m(\x1b\[[0-9;]*m)*Welcome")

            # Sideways: eight cells a key, only the logo moves.
            s.send("l")
            s.wait_for(lambda sc: LOGO[8:WIDTH + 7].rstrip() in sc, what="the logo 8 cells in")
            s.send("Right")
            s.wait_for(lambda sc: LOGO[16:WIDTH + 15].rstrip() in sc, what="the logo 16 cells in")
            self.assertEqual(self.page_rows(s)[0], "Welcome to the capsule")
            for _ in range(10):
                s.send("l")
            s.wait_for(lambda sc: LOGO[-(WIDTH - 1):] in sc, what="the end of the logo")
            s.send("Left")
            s.send("h")
            s.send("h")
            s.send("h")
            s.send("h")
            s.send("h")
            s.wait_for(lambda sc: "\n" + LOGO[:WIDTH - 1].rstrip() + "\n" in sc, what="the logo back")

            # A narrower column, and back to plain keeping the place.
            s.command("set maxwidth 40")
            s.wait_for('maxwidth is now set to "40"')
            for r in self.page_rows(s):
                self.assertLessEqual(cells(r), 40, r)
            s.command("set layout plain")
            s.wait_for("# Welcome to the capsule")

            # A digit opens the command line with itself typed.
            s.send("1")
            s.wait_for(lambda sc: sc.split("\n")[HEIGHT - 2].startswith(": 1"), what="': 1'")
            s.send("Enter")
            s.wait_for("the next page")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_styled_from_the_configuration_file(self):
        with Session([self.url], width=WIDTH, height=HEIGHT,
                     settings={"layout": "styled", "maxwidth": "50"}) as s:
            s.wait_for("Welcome to the capsule")
            rows = self.page_rows(s)
            self.assertEqual(rows[0], "Welcome to the capsule")
            self.assertEqual(rows[1], LOGO[:50].rstrip())
            # The panel narrows the column to the room beside it (19 cells
            # beside a panel of 40 on a screen of 60).
            s.send("B")
            s.wait_for(lambda sc: "\nCome here to   " in sc, what="the prose beside the panel")
            rows = [r[:20].rstrip() for r in self.page_rows(s)]
            self.assertEqual(rows[:2], ["Welcome to the", "capsule"])
            self.assertEqual(" ".join(rows[rows.index("Come here to"):rows.index("Lists")]), PROSE)
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
