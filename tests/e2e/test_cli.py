"""Options, help and the version line: the terminal is never touched."""

import os
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("QM_BINARY", "build/quillmarsh")

HELP = ("Quillmarsh - a browser for Gopher, Gemini and the text-oriented internet\n\n"
        "Usage:    quillmarsh [options] [address]\n\n"
        "Examples: quillmarsh\n"
        "          quillmarsh gopher://gopher.floodgap.com/\n"
        "          quillmarsh about:help\n\n"
        "Options:\n"
        "  -t             set the window title to 'Quillmarsh' while it runs (not every\n"
        "                 terminal supports this)\n"
        "  -v, --version  print the version and exit\n"
        "  -h, --help     print this help\n\n"
        "Without an address the setting homeurl is visited (about:home at first).\n"
        "Inside, ? shows the guide and q quits; man quillmarsh has the rest.\n")


def run(*args):
    # Nothing here visits a page, but nothing may ever write into the home
    # directory of whoever runs the tests either.
    with tempfile.TemporaryDirectory() as d:
        return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=20,
                              stdin=subprocess.DEVNULL,
                              env={**os.environ, "XDG_CONFIG_HOME": os.path.join(d, "config"),
                                   "XDG_STATE_HOME": os.path.join(d, "state")})


class Options(unittest.TestCase):
    def test_version(self):
        for flag in ["-v", "--v", "-v=true", "--version", "-version"]:
            with self.subTest(flag=flag):
                r = run(flag)
                self.assertEqual(r.returncode, 0)
                # The build field is filled: a commit, or the build date.
                self.assertRegex(r.stdout, r"^Quillmarsh \d+\.\d+\.\d+ - build "
                                           r"([0-9a-f]{7,40}|\d{4}-\d\d-\d\d)\n$")
                self.assertEqual(r.stderr, "")
                self.assertNotIn("\033", r.stdout)

    def test_help_and_unknown_options(self):
        for args, err_prefix in [(["-h"], ""), (["--help"], ""), (["-help"], ""),
                                 (["-x"], "flag provided but not defined: -x\n"),
                                 (["--nosuch", "gopher://h"],
                                  "flag provided but not defined: -nosuch\n")]:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                # All of the help on standard output; only the complaint
                # about the option on standard error.
                self.assertEqual(r.stdout, HELP)
                self.assertEqual(r.stderr, err_prefix)


if __name__ == "__main__":
    unittest.main()
