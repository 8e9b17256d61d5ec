#!/usr/bin/env python3
"""A hostile Finger server for tests: loopback only, threaded, bounded
lifetime. It answers, by the name asked for, what a broken or malicious
peer can.

Usage:
    python3 hostile_finger.py [LIFETIME_SECONDS]

Listens on 127.0.0.1 at a free port and prints the port on the first line of
standard output; exits by itself after LIFETIME_SECONDS (default 120). Every
query (the bytes before CR LF) is appended to standard error
as one line of hexadecimal.

Queries (the name before CR LF):
    ""        a user list with control sequences in every field (HOSTILE
              of hostile_gopher.py)
    big       100 000 000 bytes of "A" without a line feed, then close
    endless   "A" without end until the client goes (or the lifetime)
    endless.slow  the same, slowly (see hostile_gopher.py)
    drip      one byte every DRIP_SECONDS, without end
    drip.N    N bytes, one every DRIP_SECONDS, then close
    silent    nothing at all, the connection held open
    reset     half an answer, then a connection reset (SO_LINGER 0)
    badutf8   an answer of invalid UTF-8
    anyone else  "No such user\\r\\n"
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_gopher import (BIG_BYTES, HOSTILE, Listener, drip, reset,  # noqa: E402
                            silent, stream)


def handle(server, conn, request):
    name = request
    if name == b"":
        conn.sendall(b"Login    Name " + HOSTILE + b"\r\n"
                     b"pwn" + HOSTILE + b"   Mallory\r\n"
                     b"\x1b[?1049lPlan\x1b]0;pwned\x07\r\n")
    elif name == b"big":
        stream(server, conn, BIG_BYTES)
    elif name == b"endless":
        stream(server, conn)
    elif name == b"endless.slow":
        stream(server, conn, slow=True)
    elif name == b"drip":
        drip(server, conn)
    elif name.startswith(b"drip."):
        drip(server, conn, int(name[len(b"drip."):]))
    elif name == b"silent":
        silent(server, conn)
    elif name == b"reset":
        reset(conn, b"Login: reset\r\nPlan: cut")
    elif name == b"badutf8":
        conn.sendall(b"Login: \xff\xfe \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82 end\r\n")
    else:
        conn.sendall(b"No such user\r\n")


def main():
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    lifetime = float(sys.argv[1]) if len(sys.argv) == 2 else 120
    Listener(handle, lifetime).run()


if __name__ == "__main__":
    main()
