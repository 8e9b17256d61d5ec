"""The guide inside the program and a first start that works offline: "?",
"help" and ":?" show about:help with nothing to connect to; its generated
pages; about:home and the new defaults, and stored old defaults taken as
unset; a remote page cannot lead to a built-in page."""

import os
import shutil
import subprocess
import tempfile
import unittest

from tmuxdriver import (Session, localhost_cert_dir, message_row, start_gemini_server,
                        write_config)

GUIDE_TITLE = "# The Quillmarsh guide"
OLD_HOME = "gopher://gopher.quillmarsh.org:70/1/user-guide.map"
OLD_SEARCH = "gopher://gopher.quillmarsh.org:70/7/v2/vs"
NEW_SEARCH = "gopher://gopher.floodgap.com/7/v2/vs"
SETTINGS = ["configlocation", "defaultscheme", "homeurl", "layout", "maxwidth", "savelocation",
            "searchengine", "showimages", "telnetcommand", "theme", "tlscertificate", "tlskey",
            "webmode"]


def offline():
    """A prefix that runs the program without any network but loopback,
    when this machine allows it; else nothing (the guide is in the binary
    either way)."""
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    return "unshare -n " if probe.returncode == 0 else ""


def title(screen):
    return screen.split("\n")[0]


class Guide(unittest.TestCase):
    def test_help_key_and_commands_show_the_guide_offline(self):
        with Session([], pre=offline(), settings={"defaultscheme": "gemini"}) as s:
            s.wait_for(lambda sc: "about:home" in title(sc), what="the start page")
            for way in ["?", "help", "?:"]:
                with self.subTest(way=way):
                    s.command("home")
                    s.wait_for(lambda sc: "about:home" in title(sc) and "Keys to begin with" in sc,
                               what="home again")
                    if way == "?":
                        s.send("?")
                    else:
                        s.command(way.rstrip(":"))
                    # The frame goes out whole, but the terminal may be read
                    # before it has taken all of it: the message row is the
                    # last of the frame to change.
                    screen = s.wait_for(lambda sc: GUIDE_TITLE in sc and "Loading" not in message_row(sc),
                                        what="the guide, loaded")
                    self.assertIn("about:help", title(screen))
                    self.assertIn("Getting started", screen)
            # A page of the contents, by its number.
            s.command("1")
            screen = s.wait_for("# Getting started")
            self.assertIn("about:help/getting-started", title(screen))
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_the_settings_page_names_every_setting(self):
        with Session(["about:help/settings"], width=160, height=200) as s:
            screen = s.wait_for("## Every setting")
            screen = s.wait_for("### webmode")
            for key in SETTINGS:
                self.assertIn("### " + key + "\n", screen + "\n")
            self.assertIn("* Default: about:home", screen)
            self.assertIn("* Default: " + NEW_SEARCH, screen)

    def test_the_keys_and_commands_pages(self):
        config = tempfile.mkdtemp(prefix="qm-help-keys-")
        try:
            write_config(config, {})
            os.makedirs(os.path.join(config, "quillmarsh"))
            with open(os.path.join(config, "quillmarsh", "keys"), "w") as f:
                f.write("bind x home\nbind M-h help\nunbind R\n")
            with Session(["about:help/keys"], width=160, height=120, config_dir=config) as s:
                screen = s.wait_for("## Every action and its keys")
                self.assertIn("* help (?, M-h): show the user guide", screen)
                self.assertIn("* home (x): go to the home address", screen)
                self.assertIn("* reload (no key): ", screen)
                self._commands(s)
        finally:
            shutil.rmtree(config, ignore_errors=True)

    def _commands(self, s):
            s.command("about:help/commands")
            screen = s.wait_for("## Every command")
            self.assertIn("### help (?)", screen)


class FirstStart(unittest.TestCase):
    def check(self, s, setting):
        s.command("check " + setting)
        return message_row(s.wait_for(f"{setting} is set to: "))

    def test_defaults_and_stored_old_defaults(self):
        cases = [
            ("a fresh configuration", None, "about:home", NEW_SEARCH),
            ("the old defaults stored", {"homeurl": OLD_HOME, "searchengine": OLD_SEARCH},
             "about:home", NEW_SEARCH),
            ("other values stored", {"homeurl": "about:bookmarks",
                                     "searchengine": "gopher://127.0.0.1:7/7/find"},
             "about:bookmarks", "gopher://127.0.0.1:7/7/find"),
        ]
        for name, stored, home, search in cases:
            with self.subTest(name):
                config = os.path.join(tempfile.mkdtemp(prefix="qm-help-config-"), "config")
                if stored is not None:
                    write_config(config, stored)
                with Session([], config_dir=config) as s:
                    screen = s.wait_for(lambda sc: home in title(sc), what=home)
                    self.assertIn(f'"{search}"', self.check(s, "searchengine"))
                    self.assertIn(f'"{home}"', self.check(s, "homeurl"))
                    # The next save writes what is in force.
                    s.command("set theme inverse")
                    s.wait_for('theme is now set to "inverse"')
                    s.send("q")
                    self.assertEqual(s.wait_exit(), 0)
                    text = s.config_text()
                    self.assertIn(f"\nhomeurl={home}\n", text)
                    self.assertIn(f"\nsearchengine={search}\n", text)
                    self.assertNotIn("quillmarsh.org", text)
                shutil.rmtree(os.path.dirname(config), ignore_errors=True)

    def test_bookmarks_page(self):
        with Session(["about:bookmarks"]) as s:
            s.wait_for("There are no bookmarks yet")
            s.command("a about:help The guide")
            s.wait_for("Bookmark added successfully")
            s.send("R")
            s.wait_for("[1]   The guide  about:help")
            s.command("1")
            s.wait_for(GUIDE_TITLE)


class RemotePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = localhost_cert_dir("qm-help-")
        routes = {"": {"response": "20 text/gemini\r\n# Remote\n=> about:help The guide\n"},
                  "go": {"response": "31 about:help\r\n"}}
        cls.server, port = start_gemini_server(cls.certs, {
            "cert": os.path.join(cls.certs, "cert.pem"), "key": os.path.join(cls.certs, "key.pem"),
            "routes": routes, "lifetime": 300})
        cls.capsule = f"gemini://127.0.0.1:{port}/"

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait(timeout=10)
        shutil.rmtree(cls.certs, ignore_errors=True)

    def test_no_link_or_redirect_to_a_built_in_page(self):
        with Session([self.capsule]) as s:
            s.wait_for("# Remote")
            s.command("1")
            screen = s.wait_for('"about" is not a supported protocol')
            self.assertIn(self.capsule, title(screen))
            s.command(self.capsule + "go")
            s.wait_for("Follow redirect (y/n): about:help?")
            s.type("y")
            screen = s.wait_for(lambda sc: "not a supported protocol" in sc
                                or "Remote pages" in sc, what="the redirect refused")
            self.assertNotIn(GUIDE_TITLE, screen)


class NoTerminal(unittest.TestCase):
    def test_nothing_on_standard_output(self):
        with Session([]) as s:  # only for its directories
            env = {**os.environ, **s.env}
            r = subprocess.run([s.binary], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=20, env=env)
        self.assertEqual(r.returncode, 6)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"Fatal error: Unable to set the terminal mode\n")


if __name__ == "__main__":
    unittest.main()
