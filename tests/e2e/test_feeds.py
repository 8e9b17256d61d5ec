"""Subscriptions through the real binary in tmux: a gemlog on a loopback
Gemini server that gains an entry between checks, a phlog on a real
gophernicus, an Atom feed over Gemini, an RSS feed over loopback HTTP, a
permanent redirect, and a server that accepts and then says nothing."""

import datetime
import http.server
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

from tmuxdriver import SOURCE_DIR, Session, localhost_cert_dir, start_gemini_server

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "servers"))
import gopher_real  # noqa: E402

TODAY = datetime.datetime.now(datetime.timezone.utc).date()


def day(n):
    """The date n days before today, as the feeds write it."""
    return (TODAY - datetime.timedelta(days=n)).isoformat()


def rfc822(n):
    d = TODAY - datetime.timedelta(days=n)
    return d.strftime("%a, %d %b %Y 12:00:00 GMT")


GEMLOG = f"""# Marsh log
Some words first.
=> yesterday.gmi {day(1)} - Yesterday post
=> older.gmi {day(5)}: Older post
=> ancient.gmi {day(30)} Ancient post
=> /about.gmi About
"""

ATOM = f"""<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom"><title>Atom marsh</title>
<entry><title>Atom entry</title><link href="atom-entry.gmi"/><updated>{day(3)}T12:00:00Z</updated></entry>
<entry><title>Undated atom entry</title><link href="undated.gmi"/></entry>
</feed>
"""


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Silent:
    """Accepts connections on loopback and never says a word; gone after a
    bounded lifetime."""

    def __init__(self, lifetime=120):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(1)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.end = time.monotonic() + lifetime
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while time.monotonic() < self.end:
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except OSError:
                continue
        self.close()

    def close(self):
        self.end = 0
        for c in self.held:
            c.close()
        self.sock.close()


