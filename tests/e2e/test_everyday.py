"""What a reader uses every day, in a real terminal: links chosen with Tab
and followed with Enter, an address copied to the terminal's clipboard,
prompts left with Esc and recalled with Up, a key file of one's own, local
gemtext, the panel beside the plain layout, and `up` past a missing
index."""

import os
import shutil
import tempfile
import unittest

from tmuxdriver import Session, localhost_cert_dir, message_row, start_gemini_server, write_config


def setUpModule():
    global CERT_DIR
    CERT_DIR = localhost_cert_dir("qm-everyday-certs-")


def tearDownModule():
    shutil.rmtree(CERT_DIR, ignore_errors=True)


HEIGHT = 30
PANEL = "\u259e"  # the focused panel's top left corner


def message(screen):
    return message_row(screen, HEIGHT).rstrip()


class Everyday(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-everyday-")
        self.index = os.path.join(self.dir, "index.gmi")
        with open(self.index, "w") as f:
            f.write("# Home\n\n=> a.txt The first\n=> sub/b.gemini The second\n")
        os.mkdir(os.path.join(self.dir, "sub"))
        with open(os.path.join(self.dir, "sub", "b.gemini"), "w") as f:
            f.write("# Page B\n=> ../index.gmi Home again\n")
        with open(os.path.join(self.dir, "a.txt"), "w") as f:
            f.write("text of a\n")
        self.server = None

    def tearDown(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def gemini(self, routes):
        config = {"lifetime": 120, "cert": os.path.join(CERT_DIR, "cert.pem"),
                  "key": os.path.join(CERT_DIR, "key.pem"), "routes": routes}
        self.server, port = start_gemini_server(self.dir, config)
        return f"gemini://127.0.0.1:{port}/"

    def quit(self, s):
        s.send("q")
        self.assertEqual(s.wait_exit(), 0)

    def test_tab_tab_enter_follows_the_second_link_of_a_local_gemtext_file(self):
        second = "local://" + os.path.join(self.dir, "sub", "b.gemini")
        with Session([self.index], height=HEIGHT, settings={"session": "off"}) as s:
            s.wait_for("The second")
            s.send("Tab")
            s.wait_for(lambda sc: message(sc) == "[1] local://" + os.path.join(self.dir, "a.txt"),
                       what="the first link's address")
            s.send("Tab")
            s.wait_for(lambda sc: message(sc) == "[2] " + second, what="the second link's address")
            # Its row is reversed from the "[" to the end of the label.
            row = s.screen(escapes=True).split("\n")[4]
            self.assertIn("\x1b[7m[2]   The second\x1b[", row)
            self.assertNotIn("\x1b[7m", s.screen(escapes=True).split("\n")[3])
            s.send("Enter")
            s.wait_for("# Page B")
            self.assertIn(second, s.lines()[0])
            # Its own link is relative to it, and followed too.
            s.command("1")
            s.wait_for("The first")
            self.quit(s)

    def test_y_copies_to_the_clipboard(self):
        with Session([self.index], height=HEIGHT, settings={"session": "off"}) as s:
            s.tmux("set-option", "-s", "set-clipboard", "on")
            s.wait_for("The second")
            s.send("y")
            page = "local://" + self.index
            s.wait_for(lambda sc: message(sc) == "Copied " + page, what="the copy said")
            s.wait_for(lambda _: s.tmux("show-buffer", check=False).stdout == page, what="the buffer")
            s.send("Tab")
            s.send("y")
            link = "local://" + os.path.join(self.dir, "a.txt")
            s.wait_for(lambda sc: message(sc) == "Copied " + link, what="the link copied")
            s.wait_for(lambda _: s.tmux("show-buffer", check=False).stdout == link, what="the buffer")
            self.quit(s)

    def test_esc_closes_every_prompt_silently(self):
        base = self.gemini({"ask": {"response": "10 Your name\r\n"},
                            "*": {"response": "20 text/plain\r\nsomewhere\n"}})
        with Session([self.index], height=HEIGHT, settings={"session": "off"}) as s:
            s.wait_for("The second")
            s.prompt(":", "3", enter=False)
            s.send("Escape")
            s.wait_for(lambda sc: message(sc) == "", what="the command line gone")
            # The next line starts afresh: no "3" is left in it.
            s.command("check 2")
            s.wait_for(lambda sc: message(sc).startswith("[2] "), what="check 2")
            s.prompt("/", "Home", enter=False)
            s.send("C-g")
            s.wait_for(lambda sc: message(sc) == "", what="find gone")
            s.prompt(":", "", enter=False)
            s.send("C-d")
            s.wait_for(lambda sc: message(sc) == "", what="the empty command line gone")
            s.command(base + "ask")
            s.wait_for("Your name?")
            s.type("Ann")
            s.send("Escape")
            s.wait_for(lambda sc: message(sc) == "", what="the question gone")
            self.assertNotIn("EOF", s.screen())
            self.assertIn("local://" + self.index, s.lines()[0])
            self.quit(s)

    def test_a_command_is_recalled_after_a_restart(self):
        state = os.path.join(self.dir, "state")
        env = {"XDG_STATE_HOME": state}
        with Session([self.index], height=HEIGHT, env=env, settings={"session": "off"}) as s:
            s.wait_for("The second")
            s.command("check 2")
            s.wait_for(lambda sc: message(sc).startswith("[2] "), what="check 2")
            self.quit(s)
        with open(os.path.join(state, "quillmarsh", "commands")) as f:
            self.assertEqual(f.read(), "check 2\n")
        self.assertEqual(os.stat(os.path.join(state, "quillmarsh", "commands")).st_mode & 0o777, 0o600)
        with Session([self.index], height=HEIGHT, env=env, settings={"session": "off"}) as s:
            s.wait_for("The second")
            s.prompt(":", "", enter=False)
            s.send("Up")
            s.wait_for(lambda sc: message(sc) == ": check 2", what="the command recalled")
            # Edited in the middle: a character inserted before the last.
            s.send("Left")
            s.type("1")
            s.wait_for(lambda sc: message(sc) == ": check 12", what="the line edited")
            s.send("BSpace")
            s.send("Enter")
            s.wait_for(lambda sc: message(sc).startswith("[2] "), what="check 2 again")
            self.quit(s)

    def test_a_key_file_binds_and_unbinds(self):
        config = os.path.join(self.dir, "config")
        write_config(config, {"savelocation": self.dir, "session": "off"})
        os.makedirs(os.path.join(config, "quillmarsh"))
        with open(os.path.join(config, "quillmarsh", "keys"), "w") as f:
            f.write("# mine\nunbind q\nbind x quit\nbind M-1 bookmarks\nbind Hyper-q top\n")
        with Session([self.index], height=HEIGHT, config_dir=config) as s:
            s.wait_for(lambda sc: message(sc) == 'keys line 5: unknown key "Hyper-q"', what="the note")
            s.send("M-1")
            s.wait_for(PANEL, what="the panel opened")
            # q quits no more: the panel still closes after it.
            s.send("q")
            s.send("M-1")
            s.wait_gone(PANEL)
            s.send("x")
            self.assertEqual(s.wait_exit(), 0)

    def test_the_panel_beside_the_plain_layout_hides_no_text(self):
        words = " ".join(f"w{i:03d}" for i in range(60))
        path = os.path.join(self.dir, "long.txt")
        with open(path, "w") as f:
            f.write(words + " END\n")
        with Session([path], width=100, height=HEIGHT, settings={"session": "off"}) as s:
            s.wait_for("END")
            s.send("B")
            screen = s.wait_for(PANEL, what="the panel")
            text = "".join(line[:60] for line in screen.split("\n")[1:9])
            self.assertIn("END", text)
            self.assertIn("w059", text)
            self.quit(s)

    def test_up_twice_past_a_missing_index(self):
        base = self.gemini({"a/b/c.gmi": {"response": "20 text/gemini\r\n# Deep page\n"},
                            "a/": {"response": "20 text/gemini\r\n# Index of a\n"}})
        with Session([base + "a/b/c.gmi"], height=HEIGHT, settings={"session": "off"}) as s:
            s.wait_for("# Deep page")
            s.command("up")
            s.wait_for(lambda sc: message(sc) != "" and "Loading" not in message(sc), what="up failed")
            self.assertIn("# Deep page", s.screen())
            s.command("up")
            s.wait_for("# Index of a")
            self.assertIn(base + "a/", s.lines()[0])
            self.quit(s)


if __name__ == "__main__":
    unittest.main()
