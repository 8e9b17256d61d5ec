"""Words in any script, and words that are keywords elsewhere, typed on the
command line of the real binary in tmux: kept in bookmarks across a restart
and sent to a search server as they were typed."""

import os
import unittest

from tmuxdriver import SOURCE_DIR, Session
from test_gopher import Scripted

DOCS = os.path.join(SOURCE_DIR, "docs")


def utf8(selector):
    """A selector the scripted server read as Latin-1, as the text it was."""
    return selector.encode("latin-1").decode("utf-8")


class Bookmarks(unittest.TestCase):
    def test_titles_in_cyrillic_with_keyword_words_survive_a_restart(self):
        titles = ["Программа курса home", "Zametki курс 2020 set", "Dimension Home"]
        with Session([DOCS]) as s:
            s.wait_for("Current directory:")
            for title in titles:
                with self.subTest(title=title):
                    s.command("a . " + title)
                    s.wait_for("Bookmark added successfully")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            with open(os.path.join(s.config_dir, ".quillmarsh.ini"), encoding="utf-8") as f:
                text = f.read()
            self.assertIn("[BOOKMARKS]\n" + "".join(
                f"{t}=local://{DOCS}\n" for t in titles), text)

            with Session([SOURCE_DIR], config_dir=s.config_dir) as t:
                t.wait_for("Current directory: " + SOURCE_DIR)
                t.send("B")
                screen = t.wait_for("[2] Dimension Home")
                self.assertIn("[0] Программа курса home", screen)
                self.assertIn("[1] Zametki курс 2020 set", screen)
                t.command("b 1")
                t.wait_for("Current directory: " + DOCS)
                t.send("q")
                self.assertEqual(t.wait_exit(), 0)


class Search(unittest.TestCase):
    def test_search_words_reach_the_server_as_typed(self):
        def results(selector):
            query = utf8(selector).split("\t", 1)[1] if "\t" in selector else ""
            return f"iResults for [{query}]\tx\ty\t0\r\n.\r\n".encode()

        srv = Scripted({"/find": results})
        try:
            with Session([SOURCE_DIR], settings={"searchengine": srv.url("/find", "7")}) as s:
                s.wait_for("Current directory:")
                for line, query in [("search Привет", "Привет"),
                                    ("search Help me, Привет мир", "Help me, Привет мир"),
                                    ("search home 東京\u3000大阪", "home 東京 大阪")]:
                    with self.subTest(line=line):
                        s.command(line)
                        s.wait_for(f"Results for [{query}]")
                        self.assertEqual(utf8(srv.requests[-1]), "/find\t" + query)
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)
        finally:
            srv.close()


if __name__ == "__main__":
    unittest.main()
