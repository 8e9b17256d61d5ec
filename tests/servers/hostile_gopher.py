#!/usr/bin/env python3
"""A hostile Gopher server for tests: loopback only, threaded, bounded
lifetime. It sends, by selector, what a broken or malicious peer can.

Usage:
    python3 hostile_gopher.py [LIFETIME_SECONDS]

Listens on 127.0.0.1 at a free port and prints the port on the first line of
standard output; exits by itself after LIFETIME_SECONDS (default 120). Every
request (the bytes before the first line feed, without a carriage return
there, at most 64 KiB) is appended
to standard error as one line of hexadecimal.

Selectors (the text before the first tab; the item type is the client's
business, so "/big" is a text document as gopher://H:P/0/big and a menu as
gopher://H:P/1/big):
    "" or "/"     a menu with control sequences in every display string and
                  selector (HOSTILE below), linking to every selector here
    /esc...       a text document that repeats the selector it got, with
                  HOSTILE around it
    /files/NAME   "saved body\\r\\n", for saving under a hostile name
    /sequences    a text document of sequences with text around each
                  (SEQUENCES below)
    /big          100 000 000 bytes of "A" without a line feed, then close
    /endless      "A" without end until the client goes (or the lifetime)
    /endless/slow the same, 64 KiB every SLOW_PAUSE seconds, so that the
                  visit lasts (it never reaches a size bound in a test's time)
    /links        a menu of LINK_LINES the shortest link items ("1", tab,
                  tab, "h", tab, "1", line feed): a response just under the
                  256 MiB bound that is all links
    /drip         one byte every DRIP_SECONDS, without end
    /drip/N       N bytes, one every DRIP_SECONDS, then close
    /silent       nothing at all, the connection held open
    /later        a short document: at once the first time, LATER_SECONDS
                  late every later time (a slow reload)
    /reset        half a menu, then a connection reset (SO_LINGER 0)
    /badutf8      a menu of invalid UTF-8 in display strings and selectors
    anything else an error item

The finger server next to this file shares the connection handling
(`Listener`) and the behaviours (`stream`, `drip`, `reset`, ...).
"""

import os
import socket
import struct
import sys
import threading
import time

IO_TIMEOUT = 10
DRIP_SECONDS = 2
BIG_BYTES = 100_000_000
LINK_LINES = ((256 << 20) - 1) // 7
SLOW_PAUSE = 0.05
LATER_SECONDS = 3

# Sequences a terminal acts on, each with a payload the program never writes
# itself: window title, clipboard, leaving the alternate screen (two forms),
# clearing, shift out, 8-bit CSI (raw, and as the code point U+009B),
# device control string, full reset, cursor position report, answerback,
# a hyperlink, a colour reset.
HOSTILE = (b"\x1b]0;pwned\x07" b"\x1b]52;c;cHduZWQ=\x07" b"\x1b[?1049l" b"\x1b[?47l"
           b"\x1b[2J" b"\x0e" b"\x9b31m" b"\xc2\x9b32m" b"\x1bP1$rpwned\x1b\\"
           b"\x1bc" b"\x1b[6n" b"\x05" b"\x7f" b"\x1b]8;;http://pwned/\x1b\\" b"\x1b[0m")


# Sequences with text right around them, as the text of /sequences: a
# title (OSC ended by BEL), a hyperlink (OSC 8 ended by ST), an escape with
# an intermediate, a character set designation, a CSI cut short by the end
# of its line, a lone escape at the end of a line, colours.
SEQUENCES = (b"title:\x1b]0;evil title\x07shown whole\r\n"
             b"link:\x1b]8;;http://x/\x1b\\the link text\x1b]8;;\x1b\\ after\r\n"
             b"esc-alone:\x1b :end\r\n"
             b"charset:\x1b(Bkept\r\n"
             b"cut:\x1b[1;\r\nnext line whole\r\n"
             b"lone at the end\x1b\r\n"
             b"\x1b[31mred\x1b[0m plain\r\n")


class Listener:
    """Accepts on 127.0.0.1 until the lifetime ends; `handle(conn, request)`
    runs on a thread of its own per connection."""

    def __init__(self, handle, lifetime):
        self.handle = handle
        self.deadline = time.monotonic() + lifetime
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.log_lock = threading.Lock()

    def alive(self):
        return time.monotonic() < self.deadline

    def run(self):
        sys.stdout.write("%d\n" % self.port)
        sys.stdout.flush()
        while self.alive():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
        self.sock.close()
        # Streams still running are cut off here.
        os._exit(0)

    def _serve(self, conn):
        with conn:
            conn.settimeout(IO_TIMEOUT)
            request = b""
            try:
                while b"\n" not in request and len(request) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
            except OSError:
                pass
            request = request.split(b"\n", 1)[0].rstrip(b"\r")
            with self.log_lock:
                sys.stderr.write(request.hex() + "\n")
                sys.stderr.flush()
            try:
                self.handle(self, conn, request)
            except OSError:
                pass  # the client went away


