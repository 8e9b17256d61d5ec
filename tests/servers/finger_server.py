#!/usr/bin/env python3
"""A small Finger server for tests: loopback only, threaded, bounded lifetime.

Usage:
    python3 finger_server.py LOG [LIFETIME_SECONDS]

Listens on 127.0.0.1 at a free port and prints the port on the first line of
standard output. Each connection's query (everything up to and including the
first CR LF, at most 1024 bytes) is appended to LOG as one line of
hexadecimal. The answer to an empty query ("\\r\\n") is a list of users; the
answer to "NAME\\r\\n" is a plan for NAME. Both hold lines that look like
Gemini and Gopher links, which a browser must show as plain text. The server
exits by itself after LIFETIME_SECONDS (default 60).
"""

import os
import socket
import sys
import threading
import time

IO_TIMEOUT = 5


def answer(query):
    name = query.rstrip(b"\r\n").decode("latin-1")
    if not name:
        return b"Login    Name\r\nann      Ann Example\r\n=> gemini://127.0.0.1/ users\r\n"
    return ("Login: %s\r\nPlan:\r\n=> gemini://127.0.0.1/ not a link\r\n"
            "1Menu\t/\t127.0.0.1\t70\r\n" % name).encode("latin-1")


def serve(conn, log, lock):
    with conn:
        conn.settimeout(IO_TIMEOUT)
        query = b""
        try:
            while b"\r\n" not in query and len(query) < 1024:
                chunk = conn.recv(1024)
                if not chunk:
                    break
                query += chunk
        except OSError:
            pass
        with lock:
            with open(log, "a") as f:
                f.write(query.hex() + "\n")
        try:
            conn.sendall(answer(query))
        except OSError:
            pass


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    log = sys.argv[1]
    lifetime = float(sys.argv[2]) if len(sys.argv) == 3 else 60
    lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    sys.stdout.write("%d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, log, lock), daemon=True).start()
    listener.close()
    os._exit(0)


if __name__ == "__main__":
    main()
