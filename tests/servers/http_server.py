#!/usr/bin/env python3
"""Loopback HTTP server for the web tests.

Listens on 127.0.0.1 at a free port and prints the port on the first line of
standard output. It stops when its standard input ends (the test closed it or
went away) or after a fixed lifetime, whichever comes first.

Paths:
  /page.html       HTML with two links, one absolute path and one relative
  /page.xhtml      the same page as XHTML, application/xhtml+xml
  /first.html, /sub/second.html   the pages they lead to
  /doc.pdf         bytes with Content-Type application/pdf
  /notype          a text body without any Content-Type header
  /emptytype       a text body with an empty Content-Type
  /redirect        302 to /doc.pdf
  /loop            302 to itself, for ever
  /tofile          302 to file:///etc/hostname
  /toftp           302 to ftp://127.0.0.1:1/x
  /missing         404 with a small text body
  /unsized         64 KiB of "x" with no Content-Length, ended by closing
  /huge            announces a Content-Length of 300 MiB, sends a few bytes
  /sneaky?to=LOC   HEAD answers text/html; GET redirects to LOC (file://...)
  /moved           302 to /sub/index.html, whose links are relative
  /dir/based.html  a page with a relative <base href="../sub/">
  /plain.txt       text/plain with markup characters in it
  /charset?cs=X    the two-link page with Content-Type charset X, as sent
  /koi8            a KOI8-R page that names its charset only in the header
"""

import http.server
import os
import urllib.parse
import socketserver
import sys
import threading

LIFETIME_SECONDS = 300

PDF = b"%PDF-1.4\n\x00\x01\x02\xff\xfe binary \r\n\x00end\n"

PAGE = b"""<html><head><title>Two links</title></head><body>
<h1>Hello</h1>
<p>References in the text come first. See <a href="/first.html">the first</a>
and <a href="sub/second.html?x=1">the second</a>.</p>
</body></html>
"""

XHTML = (b'<?xml version="1.0" encoding="utf-8"?>\n'
         b'<html xmlns="http://www.w3.org/1999/xhtml">' + PAGE[len(b"<html>"):])

SUB_INDEX = b"""<html><body><p>Moved here.
<a href="second.html?x=1">relative</a> <a href="../first.html">up</a></p></body></html>
"""

BASED = b"""<html><head><BASE HREF='../sub/'></head><body>
<p>Based page. <a href="second.html?x=1">by the base</a></p></body></html>
"""

KOI8 = "<html><body><p>\u041f\u0440\u0438\u0432\u0435\u0442</p></body></html>".encode("koi8-r")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, headers, body, length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = self.path
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        html = [("Content-Type", "text/html; charset=utf-8")]
        if path == "/page.html":
            self.reply(200, html, PAGE)
        elif path == "/page.xhtml":
            self.reply(200, [("Content-Type", "application/xhtml+xml; charset=utf-8")], XHTML)
        elif path == "/first.html":
            self.reply(200, html, b"<html><body>first</body></html>")
        elif path.startswith("/sub/second.html"):
            self.reply(200, html, b"<html><body>second</body></html>")
        elif path == "/doc.pdf":
            self.reply(200, [("Content-Type", "application/pdf")], PDF)
        elif path == "/notype":
            self.reply(200, [], b"plain words without a type\n")
        elif path == "/emptytype":
            self.reply(200, [("Content-Type", "")], b"plain words with an empty type\n")
        elif path == "/redirect":
            self.reply(302, [("Location", "/doc.pdf")], b"")
        elif path == "/loop":
            self.reply(302, [("Location", "/loop")], b"")
        elif path == "/tofile":
            self.reply(302, [("Location", "file:///etc/hostname")], b"")
        elif path == "/unsized":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            if self.command != "HEAD":
                for _ in range(16):
                    self.wfile.write(b"x" * 4096)
            self.close_connection = True
        elif path == "/huge":
            self.reply(200, [("Content-Type", "application/octet-stream")], b"abc",
                       length=300 << 20)
            self.close_connection = True
        elif path == "/toftp":
            self.reply(302, [("Location", "ftp://127.0.0.1:1/x")], b"")
        elif path.startswith("/sneaky?"):
            if self.command == "HEAD":
                self.reply(200, [("Content-Type", "text/html")], b"")
            else:
                self.reply(302, [("Location", query["to"][0])], b"")
        elif path == "/moved":
            self.reply(302, [("Location", "/sub/index.html")], b"")
        elif path == "/sub/index.html":
            self.reply(200, html, SUB_INDEX)
        elif path == "/dir/based.html":
            self.reply(200, html, BASED)
        elif path == "/plain.txt":
            self.reply(200, [("Content-Type", "text/plain")], b"<b>not bold</b> & <a href=x>no link</a>\n")
        elif path.startswith("/charset?"):
            self.reply(200, [("Content-Type", "text/html; charset=" + query["cs"][0])], PAGE)
        elif path == "/koi8":
            self.reply(200, [("Content-Type", "text/html; charset=KOI8-R")], KOI8)
        else:
            self.reply(404, [("Content-Type", "text/plain")], b"not here\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()

    def stop_on_eof():
        try:
            sys.stdin.buffer.read()
        finally:
            os._exit(0)

    threading.Thread(target=stop_on_eof, daemon=True).start()
    threading.Timer(LIFETIME_SECONDS, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
