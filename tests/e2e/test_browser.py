"""The browser in a real terminal: screen, keys, commands, panel, signals and
every way out, driven through tmux."""

import os
import signal
import subprocess
import tempfile
import time
import unittest

from tmuxdriver import SOURCE_DIR, Session, assert_terminal_restored, wait_for_file


def big_file(directory, lines=200):
    path = os.path.join(directory, "big.txt")
    with open(path, "w") as f:
        for i in range(lines):
            f.write(f"line {i:04d}" + (" needle" if i in (3, 40, 150) else "") + "\n")
    return path


class FirstScreen(unittest.TestCase):
    def test_docs_directory_and_bars(self):
        docs = os.path.join(SOURCE_DIR, "docs")
        with Session([docs], width=100, height=30) as s:
            screen = s.wait_for("Current directory:")
            lines = screen.split("\n")
            self.assertTrue(lines[0].startswith("  ((( Quillmarsh )))  ▟ local://" + docs))
            self.assertIn("[1]   drwx", lines[2 + 1])
            self.assertIn("../", lines[3])
            self.assertRegex(lines[29], r"^ +HST: \(01\) - - - +\d+% Read$")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)

    def test_title_option_sets_and_pops_the_window_title(self):
        with Session(["-t", SOURCE_DIR]) as s:
            s.wait_for("Current directory:")
            s.signal(signal.SIGINT)
            self.assertEqual(s.wait_exit(), 130)
            out = s.output()
            self.assertIn(b"\033[22;0t\033]0;Quillmarsh\a", out)
            self.assertTrue(out.rstrip(b"\r\n").endswith(b"\033[23;0t"))
            assert_terminal_restored(self, s)


class ScrollingAndFind(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.path = big_file(self.dir)

    def test_both_ends_with_messages(self):
        with Session([self.path], width=80, height=24) as s:
            s.wait_for("line 0000")
            s.send("k")
            s.wait_for("You are already at the top")
            s.send("G")
            screen = s.wait_for("line 0199")
            self.assertIn("100% Read", screen)
            s.send("j")
            s.wait_for("You are already at the bottom")
            s.send("g")
            s.wait_for(lambda sc: sc.split("\n")[1].startswith("line 0000"), what="top")
            s.send("d")
            s.wait_for(lambda sc: sc.split("\n")[1].startswith("line 0018"), what="page down")
            s.send("u")
            s.wait_for(lambda sc: sc.split("\n")[1].startswith("line 0000"), what="page up")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)

    def test_find_next_and_previous(self):
        with Session([self.path], width=80, height=24) as s:
            s.wait_for("line 0000")
            s.prompt("/", "needle")
            s.wait_for(lambda sc: sc.split("\n")[1].startswith("line 0003 needle"), what="match 1")
            s.send("n")
            s.wait_for(lambda sc: sc.split("\n")[1].startswith("line 0040 needle"), what="match 2")
            s.send("n")
            s.wait_for(lambda sc: sc.split("\n")[1].startswith("line 0150 needle"), what="match 3")
            s.send("n")
            s.wait_for("The search path goes no further")
            s.send("N")
            s.wait_for(lambda sc: sc.split("\n")[1].startswith("line 0040"), what="back")
            # The match is shown in reverse video.
            self.assertIn("\033[7mneedle", s.screen(escapes=True))
            s.prompt("/", "absent")
            s.wait_for('No text matching "absent" was found')
            s.send("n")
            s.wait_for("The search is over before it has begun")
            s.send("q")
            s.wait_exit()


class PanelAndBookmarks(unittest.TestCase):
    def test_panel_states(self):
        with Session([SOURCE_DIR], width=100, height=30) as s:
            s.wait_for("Current directory:")
            s.send("B")
            s.wait_for("▞▀▀")
            s.send("Tab")
            screen = s.wait_gone("▞▀▀")
            self.assertIn("╎", screen)
            s.send("Tab")
            s.wait_for("▞▀▀")
            s.send("B")
            screen = s.wait_gone("▞▀▀")
            self.assertNotIn("╎", screen)
            s.send("q")
            s.wait_exit()

    def test_add_visit_delete_survive_a_restart(self):
        docs = os.path.join(SOURCE_DIR, "docs")
        with Session([docs]) as s:
            s.wait_for("Current directory:")
            s.command("a . My docs")
            s.wait_for("Bookmark added successfully")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            self.assertIn("[BOOKMARKS]\nMy docs=local://" + docs + "\n", s.config_text())
            config_dir = s.config_dir

            with Session([SOURCE_DIR], config_dir=config_dir) as t:
                t.wait_for("Current directory: " + SOURCE_DIR)
                t.send("B")
                t.wait_for("[0] My docs")
                t.command("b 0")
                t.wait_for("Current directory: " + docs)
                t.command("d 0")
                t.wait_for("Bookmark deleted successfully")
                # The panel is redrawn once the file is saved.
                t.wait_gone("[0] My docs")
                t.send("q")
                t.wait_exit()
                self.assertNotIn("BOOKMARKS", t.config_text())

    def test_unstorable_title_is_refused(self):
        with Session([SOURCE_DIR]) as s:
            s.wait_for("Current directory:")
            s.command("a . a[b")
            s.wait_for("Bookmark not added")
            s.send("q")
            s.wait_exit()
            self.assertNotIn("BOOKMARKS", s.config_text())


