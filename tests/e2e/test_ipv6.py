"""IPv6 addresses through the real binary in tmux: a Gemini and a Gopher
server on ::1 reached by bracketed addresses, the title bar showing the
brackets, the pin kept under the address in full, and the configuration
file refusing what it cannot hold. Skipped where ::1 cannot be bound."""

import os
import shutil
import socket
import tempfile
import time
import unittest

from test_gopher import Scripted
from tmuxdriver import (Session, gemini_server_log, make_localhost_cert, message_row,
                        start_gemini_server)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(ipv6_loopback(), "::1 cannot be bound here")
class Ipv6(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-ipv6-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_gemini_on_six(self):
        make_localhost_cert(self.tmp, names="IP:::1")
        log = os.path.join(self.tmp, "log")
        routes = {"": {"response": "20 text/gemini\r\n# On six\n=> /next Next\n"},
                  "next": {"response": "20 text/plain\r\nthe next page\n"}}
        config = {"host": "::1", "log": log, "lifetime": 60, "routes": routes,
                  "cert": os.path.join(self.tmp, "cert.pem"), "key": os.path.join(self.tmp, "key.pem")}
        server, port = start_gemini_server(self.tmp, config)
        try:
            start = f"gemini://[::1]:{port}/"
            with Session([start]) as s:
                screen = s.wait_for("# On six")
                self.assertIn(start, screen.split("\n")[0])
                s.command("1")
                screen = s.wait_for("the next page")
                self.assertIn(f"gemini://[::1]:{port}/next", screen.split("\n")[0])
                requests = [bytes.fromhex(e["request"]).decode() for e in gemini_server_log(log)]
                self.assertEqual(requests, [f"gemini://[::1]:{port}/\r\n",
                                            f"gemini://[::1]:{port}/next\r\n"])
                self.assertEqual({e["sni"] for e in gemini_server_log(log)}, {"-"})
                # The pin is saved under the address in full, "-" for ":".
                deadline = time.monotonic() + 10
                while "0-0-0-0-0-0-0-1=" not in s.config_text() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn("\n0-0-0-0-0-0-0-1=", s.config_text())
                # The configuration file cannot hold the brackets.
                s.command("add . six")
                s.wait_for(lambda sc: message_row(sc).startswith(
                    'Bookmark not added: the configuration file cannot hold "[" or "]"'),
                    what="the bookmark refused")
                s.command(f"set homeurl {start}")
                s.wait_for(lambda sc: message_row(sc).startswith(
                    'Setting not changed: the configuration file cannot hold "[" or "]"'),
                    what="the setting refused")
                self.assertNotIn("[::1]", s.config_text())
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)
        finally:
            server.kill()
            server.wait(timeout=10)

    def test_gopher_on_six(self):
        server = Scripted({}, lifetime=60, host="::1")
        server.routes.update({
            "": f"iWelcome on six\t\t\t0\r\n0About\t/about\t::1\t{server.port}\r\n.\r\n".encode(),
            "/about": b"about this server\r\n"})
        try:
            # A bracketed address without a scheme takes the default one.
            with Session([f"[::1]:{server.port}"]) as s:
                screen = s.wait_for("Welcome on six")
                self.assertIn(f"gopher://[::1]:{server.port}/1", screen.split("\n")[0])
                # The menu names its host bare; the link puts it in brackets.
                s.command("check 1")
                s.wait_for(f"[1] gopher://[::1]:{server.port}/0/about")
                s.command("1")
                screen = s.wait_for("about this server")
                self.assertIn(f"gopher://[::1]:{server.port}/0/about", screen.split("\n")[0])
                self.assertEqual(server.requests, ["", "/about"])
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
