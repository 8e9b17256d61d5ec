"""Gopher through the real binary in tmux: a real gophernicus serving the
fixture tree, and a small scripted server for what a well-behaved server
never sends (and for a search, which the real server cannot run)."""

import os
import socket
import sys
import threading
import time
import unittest

from tmuxdriver import SOURCE_DIR, Session, assert_terminal_restored

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
import gopher_real  # noqa: E402

FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "gopher")


class Scripted:
    """Answers each selector with fixed bytes; records every request. Binds
    `host`, 127.0.0.1 or ::1; stops by itself after `lifetime` seconds."""

    def __init__(self, routes, lifetime=120, host="127.0.0.1"):
        self.routes = routes
        self.requests = []
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop_at = time.monotonic() + lifetime
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while time.monotonic() < self.stop_at:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                if self.sock.fileno() < 0:
                    return
                continue
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while not data.endswith(b"\n"):
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except socket.timeout:
                    pass
                selector = data.rstrip(b"\r\n").decode("latin-1")
                self.requests.append(selector)
                answer = self.routes.get(selector.split("\t")[0], b"3Not here\t\terror.host\t1\r\n")
                if callable(answer):
                    answer = answer(selector)
                try:
                    conn.sendall(answer)
                except OSError:
                    pass

    def url(self, selector="", kind="1"):
        return f"gopher://127.0.0.1:{self.port}/{kind}{selector}"

    def close(self):
        self.stop_at = 0
        self.sock.close()


class RealServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.server = gopher_real.GopherServer(FIXTURES)
            cls.server.__enter__()
        except Exception as e:  # gophernicus or socat missing
            raise unittest.SkipTest(f"no real gopher server: {e}")
        cls.base = f"gopher://127.0.0.1:{cls.server.port}"

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def test_browse_follow_back_forward_reload_save(self):
        with Session([self.base + "/1/"], width=100, height=30) as s:
            screen = s.wait_for("About this server")
            self.assertIn("(TXT)  1   About this server", screen)
            self.assertIn("(MAP)  2   A sub menu", screen)
            self.assertIn("           Welcome to the fixture menu.", screen)
            s.command("1")
            screen = s.wait_for("HST: (02)")
            self.assertIn(self.base + "/0/about.txt", screen.split("\n")[0])
            s.send("b")
            s.wait_for("HST: (01)")
            s.send("f")
            s.wait_for("HST: (02)")
            s.send("b")
            s.wait_for("HST: (01)")
            s.command("2")
            s.wait_for(lambda sc: "HST: (02)" in sc and "/1/sub" in sc.split("\n")[0],
                       what="sub menu")
            s.send("R")
            s.wait_for(lambda sc: "HST: (02)" in sc and "Loading" not in sc, what="reload")
            s.send("b")
            s.wait_for("HST: (01)")
            for want in ["about.txt", "about.txt.1"]:
                s.command("w 1")
                s.wait_for("File saved to: " + os.path.join(s.save_dir, want))
            with open(os.path.join(FIXTURES, "about.txt"), "rb") as f:
                original = f.read()
            with open(os.path.join(s.save_dir, "about.txt.1"), "rb") as f:
                self.assertEqual(f.read().replace(b"\r\n", b"\n"), original.replace(b"\r\n", b"\n"))
            # A binary item is saved, not shown.
            s.command("4")
            s.wait_for("File saved to: " + os.path.join(s.save_dir, "blob.bin"))
            self.assertIn("HST: (01)", s.screen())
            # An image item is drawn as braille.
            s.command("3")
            s.wait_for(lambda sc: any(0x2800 <= ord(c) <= 0x28FF for c in sc), what="braille")
            s.send("q")
            self.assertEqual(s.wait_exit(), 0)
            assert_terminal_restored(self, s)


class ScriptedServer(unittest.TestCase):
    def test_search_item_asks_and_sends_the_query(self):
        def results(selector):
            query = selector.split("\t", 1)[1] if "\t" in selector else ""
            return f"iResults for [{query}]\tx\ty\t0\r\n.\r\n".encode()

        srv = Scripted({})
        srv.routes[""] = f"7Find things\t/find\t127.0.0.1\t{srv.port}\r\n.\r\n".encode()
        srv.routes["/find"] = results
        try:
            with Session([srv.url()]) as s:
                s.wait_for("(FTS)  1   Find things")
                s.command("1")
                s.wait_for(lambda sc: sc.split("\n")[28].startswith("??"), what="query prompt")
                s.type(" foo bar ")
                s.send("Enter")
                screen = s.wait_for("Results for [ foo bar ]")
                self.assertIn("/1/find%09 foo bar", screen.split("\n")[0])
                self.assertIn("/find\t foo bar ", srv.requests)
                # The address with its "%09" survives a reload.
                s.send("R")
                s.wait_for(lambda sc: srv.requests.count("/find\t foo bar ") == 2, what="reload")
                s.send("q")
                s.wait_exit()
        finally:
            srv.close()

    def test_what_well_behaved_servers_never_send(self):
        cases = {
            "/nofinal": (b"0One\t/a\t127.0.0.1\t70\r\niinfo\r\n", "(TXT)  1   One"),
            "/short": (b"0Two fields\t/a\r\n1Three\t/b\thost\r\n.\r\n", "Two fields"),
            "/cronly": (b"iline one\rline two\r.\r", "line one"),
            "/garbage": (bytes(range(256)) * 4, "HST: (02)"),
            "/escape": (b"i\x1b]0;pwned\x07\x1b[31mred\x0e\tx\tx\t0\r\n.\r\n", "red"),
            "/empty": (b"", "HST: (02)"),
        }
        srv = Scripted({k: v[0] for k, v in cases.items()})
        try:
            with Session([srv.url("/nofinal")]) as s:
                s.wait_for("(TXT)  1   One")
                for sel, (_, want) in cases.items():
                    with self.subTest(selector=sel):
                        s.command(srv.url(sel))
                        s.wait_for(lambda sc: want in sc and "Loading" not in sc, what=want)
                        s.send("b")
                        s.wait_for("HST: (01)")
                # A refused connection is a message, and the page stays.
                dead = socket.socket()
                dead.bind(("127.0.0.1", 0))
                port = dead.getsockname()[1]
                dead.close()
                s.command(f"gopher://127.0.0.1:{port}/1/")
                s.wait_for("connection refused")
                self.assertIn("(TXT)  1   One", s.screen())
                s.send("q")
                self.assertEqual(s.wait_exit(), 0)
                out = s.output()
                self.assertNotIn(b"\x1b]0;pwned", out)
                self.assertNotIn(b"\x0e", out)
                assert_terminal_restored(self, s)
        finally:
            srv.close()

    def test_connection_closed_mid_menu(self):
        def half(selector):
            return b"0Complete\t/a\t127.0.0.1\t70\r\n0Cut off here\t/b\t127"

        srv = Scripted({"": half})
        try:
            with Session([srv.url()]) as s:
                screen = s.wait_for("Complete")
                self.assertIn("Cut off here", screen)  # three fields: an information line
                s.send("q")
                s.wait_exit()
        finally:
            srv.close()


if __name__ == "__main__":
    unittest.main()