class Feeds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-feeds-")
        # The phlog, on a real Gopher server.
        root = os.path.join(cls.tmp, "gopher")
        os.makedirs(root)
        with open(os.path.join(root, "gophermap"), "w") as f:
            f.write(f"!Marsh phlog\n0{day(2)} Phlog entry\t/one.txt\n0{day(60)} Old phlog entry\t/old.txt\n")
        for name in ("one.txt", "old.txt"):
            with open(os.path.join(root, name), "w") as f:
                f.write("A phlog entry.\n")
        try:
            cls.gopher = gopher_real.GopherServer(root)
            cls.gopher.__enter__()
        except Exception as e:  # gophernicus or socat missing
            raise unittest.SkipTest(f"no real gopher server: {e}")
        # The gemlog, whose file changes between checks, the Atom feed and
        # the moved gemlog, on a Gemini server.
        cls.gemlog = os.path.join(cls.tmp, "gemlog.gmi")
        with open(cls.gemlog, "w") as f:
            f.write(GEMLOG)
        atom = os.path.join(cls.tmp, "atom.xml")
        with open(atom, "w") as f:
            f.write(ATOM)
        cls.certs = localhost_cert_dir("qm-feeds-certs-")
        routes = {
            "*": {"response": "20 text/gemini\r\n# An entry\n"},
            "log/": {"response": "20 text/gemini\r\n", "body_file": cls.gemlog},
            "atom.xml": {"response": "20 application/atom+xml\r\n", "body_file": atom},
            "old/": {"response": "31 /new/\r\n"},
            "for-now/": {"response": "30 /new/\r\n"},
            "to-web/": {"response": "31 http://127.0.0.1:1/feed\r\n"},
            "ask/": {"response": "10 Your name\r\n"},
            "cert/": {"response": "60 Identify yourself\r\n"},
            "new/": {"response": f"20 text/gemini\r\n# Moved log\n=> entry.gmi {day(1)} Moved entry\n"},
        }
        cls.gemini, port = start_gemini_server(cls.certs, {
            "cert": os.path.join(cls.certs, "cert.pem"), "key": os.path.join(cls.certs, "key.pem"),
            "routes": routes, "lifetime": 500})
        cls.capsule = f"gemini://127.0.0.1:{port}/"
        # The RSS feed, over loopback HTTP.
        web = os.path.join(cls.tmp, "web")
        os.makedirs(web)
        cls.http = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0),
            lambda *a: Quiet(*a, directory=web))
        hport = cls.http.server_address[1]
        cls.web = f"http://127.0.0.1:{hport}/"
        with open(os.path.join(web, "feed.rss"), "w") as f:
            f.write(f"""<rss version="2.0"><channel><title>RSS marsh</title>
<item><title>RSS entry</title><link>{cls.web}rss-entry.html</link><pubDate>{rfc822(4)}</pubDate></item>
<item><title>Old RSS entry</title><link>{cls.web}old.html</link><pubDate>{rfc822(10)}</pubDate></item>
</channel></rss>""")
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()
        cls.silent = Silent()

    @classmethod
    def tearDownClass(cls):
        cls.silent.close()
        cls.http.shutdown()
        cls.gemini.kill()
        cls.gemini.wait(timeout=10)
        cls.gopher.__exit__(None, None, None)
        shutil.rmtree(cls.certs, ignore_errors=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def session(self, address, dirs):
        return Session([address], config_dir=dirs["config"], settings={"webmode": "none", "session": "off"},
                       env={"XDG_STATE_HOME": dirs["state"], "XDG_DATA_HOME": dirs["data"], "TZ": "UTC"})

    def message(self, s, text, timeout=10.0):
        return s.wait_for(lambda sc: text in sc.split("\n")[s.height - 2], timeout, text)

    def test_subscribe_read_restart_refresh_and_failures(self):
        base = tempfile.mkdtemp(prefix="qm-feeds-run-")
        self.addCleanup(shutil.rmtree, base, True)
        dirs = {k: os.path.join(base, k) for k in ("config", "state", "data")}
        subs = os.path.join(dirs["data"], "quillmarsh", "subscriptions.gmi")
        log = self.capsule + "log/"
        with self.session(log, dirs) as s:
            s.wait_for("Some words first")
            s.command("sub")
            self.message(s, "Subscribed to Marsh log: 3 entries")
            s.command("sub " + log)
            self.message(s, "Already subscribed to Marsh log")
            s.command(f"subscribe gopher://127.0.0.1:{self.gopher.port}/1/")
            self.message(s, "Subscribed to Marsh phlog: 2 entries")
            s.command("sub " + self.capsule + "atom.xml")
            self.message(s, "Subscribed to Atom marsh: 2 entries")
            s.command("sub " + self.web + "feed.rss")
            self.message(s, "Subscribed to RSS marsh: 2 entries")
            s.command("sub " + self.capsule + "old/")
            self.message(s, "Subscribed to Moved log: 1 entries")
            # A temporary redirect leaves the address as it was; checks
            # follow Gemini redirects only, and neither ask nor identify.
            s.command("sub " + self.capsule + "for-now/")
            self.message(s, "Subscribed to Moved log: 1 entries")
            s.command("unsubscribe " + self.capsule + "for-now/")
            self.message(s, "Unsubscribed from Moved log")
            for route, said in (("to-web/", "Redirect to another protocol: http://127.0.0.1:1/feed"),
                                ("ask/", "The feed asks for input: Your name"),
                                ("cert/", "The feed asks for a client certificate: Identify yourself")):
                s.command("sub " + self.capsule + route)
                self.message(s, "Not subscribed: " + said)
            s.command("sub " + self.capsule + "about.gmi")
            self.message(s, "No dated entries here; subscribed to new links on the page")
            s.command("unsubscribe " + self.capsule + "about.gmi")
            self.message(s, "Unsubscribed from An entry")

            # Only the recent posts are unread: no flood of old ones.
            s.command("feeds")
            screen = s.wait_for("6 unread in 5 feeds")
            for shown in ("## " + day(1), "Marsh log: Yesterday post", "Marsh log: Older post",
                          "Marsh phlog: Phlog entry", "Atom marsh: Atom entry", "RSS marsh: RSS entry",
                          "Moved log: Moved entry"):
                self.assertIn(shown, screen)
            for hidden in ("Ancient post", "Old phlog entry", "Undated atom entry", "Old RSS entry"):
                self.assertNotIn(hidden, screen)
            # The permanent redirect changed the stored address.
            with open(subs) as f:
                text = f.read()
            self.assertIn(self.capsule + "new/ Moved log", text)
            self.assertNotIn(self.capsule + "old/", text)

            # next walks them, oldest first, each marked read.
            s.command("next")
            s.wait_for(lambda sc: "older.gmi" in sc.split("\n")[0], what="the older post")
            s.command("next")
            s.wait_for(lambda sc: "rss-entry.html" in sc or "webmode" in sc, what="the RSS entry")
            s.command("feeds")
            s.wait_for("4 unread in 5 feeds")
            # Following an entry from the page marks it read too.
            s.command("1")
            s.wait_for("An entry")
            s.command("feeds")
            s.wait_for("3 unread in 5 feeds")
            s.command("read 1")
            s.wait_for("2 unread in 5 feeds")
            s.command("unread 1")  # link 1 is now another entry, unread already
            s.wait_for("2 unread in 5 feeds")
            s.command("feeds all")
            screen = s.wait_for("Older post (read)")
            s.command("read all")
            s.wait_for("0 unread in 5 feeds")
            s.command("feeds")
            s.wait_for("0 unread in 5 feeds")
            s.command("unread 1")
            self.message(s, "Invalid link id: 1")

            # The gemlog gains an entry; a check by hand finds it.
            with open(self.gemlog, "a") as f:
                f.write(f"=> today.gmi {day(0)} Today post\n")
            s.command("feeds refresh")
            self.message(s, "Feeds: 1 new in 1 feeds", timeout=30)
            s.command("feeds")
            screen = s.wait_for("1 unread in 5 feeds")
            self.assertIn("Marsh log: Today post", screen)
            s.command("subscriptions")
            # "5 feeds" is on the feeds page too, still on screen while
            # this one loads.
            screen = s.wait_for(lambda sc: "about:subscriptions" in sc.split("\n")[0] and "5 feeds" in sc
                                and "Loading" not in sc, what="the subscriptions page")
            self.assertIn("Marsh phlog (phlog, 2 entries, checked ", screen)
            self.assertIn("Atom marsh (Atom, 2 entries", screen)
            self.assertIn("RSS marsh (RSS, 2 entries", screen)
            self.assertIn("Marsh log (gemlog, 4 entries", screen)
            s.command("q")
            self.assertEqual(s.wait_exit(), 0)

        # By hand, a feed on a server that never answers.
        with open(subs, "a") as f:
            f.write(f"=> gemini://127.0.0.1:{self.silent.port}/ Silent log\n")
        with self.session(self.capsule + "about.gmi", dirs) as s:
            s.wait_for("An entry")
            # The silent feed is being checked in the background: keys and
            # pages go on meanwhile.
            s.command("feeds")
            screen = s.wait_for("1 unread in 6 feeds", timeout=5)
            self.assertIn("Marsh log: Today post", screen)
            state = os.path.join(dirs["state"], "quillmarsh", "feeds")
            deadline = time.monotonic() + 40
            while time.monotonic() < deadline:
                with open(state) as f:
                    if "The server sent nothing" in f.read():
                        break
                time.sleep(0.2)
            s.command("feeds")
            s.wait_for(f"Silent log: last check failed on {day(0)}: The server sent nothing for 15 "
                       "seconds; giving up")
            s.command("q")
            self.assertEqual(s.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
