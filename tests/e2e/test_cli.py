"""Options, help and the version line: the terminal is never touched."""

import os
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("QM_BINARY", "build/quillmarsh")

HELP_OUT = ("Quillmarsh - a non-web browser\n\n"
            "Syntax:   quillmarsh [options] [url] \n\n"
            "Examples: quillmarsh gopher://gopher.quillmarsh.org\n"
            "          quillmarsh -t \n"
            "          quillmarsh -v\n\n"
            "Options: \n")
HELP_ERR = ("  -t\tSet the window title to 'Quillmarsh'. Can be used in a GUI environment, "
            "however not all terminals support this feature.\n"
            "  -v\tDisplay version information and exit\n")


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
        for flag in ["-v", "--v", "-v=true"]:
            with self.subTest(flag=flag):
                r = run(flag)
                self.assertEqual(r.returncode, 0)
                self.assertRegex(r.stdout, r"^Quillmarsh \S* - build \S*\n$")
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
                self.assertEqual(r.stdout, HELP_OUT)
                self.assertEqual(r.stderr, err_prefix + HELP_ERR)


if __name__ == "__main__":
    unittest.main()