class Commands(unittest.TestCase):
    def test_set_check_and_messages(self):
        with Session([SOURCE_DIR]) as s:
            s.wait_for("Current directory:")
            for line, want in [
                ("set theme Inverse", 'theme is now set to "inverse"'),
                ("check theme", 'theme is set to: "inverse"'),
                ("set Theme normal", "Unable to set Theme, it does not exist"),
                ("set theme purple", 'Invalid setting for "theme"'),
                ("set configlocation /tmp", "Cannot set READ ONLY setting 'configlocation'"),
                ("check nosuch", 'Invalid: "nosuch" does not exist'),
                ("s", 'Unknown action "S"'),
                ("help me", 'Unknown action "HELP"'),
                ("w 3 name", "Unknown command structure"),
                ("999", "Invalid link id: 999"),
                ("foo://host", '"foo" is not a supported protocol'),
                ("12 13", 'Found "13", expected EOF'),
            ]:
                with self.subTest(line=line):
                    s.command(line)
                    s.wait_for(want)
            self.assertIn("theme=inverse\n", s.config_text())
            s.command("quit")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)

    def test_history_and_reload(self):
        with Session([SOURCE_DIR]) as s:
            s.wait_for("Current directory: " + SOURCE_DIR)
            s.send("b")
            s.wait_for("You are already at the beginning of history")
            s.command("1")
            s.wait_for("HST: (02)")
            s.send("b")
            s.wait_for("HST: (01)")
            s.send("f")
            s.wait_for("HST: (02)")
            s.send("f")
            s.wait_for("Your way is blocked by void, there is nothing forward")
            s.send("b")
            s.wait_for("HST: (01)")
            s.send("R")
            screen = s.wait_for("HST: (01)")
            self.assertIn("Current directory: " + SOURCE_DIR, screen)
            s.send("f")
            s.wait_for("HST: (02)")
            s.send("q")
            s.wait_exit()

    def test_left_and_right_do_nothing_up_scrolls_and_empty_command_line(self):
        with Session([SOURCE_DIR]) as s:
            s.wait_for("Current directory:")
            before = s.screen()
            s.send("Left")
            s.send("Right")
            time.sleep(0.3)
            self.assertEqual(s.screen(), before)
            s.send("Up")  # as "k" at the top
            s.wait_for("You are already at the top")
            s.command("   ")
            s.wait_gone("You are already at the top")
            self.assertEqual(s.screen().split("\n")[28].strip(), "")
            s.send("Down")  # as "j" on a page that fits
            s.wait_for("You are already at the bottom")
            s.send("q")
            s.wait_exit()