# Behaviours, shared with the finger server.

def stream(server, conn, total=None, byte=b"A", slow=False):
    """`total` bytes of `byte` (None: without end), then the caller closes;
    `slow`: in small blocks with a pause before each."""
    block = byte * (65536 if slow else 1 << 20)
    sent = 0
    while server.alive() and (total is None or sent < total):
        if slow:
            time.sleep(SLOW_PAUSE)
        n = len(block) if total is None else min(len(block), total - sent)
        conn.sendall(block[:n])
        sent += n


def drip(server, conn, count=None, byte=b"A"):
    sent = 0
    while server.alive() and (count is None or sent < count):
        conn.sendall(byte)
        sent += 1
        time.sleep(DRIP_SECONDS)


def silent(server, conn):
    conn.settimeout(0.2)
    while server.alive():
        try:
            if conn.recv(4096) == b"":
                return
        except socket.timeout:
            continue


def reset(conn, prefix):
    conn.sendall(prefix)
    time.sleep(0.2)  # let the prefix arrive before the reset overtakes it
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def menu(port):
    def item(kind, display, selector):
        return b"%s%s\t%s\t127.0.0.1\t%d\r\n" % (kind, display, selector, port)

    lines = [
        b"i" + HOSTILE + b" info line\tfake\t(NULL)\t0\r\n",
        item(b"0", b"Hostile link " + HOSTILE, b"/esc" + HOSTILE),
        item(b"0", b"Save me", b"/files/report\x1b]0;x\x07.txt"),
        item(b"0", b"Big", b"/big"),
        item(b"0", b"Endless", b"/endless"),
        item(b"0", b"Drip", b"/drip"),
        item(b"0", b"Silent", b"/silent"),
        item(b"1", b"Reset", b"/reset"),
        item(b"1", b"Bad UTF-8", b"/badutf8"),
        item(HOSTILE[:1], b"Type is an escape", b"/esc-type"),
        b".\r\n",
    ]
    return b"".join(lines)


LATER_LOCK = threading.Lock()
LATER_COUNT = [0]


def handle(server, conn, request):
    selector = request.split(b"\t", 1)[0]
    if selector in (b"", b"/"):
        conn.sendall(menu(server.port))
    elif selector.startswith(b"/esc"):
        conn.sendall(b"You asked for [" + selector + b"]\r\n" + HOSTILE + b"end of page\r\n")
    elif selector == b"/sequences":
        conn.sendall(SEQUENCES)
    elif selector.startswith(b"/files/"):
        conn.sendall(b"saved body\r\n")
    elif selector == b"/big":
        stream(server, conn, BIG_BYTES)
    elif selector == b"/links":
        block = b"1\t\th\t1\n" * 65536
        for _ in range(LINK_LINES // 65536):
            conn.sendall(block)
        conn.sendall(b"1\t\th\t1\n" * (LINK_LINES % 65536))
    elif selector == b"/endless":
        stream(server, conn)
    elif selector == b"/endless/slow":
        stream(server, conn, slow=True)
    elif selector == b"/drip":
        drip(server, conn)
    elif selector.startswith(b"/drip/"):
        drip(server, conn, int(selector[len(b"/drip/"):]))
    elif selector == b"/silent":
        silent(server, conn)
    elif selector == b"/later":
        with LATER_LOCK:
            LATER_COUNT[0] += 1
            first = LATER_COUNT[0] == 1
        if not first:
            time.sleep(LATER_SECONDS)
        conn.sendall(b"Reloaded page, answer %d\r\n" % LATER_COUNT[0])
    elif selector == b"/reset":
        reset(conn, b"iBefore the reset\tx\tx\t0\r\n0Cut")
    elif selector == b"/badutf8":
        conn.sendall(b"iBad \xff\xfe \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82 end"
                     b"\tx\tx\t0\r\n"
                     b"1Link \xff\xc3\t/\xff\xc3\x28\t127.0.0.1\t%d\r\n.\r\n" % server.port)
    else:
        conn.sendall(b"3Not here\t\terror.host\t1\r\n.\r\n")


def main():
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    lifetime = float(sys.argv[1]) if len(sys.argv) == 2 else 120
    Listener(handle, lifetime).run()


if __name__ == "__main__":
    main()
