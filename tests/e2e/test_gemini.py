"""Gemini through the real binary in tmux, against the loopback test server
with certificates made for the run: pins, refusals, purge, servers showing
a pinned certificate that is not theirs, renewal of a pin whose date passed, redirects, prompts, saved documents, client certificates and
hostile header texts."""

import hashlib
import os
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest

from tmuxdriver import (SOURCE_DIR, Session, assert_terminal_restored, gemini_server_log,
                        start_gemini_server, write_config)

LOGO = os.path.join(SOURCE_DIR, "tests", "fixtures", "gopher", "logo.png")
PDF = b"%PDF-1.4\n\x00\x01\x02\xff\xfe binary \r\n\x00end\n"
HOSTS = "DNS:localhost,IP:127.0.0.1"

CERTS = None  # directory of the certificates made in setUpModule

CA_CONFIG = """[ca]
default_ca = throwaway
[throwaway]
dir = .
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = copy
[anything]
commonName = supplied
"""

EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=CERTS, check=True, capture_output=True, timeout=60)


def signed(name, san=None, start=None, end=None):
    """A certificate issued by the throwaway CA; `start`/`end` set validity
    dates that `req -x509` cannot."""
    req = ["req", *EC_KEY, "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr"]
    if san:
        req += ["-addext", "subjectAltName=" + san]
    openssl(*req)
    dates = ["-startdate", start, "-enddate", end] if start else ["-days", "3650"]
    openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
            "-in", name + ".csr", "-out", name + ".pem", "-notext", *dates)


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="qm-gemini-certs-")
    os.mkdir(os.path.join(CERTS, "newcerts"))
    open(os.path.join(CERTS, "index.txt"), "w").close()
    with open(os.path.join(CERTS, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(CERTS, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG)
    for name in ("valid", "changed"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                "-subj", "/CN=localhost", "-addext", "subjectAltName=" + HOSTS,
                "-keyout", name + ".key", "-out", name + ".pem")
    openssl("req", "-x509", *EC_KEY, "-days", "3650", "-subj", "/CN=Throwaway CA",
            "-keyout", "ca.key", "-out", "ca.pem")
    signed("expired", HOSTS, "20000101000000Z", "20010101000000Z")
    signed("future", HOSTS, "20900101000000Z", "20910101000000Z")
    signed("otherhost", "DNS:other.example")
    signed("second", HOSTS)
    signed("client")
    # "second" with one byte of its signature changed.
    with open(cert("second")) as f:
        der = bytearray(ssl.PEM_cert_to_DER_cert(f.read()))
    der[-1] ^= 1
    with open(cert("broken"), "w") as f:
        f.write(ssl.DER_cert_to_PEM_cert(bytes(der)))
    # Chains: the server's own certificate first. An expired one followed
    # by a valid one; "changed" (a key of its own) showing the certificate
    # of "valid" or of the CA that did not issue it; a certificate the CA
    # issued, whole or with a broken signature, with the CA after it.
    for chain, parts in (("expired-then-second", ("expired", "second")),
                         ("expired-then-otherhost", ("expired", "otherhost")),
                         ("changed-then-valid", ("changed", "valid")),
                         ("changed-then-ca", ("changed", "ca")),
                         ("second-then-ca", ("second", "ca")),
                         ("broken-then-ca", ("broken", "ca"))):
        with open(cert(chain), "w") as out:
            for p in parts:
                with open(cert(p)) as f:
                    out.write(f.read())


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def cert(name):
    return os.path.join(CERTS, name + ".pem")


def key(name):
    return os.path.join(CERTS, name + ".key")


def fingerprint(name):
    """The pin the browser writes for a certificate: SHA-1 of its DER bytes."""
    with open(cert(name)) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return ":".join("%02X" % b for b in hashlib.sha1(der).digest())


def pin(name):
    """The pin as stored: fingerprint, ";", notAfter in UTC."""
    out = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", cert(name)],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    end = time.strptime(out.strip().split("=", 1)[1], "%b %d %H:%M:%S %Y GMT")
    return fingerprint(name) + ";" + time.strftime("%Y%m%d%H%M%SZ", end)


def gemini_page(text):
    return "20 text/gemini\r\n" + text


class GeminiServer:
    """gemini_server.py on a free loopback port, for at most `lifetime` s."""

    def __init__(self, routes, cert_name="valid", key_name=None, **extra):
        self.dir = tempfile.mkdtemp(prefix="qm-gemini-srv-")
        self.log = os.path.join(self.dir, "log")
        config = {"log": self.log, "lifetime": 120, "cert": cert(cert_name),
                  "key": key(key_name or cert_name), "routes": routes}
        config.update(extra)
        try:
            self.proc, self.port = start_gemini_server(self.dir, config)
        except AssertionError:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.base = f"gemini://127.0.0.1:{self.port}/"

    def entries(self):
        """(request bytes or None, client certificate fingerprint or None)."""
        out = []
        for fields in gemini_server_log(self.log):
            req = None if fields["request"] == "-" else bytes.fromhex(fields["request"])
            cc = None if fields["client_cert"] == "-" else fields["client_cert"]
            out.append((req, cc))
        return out

    def requests(self):
        return [r for r, _ in self.entries() if r]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class GeminiCase(unittest.TestCase):
    def setUp(self):
        self.servers = []
        self.tmp = tempfile.mkdtemp(prefix="qm-gemini-test-")
        self.start = os.path.join(self.tmp, "start.txt")
        with open(self.start, "w") as f:
            f.write("the start page\n")

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def serve(self, routes, cert_name="valid", **extra):
        server = GeminiServer(routes, cert_name, **extra)
        self.servers.append(server)
        return server


    def wait_pin(self, s, name, timeout=10.0):
        """Waits until the configuration file pins 127.0.0.1 to `name`."""
        want = "127.0.0.1=" + pin(name) + "\n"
        deadline = time.monotonic() + timeout
        text = ""
        while time.monotonic() < deadline:
            try:
                text = s.config_text()
            except FileNotFoundError:
                text = ""
            if "[CERTS]\n" in text and want in text:
                return text
            time.sleep(0.05)
        self.fail(f"pin {want!r} not written; configuration:\n{text}")

    def quit(self, s):
        s.send("q")
        self.assertEqual(s.wait_exit(), 0)


class Pins(GeminiCase):
    def test_first_visit_pins_and_numbered_links_are_followed(self):
        server = self.serve({
            "": {"response": gemini_page(
                "# Welcome\n=> /next Next page\n=> gopher://127.0.0.1:1/1/ Elsewhere\nplain\n")},
            "next": {"response": gemini_page("# The next page\n")},
        })
        with Session([server.base]) as s:
            screen = s.wait_for("# Welcome")
            self.assertIn("[1]   Next page", screen)
            self.assertIn("[2]   Elsewhere", screen)
            self.assertIn(server.base, screen.split("\n")[0])
            self.wait_pin(s, "valid")
            s.command("1")
            s.wait_for("# The next page")
            self.assertIn(f"gemini://127.0.0.1:{server.port}/next\r\n".encode(), server.requests())
            s.wait_for("HST: (02)")
            self.quit(s)
            assert_terminal_restored(self, s)

    def test_changed_certificate_is_refused_until_purged(self):
        # One host on two ports shares one pin.
        first = self.serve({"*": {"response": gemini_page("# First server\n")}}, "valid")
        changed = self.serve({"*": {"response": gemini_page("# Changed server\n")}}, "changed")
        with Session([first.base]) as s:
            s.wait_for("# First server")
            self.wait_pin(s, "valid")
            s.command(changed.base)
            screen = s.wait_for('No matching certificate was found for host "127.0.0.1"')
            self.assertIn("# First server", screen)
            self.assertEqual(changed.requests(), [], "a request went to a refused server")
            s.command("purge LOCALHOST")
            s.wait_for('Invalid host "localhost"')
            s.command("purge *")
            s.wait_for("All certificates have been purged")
            # The message is drawn before the file is written: wait for it.
            self.wait_config(s, lambda text: "[CERTS]" not in text)
            s.command(changed.base)
            s.wait_for("# Changed server")
            self.wait_pin(s, "changed")
            self.quit(s)

    def wait_config(self, s, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(s.config_text()):
                return
            time.sleep(0.05)
        self.fail("configuration file never matched: " + s.config_text())

    # The command scanner ends a number at its first dot, so "purge
    # 127.0.0.1" arrives as PURGE, the number 127 and ".0.0.1"; the pin of a
    # host written as an address must still be purged by name.
    def test_purge_of_an_address_host(self):
        server = self.serve({"*": {"response": gemini_page("# Pinned\n")}})
        with Session([server.base]) as s:
            s.wait_for("# Pinned")
            self.wait_pin(s, "valid")
            s.command("purge 127.0.0.1")
            try:
                s.wait_for('The certificate for "127.0.0.1" has been purged', timeout=3)
            finally:
                self.quit(s)

    def test_pins_against_servers_showing_another_certificate(self):
        # (server's chain, its key, pin before, text shown, pin written after)
        mismatch = 'No matching certificate was found for host "127.0.0.1"'
        passed, later = ";20000101000000Z", ";20900101000000Z"
        cases = [
            ("changed-then-valid", "changed", pin("valid"), mismatch, None),
            ("changed-then-ca", "changed", pin("ca"), mismatch, None),
            ("broken-then-ca", "second", pin("ca"), mismatch, None),
            ("expired-then-second", "expired", fingerprint("second"), mismatch, None),
            ("valid", None, fingerprint("changed") + later, mismatch, None),
            ("second-then-ca", "second", pin("ca"), "# Served", pin("ca")),
            ("second-then-ca", "second", fingerprint("ca"), "# Served", pin("ca")),
            ("valid", None, fingerprint("valid"), "# Served", pin("valid")),
            ("valid", None, fingerprint("changed") + passed, "# Served", pin("valid")),
        ]
        for i, (chain, key_name, before, want, after) in enumerate(cases):
            with self.subTest(chain=chain, pin=before):
                server = self.serve({"*": {"response": gemini_page("# Served\n")}}, chain,
                                    key_name=key_name)
                config = os.path.join(self.tmp, f"config-{i}")
                write_config(config, {"savelocation": self.tmp}, certs={"127.0.0.1": before})
                with Session([self.start], config_dir=config) as s:
                    s.wait_for("the start page")
                    s.command(server.base)
                    screen = s.wait_for(want)
                    if want == mismatch:
                        self.assertIn("the start page", screen)
                        self.assertEqual(server.requests(), [], "a request went to a refused server")
                        s.command("purge *")
                        s.wait_for("All certificates have been purged")
                        s.command(server.base)
                        s.wait_for("Cert [1] is expired" if chain.startswith("expired") else "# Served")
                        self.quit(s)
                        continue
                    self.wait_config(s, lambda text: f"127.0.0.1={after}\n" in text)
                    self.quit(s)

    def test_certificates_that_cannot_be_pinned(self):
        cases = [
            # Equal texts apart, so that each is a new message.
            ("expired", None, "Cert [1] is expired"),
            ("future", None, "Cert [1] is not valid yet"),
            ("expired-then-otherhost", "expired", "Cert [1] is expired"),
            ("otherhost", None, "Cert [1] hostname does not match"),
            ("expired-then-second", "expired", "Cert [1] is expired"),
        ]
        routes = {"*": {"response": gemini_page("# Should not show\n")}}
        servers = [(self.serve(routes, c, key_name=k), want) for c, k, want in cases]
        with Session([self.start]) as s:
            s.wait_for("the start page")
            for server, want in servers:
                with self.subTest(want=want):
                    s.command(server.base)
                    screen = s.wait_for(want)
                    self.assertIn("the start page", screen)
                    self.assertEqual(server.requests(), [])
            self.quit(s)
            self.assertNotIn("[CERTS]", s.config_text())

    def test_client_certificate_is_offered_once_configured(self):
        server = self.serve({"*": {"response": gemini_page("# Members only\n"),
                                   "no_client_cert": "60 Certificate wanted\r\n"}},
                            client_ca=cert("ca"))
        with Session([self.start]) as s:
            s.wait_for("the start page")
            s.command(server.base)
            s.wait_for(f"Identity for {server.base}? y: new, t: temporary, n: none")
            s.send("n")
            s.wait_for("[6] Client Certificate Required. Certificate wanted")
            s.command("set tlscertificate " + cert("client"))
            s.wait_for(f'tlscertificate is now set to "{cert("client")}"')
            s.command("set tlskey " + key("client"))
            s.wait_for(f'tlskey is now set to "{key("client")}"')
            s.command(server.base)
            s.wait_for("# Members only")
            self.assertEqual(server.entries()[-1][1], fingerprint("client"))
            # Where no identity is used, it is the identity "tlscertificate",
            # its name cut to 12 cells on the status bar.
            s.wait_for(lambda sc: "ID:tlscertifica " in sc.split("\n")[29], what="ID:tlscertifica")
            self.quit(s)


class Responses(GeminiCase):
    def test_redirect_followed_on_y_declined_on_n(self):
        target = self.serve({"there": {"response": gemini_page("# Over there\n")}})
        where = target.base + "there"
        server = self.serve({"": {"response": gemini_page("# Before\n")},
                             "go": {"response": f"31 {where}\r\n"}})
        with Session([server.base]) as s:
            s.wait_for("# Before")
            s.command(server.base + "go")
            s.wait_for(f"Follow redirect (y/n): {where}?")
            s.send("n")
            screen = s.wait_for("Redirect aborted")
            self.assertIn("# Before", screen)
            self.assertEqual(target.requests(), [])
            s.command(server.base + "go")
            s.wait_for(f"Follow redirect (y/n): {where}?")
            s.send("Y")
            screen = s.wait_for("# Over there")
            self.assertIn(where, screen.split("\n")[0])
            s.wait_for("HST: (02)")
            self.quit(s)

    def test_prompts_visit_the_address_with_the_answer(self):
        server = self.serve({
            "name": {"response": "10 Your name\r\n"},
            "name?Ann": {"response": gemini_page("# Hello Ann\n")},
            "pass": {"response": "11 Passphrase\r\n"},
            "pass?hunter2": {"response": "20 text/plain\r\nwelcome back\n"},
        })
        with Session([self.start]) as s:
            s.wait_for("the start page")
            s.command(server.base + "name")
            s.wait_for("Your name?")
            s.type("Ann")
            s.wait_for("Your name? Ann")
            s.send("Enter")
            s.wait_for("# Hello Ann")
            self.assertIn(f"gemini://127.0.0.1:{server.port}/name?Ann\r\n".encode(),
                          server.requests())
            # Status 11: the answer is read without echo.
            s.command(server.base + "pass")
            s.wait_for("Passphrase?")
            s.type("hunter2")
            time.sleep(0.5)
            self.assertNotIn("hunter2", s.screen())
            self.assertNotIn(b"hunter2", s.output())
            s.send("Enter")
            s.wait_for("welcome back")
            self.assertIn(f"gemini://127.0.0.1:{server.port}/pass?hunter2\r\n".encode(),
                          server.requests())
            self.quit(s)
            assert_terminal_restored(self, s)

    def test_documents_not_shown_are_saved(self):
        with open(LOGO, "rb") as f:
            logo = f.read()
        pdf = os.path.join(self.tmp, "doc.pdf")
        with open(pdf, "wb") as f:
            f.write(PDF)
        server = self.serve({
            "pics/logo.png": {"response": "20 image/png\r\n", "body_file": LOGO},
            "files/doc.pdf": {"response": "20 application/pdf\r\n", "body_file": pdf},
        })
        with Session([self.start], settings={"showimages": "false"}) as s:
            s.wait_for("the start page")
            for resource, name, body in (("pics/logo.png", "logo.png", logo),
                                         ("files/doc.pdf", "doc.pdf", PDF),
                                         ("files/doc.pdf", "doc.pdf.1", PDF)):
                with self.subTest(name=name):
                    path = os.path.join(s.save_dir, name)
                    s.command(server.base + resource)
                    screen = s.wait_for("File saved to: " + path)
                    self.assertIn("the start page", screen)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), body)
            self.assertIn("HST: (01)", s.screen())
            # Shown when images are: as braille, or the renderer's own
            # message while it cannot draw.
            s.command("set showimages true")
            s.wait_for('showimages is now set to "true"')
            s.command(server.base + "pics/logo.png")
            screen = s.wait_for("HST: (02)")
            body = "\n".join(screen.split("\n")[1:-2])
            self.assertTrue(any(0x2801 <= ord(c) <= 0x28FF for c in body)
                            or "Unable to render image." in body, body)
            self.quit(s)

    def test_hostile_header_texts_do_not_reach_the_terminal(self):
        server = self.serve({
            "ask": {"response": "10 \x1b]0;pwned\x07Name\r\n"},
            "move": {"response": "30 \x1b]0;pwned\x07gemini://127.0.0.1:1/\r\n"},
            "gone": {"response": "51 \x1b]0;pwned\x07\r\n"},
        })
        with Session([self.start]) as s:
            s.wait_for("the start page")
            s.command(server.base + "ask")
            s.wait_for("Name?")
            s.send("Enter")
            s.command(server.base + "move")
            s.wait_for("Follow redirect (y/n): ")
            s.send("n")
            s.wait_for("Redirect aborted")
            s.command(server.base + "gone")
            s.wait_for("[5] Permanent Failure. ")
            self.quit(s)
            out = s.output()
            self.assertNotIn(b"\x1b]0;pwned", out)
            self.assertNotIn(b"\x07Name", out)
            assert_terminal_restored(self, s)


if __name__ == "__main__":
    unittest.main()
