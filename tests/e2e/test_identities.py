"""Identities through the real binary in tmux, against a loopback Gemini
server (tests/servers/identity_server.cpp) that asks for any client
certificate and logs, per request, the path and the SHA-256 fingerprint of
the certificate it was sent: the question a status 60 asks and its answers,
where a made identity goes and where it never goes, a refusal after one was
sent, the commands, the status bar and about:identities."""

import hashlib
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

from tmuxdriver import Session, localhost_cert_dir, message_row, wait_for_file

SERVER = os.environ.get("QM_IDENTITY_SERVER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "qm_identity_server")

CERTS = None


def setUpModule():
    global CERTS
    if not os.path.exists(SERVER):
        raise unittest.SkipTest("the identity test server is not built")
    CERTS = localhost_cert_dir("qm-identities-")


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def fingerprint_of(path):
    with open(path) as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


class IdentityServer:
    def __init__(self, *rules):
        self.dir = tempfile.mkdtemp(prefix="qm-id-srv-")
        self.log = os.path.join(self.dir, "log")
        port_file = os.path.join(self.dir, "port")
        self.proc = subprocess.Popen(
            [SERVER, os.path.join(CERTS, "cert.pem"), os.path.join(CERTS, "key.pem"),
             port_file, self.log, *rules],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_file(port_file, alive=lambda: self.proc.poll() is None):
            self.stop()
            raise AssertionError("the identity server did not start")
        with open(port_file) as f:
            self.port = int(f.read())
        self.base = f"gemini://127.0.0.1:{self.port}"

    def entries(self):
        """(path, fingerprint or None) per request so far."""
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [(p, None if fp == "-" else fp) for p, fp in (l.split("\t") for l in lines)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Identities(unittest.TestCase):
    def setUp(self):
        self.servers = []
        self.tmp = tempfile.mkdtemp(prefix="qm-id-test-")
        self.start = os.path.join(self.tmp, "start.txt")
        with open(self.start, "w") as f:
            f.write("the start page\n")

    def tearDown(self):
        for s in self.servers:
            s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def serve(self, *rules):
        server = IdentityServer(*rules)
        self.servers.append(server)
        return server

    def store(self, s):
        return os.path.join(s.home, ".local", "share", "quillmarsh", "identities")

    def fingerprint(self, s, name):
        return fingerprint_of(os.path.join(self.store(s), name + ".crt"))

    def status_bar(self, s):
        return s.lines()[s.height - 1]

    def wait_message(self, s, text):
        return s.wait_for(lambda sc: text in message_row(sc, s.height), what=text)

    def visit(self, s, address, want):
        s.command(address)
        return s.wait_for(want)

    def quit(self, s):
        s.send("q")
        self.assertEqual(s.wait_exit(), 0)

    def test_a_new_identity_goes_where_it_was_put_and_nowhere_else(self):
        server = self.serve("60:/")
        other = self.serve("60:/")
        with Session([self.start]) as s:
            s.wait_for("the start page")
            s.command(server.base + "/join/here?x=1")
            self.wait_message(s, f"Identity for {server.base}/join/? y: new, t: temporary, n: none")
            s.send("y")
            s.wait_for("Name of the new identity (the server sees it):")
            s.type("alice")
            s.send("Enter")
            s.wait_for("# Page /join/here")
            alice = self.fingerprint(s, "alice")
            self.assertEqual(server.entries(), [("/join/here", None), ("/join/here", alice)])
            s.wait_for(lambda sc: "ID:alice" in sc.split("\n")[s.height - 1], what="ID:alice")
            # Below the directory it goes unasked.
            self.visit(s, server.base + "/join/deeper/page", "# Page /join/deeper/page")
            self.assertEqual(server.entries()[-1], ("/join/deeper/page", alice))
            # Never to the parent directory, another port or another host:
            # each asks again; "n" and Ctrl-G show the server's answer.
            for address, srv, key in ((server.base + "/", server, "n"),
                                      (other.base + "/join/", other, "C-g"),
                                      (f"gemini://localhost:{server.port}/join/", server, "n")):
                s.command(address)
                self.wait_message(s, "Identity for ")
                self.assertEqual(srv.entries()[-1][1], None)
                s.send(key)
                self.wait_message(s, "[6] Client Certificate Required. Certificate wanted")
            self.assertEqual(len(server.entries()), 5)
            self.assertEqual(len(other.entries()), 1)
            self.quit(s)

    def test_temporary_and_station_identities(self):
        station = self.serve("60:/")
        with Session([self.start]) as s:
            s.wait_for("the start page")
            s.command(station.base + "/join/")
            self.wait_message(s, f"Identity for {station.base}/join/? y: new, t: temporary, n: none")
            s.send("y")
            s.wait_for("Name of the new identity (the server sees it):")
            s.type("bob")
            s.send("Enter")
            s.wait_for("# Page /join/")
            bob = self.fingerprint(s, "bob")
            # The capsule answers elsewhere on the same host and port.
            s.command(station.base + "/post/new")
            self.wait_message(
                s, f"Identity for {station.base}/post/? u: use bob, y: new, t: temporary, n: none")
            s.send("u")
            s.wait_for("# Page /post/new")
            self.assertEqual(station.entries()[-1], ("/post/new", bob))
            # A temporary identity, in memory only.
            s.command(station.base + "/guest/")
            self.wait_message(s, "Identity for ")
            s.send("t")
            s.wait_for("# Page /guest/")
            s.wait_for(lambda sc: "ID:temporary-" in sc.split("\n")[s.height - 1],
                       what="ID:temporary-1")
            path, temporary = station.entries()[-1]
            self.assertEqual(path, "/guest/")
            self.assertNotIn(temporary, (None, bob))
            self.assertEqual(sorted(os.listdir(self.store(s))),
                             ["bob.crt", "bob.key", "uses", "uses.lock"])
            with open(os.path.join(self.store(s), "uses")) as f:
                self.assertEqual(f.read(), f"{station.base}/join/ bob\n{station.base}/post/ bob\n")
            self.quit(s)

    def test_a_refusal_after_an_identity_names_it(self):
        server = self.serve("61:/members/", "60:/members/")
        with Session([self.start]) as s:
            s.wait_for("the start page")
            s.command(server.base + "/members/")
            self.wait_message(s, "Identity for ")
            s.send("y")
            s.wait_for("Name of the new identity (the server sees it):")
            s.type("carol")
            s.send("Enter")
            self.wait_message(s, "[6] Client Certificate Required. Not authorised (identity carol)")
            self.assertEqual([fp is None for _, fp in server.entries()], [True, False])
            self.assertIn("the start page", s.screen())
            self.quit(s)

    def test_commands_status_bar_and_the_identities_page(self):
        server = self.serve()
        page = server.base + "/a/b"
        # Wide enough for a message that names a key's path.
        with Session([self.start], width=180) as s:
            s.wait_for("the start page")
            s.command("identity new dave")
            self.wait_message(s, "Identities are used on Gemini pages only")
            self.visit(s, page, "# Page /a/b")
            self.assertEqual(server.entries()[-1], ("/a/b", None))
            for command, said in (("identity new", "Usage: identity new NAME [DAYS]"),
                                  ("identity new bad/name", 'Not a valid identity name: "bad/name"'),
                                  ("identity use nobody", 'No identity named "nobody"'),
                                  ("id frob", "Usage: identity, identity new NAME [DAYS], ")):
                s.command(command)
                self.wait_message(s, said)
            s.command("identity new dave 30")
            self.wait_message(s, f"Identity dave made and used on {server.base}/a/")
            s.command("identity new dave")
            self.wait_message(s, 'An identity named "dave" exists')
            s.send("R")
            s.wait_for(lambda sc: "ID:dave" in sc.split("\n")[s.height - 1], what="ID:dave")
            dave = self.fingerprint(s, "dave")
            self.assertEqual(server.entries()[-1], ("/a/b", dave))

            s.command("identity")
            screen = s.wait_for("## dave")
            self.assertIn("SHA-256 " + dave, screen)
            expiry = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 30 * 86400))
            self.assertIn("expires " + expiry, screen)
            self.assertIn(f"[1]   {server.base}/a/", screen)
            self.assertNotIn("ID:", self.status_bar(s))
            s.send("b")
            s.wait_for("# Page /a/b")

            s.command("identity stop")
            self.wait_message(s, f"Identity dave is no longer used on {server.base}/a/")
            s.command("identity stop")
            self.wait_message(s, f"No identity is used on {server.base}/a/b")
            s.command("identity forget dave")
            self.wait_message(s, "Forget identity dave and its 0 uses? (y/n)")
            s.send("y")
            self.wait_message(s, "Identity dave forgotten")
            self.assertFalse(os.path.exists(os.path.join(self.store(s), "dave.crt")))
            self.assertFalse(os.path.exists(os.path.join(self.store(s), "dave.key")))

            # An RSA certificate and key made elsewhere, used on this page only.
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                            "-subj", "/CN=eve", "-keyout", "eve.key", "-out", "eve.crt"],
                           cwd=self.tmp, check=True, capture_output=True, timeout=60)
            s.command(f"identity import eve {self.tmp}/eve.crt {self.tmp}/eve.key")
            self.wait_message(s, "Identity eve imported")
            s.command("identity use eve page")
            self.wait_message(s, f"Identity eve is used on {page}")
            s.send("R")
            s.wait_for(lambda sc: "ID:eve" in sc.split("\n")[s.height - 1], what="ID:eve")
            self.assertEqual(server.entries()[-1], ("/a/b", fingerprint_of(f"{self.tmp}/eve.crt")))
            self.visit(s, server.base + "/a/c", "# Page /a/c")
            self.assertEqual(server.entries()[-1], ("/a/c", None))
            # A key others may read stays at home.
            key = os.path.join(self.store(s), "eve.key")
            os.chmod(key, 0o644)
            self.visit(s, page, "# Page /a/b")
            self.wait_message(s, f"The key of identity eve can be read by others: chmod 600 {key}")
            self.assertEqual(server.entries()[-1], ("/a/b", None))
            self.assertNotIn("ID:", self.status_bar(s))
            self.quit(s)


if __name__ == "__main__":
    unittest.main()