class Local(unittest.TestCase):
    def test_directory_listing_modes_and_order(self):
        d = tempfile.mkdtemp()
        os.mkdir(os.path.join(d, "sub"))
        for name in ["B", "a", "C", "10", "9"]:
            open(os.path.join(d, name), "w").close()
        os.symlink("sub", os.path.join(d, "link"))
        os.mkfifo(os.path.join(d, "pipe"))
        sticky = os.path.join(d, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        setuid = os.path.join(d, "suid")
        open(setuid, "w").close()
        os.chmod(setuid, 0o4755)
        setgid = os.path.join(d, "sgid")
        open(setgid, "w").close()
        os.chmod(setgid, 0o2755)
        os.symlink("/dev/null", os.path.join(d, "null"))
        with Session([d], height=40) as s:
            screen = s.wait_for("Current directory: " + d)
            lines = [l for l in screen.split("\n") if l.startswith("[")]
            names = [l[21:] for l in lines]
            self.assertEqual(names, ["../", "10", "9", "B", "C", "a", "link", "null", "pipe",
                                     "sgid", "sticky/", "sub/", "suid"])
            modes = {l[21:]: l[6:18].strip() for l in lines}
            self.assertTrue(modes["link"].startswith("L"))
            self.assertEqual(modes["pipe"][0], "p")
            self.assertEqual(modes["sticky/"], "dtrwxrwxrwx")
            self.assertEqual(modes["suid"], "urwxr-xr-x")
            self.assertEqual(modes["sgid"], "grwxr-xr-x")
            self.assertEqual(modes["sub/"], "drwxr-xr-x")
            # Link 5 is "C".
            s.command("5")
            s.wait_for("local://" + os.path.join(d, "C"))
            s.command("/dev")
            screen = s.wait_for("Current directory: /dev")
            self.assertRegex(screen, r"Dcrw-rw-rw- +null")
            s.send("q")
            s.wait_exit()

    def test_missing_path_and_control_characters(self):
        d = tempfile.mkdtemp()
        evil = os.path.join(d, "evil.txt")
        with open(evil, "wb") as f:
            f.write(b"before\x1b]0;pwned\x07\x0e\x9b after\n")
        with Session([evil]) as s:
            s.wait_for("before")
            screen = s.screen()
            self.assertIn("before\\033]0;pwned", screen)
            s.command("/nonexistent/x")
            s.wait_for("Invalid system path: /nonexistent/x")
            s.send("q")
            s.wait_exit()
            # Nothing of the file reached the terminal as a control byte.
            out = s.output()
            self.assertNotIn(b"\x1b]0;pwned", out)
            self.assertNotIn(b"\x0e", out)
            assert_terminal_restored(self, s)


class Signals(unittest.TestCase):
    def test_sigint_exits_130(self):
        with Session([SOURCE_DIR]) as s:
            s.wait_for("Current directory:")
            s.send("C-c")
            self.assertEqual(s.wait_exit(), 130)
            assert_terminal_restored(self, s)

    def test_suspend_and_resume_from_a_shell(self):
        with Session(shell=True) as s:
            s.wait_for("$")
            t = s.tmp
            s.type(f"stty -g > {t}/before; {s.command_line()} {SOURCE_DIR}")
            s.send("Enter")
            s.wait_for("Current directory:")
            s.send("C-z")
            s.wait_for("Stopped")
            self.assertEqual(s.pane_flag("alternate_on"), "0")
            s.type(f"stty -g > {t}/during.tmp; mv {t}/during.tmp {t}/during")
            s.send("Enter")
            self.assertTrue(wait_for_file(f"{t}/during"))
            with open(f"{t}/before") as a, open(f"{t}/during") as b:
                self.assertEqual(a.read(), b.read())
            s.type("fg")
            s.send("Enter")
            s.wait_for("Current directory:")
            self.assertEqual(s.pane_flag("alternate_on"), "1")
            s.send("j")
            s.send("q")
            # The new prompt, not one left on the screen from before.
            s.wait_for(lambda sc: sc.rstrip().endswith("shell$"), what="the shell's prompt")
            # Written aside and moved, so the file is never seen half written.
            s.type(f"echo EXIT=$? > {t}/status.tmp; mv {t}/status.tmp {t}/status")
            s.send("Enter")
            self.assertTrue(wait_for_file(f"{t}/status"))
            with open(f"{t}/status") as f:
                self.assertEqual(f.read().strip(), "EXIT=0")

    def test_resize_is_redrawn(self):
        with Session([SOURCE_DIR], width=100, height=30) as s:
            s.wait_for("Current directory:")
            s.resize(70, 20)
            s.wait_for(lambda sc: len(sc.split("\n")[0]) <= 70 and "HST" in sc.split("\n")[19],
                       what="redraw at 70x20")
            s.send("q")
            s.wait_exit()


class Exits(unittest.TestCase):
    def test_config_directory_cannot_be_created(self):
        with Session([SOURCE_DIR], env={"XDG_CONFIG_HOME": "/proc/qm/none"},
                     config_dir="/proc/qm/none") as s:
            self.assertEqual(s.wait_exit(), 3)
            self.assertIn("Error creating 'configlocation' directory:", s.screen())
            assert_terminal_restored(self, s)

    def test_config_file_cannot_be_written(self):
        with Session([SOURCE_DIR], env={"XDG_CONFIG_HOME": "/proc/self"},
                     config_dir="/proc/self") as s:
            self.assertEqual(s.wait_exit(), 4)
            self.assertIn("Error writing config file during bootup:", s.screen())
            assert_terminal_restored(self, s)

    def test_input_not_a_terminal_ends_with_status_6(self):
        # Standard input is not the terminal; the output still is.
        with Session([SOURCE_DIR], pre="sh -c '\"$@\" < /dev/null' sh ") as s:
            self.assertEqual(s.wait_exit(), 6)
            self.assertIn("Fatal error: Unable to set the terminal mode", s.screen())
            self.assertEqual(s.stty_before(), s.stty_after())
            self.assertEqual(s.pane_flag("alternate_on"), "0")

    def test_not_a_terminal(self):
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([os.environ.get("QM_BINARY", "build/quillmarsh"), SOURCE_DIR],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                               env={**os.environ, "XDG_CONFIG_HOME": os.path.join(d, "config"),
                                    "XDG_STATE_HOME": os.path.join(d, "state")})
        self.assertEqual(r.returncode, 6)


if __name__ == "__main__":
    unittest.main()
