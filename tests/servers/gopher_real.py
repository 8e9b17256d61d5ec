#!/usr/bin/env python3
"""A real Gopher server for tests: Debian's gophernicus behind socat, on
127.0.0.1 only.

From Python (put tests/servers on sys.path):

    import gopher_real
    port = gopher_real.start("/path/to/root")  # e.g. tests/fixtures/gopher
    ...                                         # gopher://127.0.0.1:<port>/
    gopher_real.stop(port)                      # or stop() for all of them

or as a context manager:

    with gopher_real.GopherServer(root) as server:
        fetch(server.port)

From any other program (the C++ tests do this):

    python3 tests/servers/gopher_real.py ROOT [--lifetime SECONDS]

prints the port on one line once the server accepts connections, then
serves until its standard input closes or the lifetime (default 300 s)
ends, and stops the server. It exits with status 2, printing nothing on
standard output, when the server cannot be started (missing socat or
gophernicus).

What to expect from the server: `root` is copied to a fresh temporary
directory readable by the `_gophernicus` user, because gophernicus refuses
to run as root and drops to that user (only when started as root). It
serves one connection per process, forked by socat. It turns a menu's
"!title" line into an information item of its own, fills in host
127.0.0.1 and the port for menu lines without them, makes relative
selectors absolute, and sends text files with CR LF line ends. Scripts
are never run (-nx), so it has no search items; use a scripted server for
those.

Every server stops by itself after `lifetime` seconds even if nobody calls
stop(): socat runs under coreutils' timeout.
"""

import argparse
import atexit
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

GOPHERNICUS = "/usr/sbin/gophernicus"
SERVER_USER = "_gophernicus"
START_WAIT = 10.0  # seconds for the port to start accepting
STOP_WAIT = 5.0  # seconds for socat to go after SIGTERM


def available():
    """Whether socat, timeout and gophernicus are installed."""
    return bool(shutil.which("socat") and shutil.which("timeout")
                and os.access(GOPHERNICUS, os.X_OK))


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            # An empty selector: the forked server answers and goes.
            s.sendall(b"\r\n")
            s.settimeout(2.0)
            return s.recv(1) != b""
    except OSError:
        return False


def _copy_tree(root):
    """Copies root to a new temporary directory the server user can read."""
    base = tempfile.mkdtemp(prefix="qm-gopher-")
    served = os.path.join(base, "root")
    shutil.copytree(root, served, symlinks=False)
    for d in (base, served):
        os.chmod(d, 0o755)
    for parent, dirs, files in os.walk(served):
        for name in dirs:
            os.chmod(os.path.join(parent, name), 0o755)
        for name in files:
            os.chmod(os.path.join(parent, name), 0o644)
    return base, served


class GopherServer:
    """One gophernicus-behind-socat server on 127.0.0.1."""

    def __init__(self, root, lifetime=300):
        self.root = os.path.abspath(root)
        self.lifetime = int(lifetime)
        self.port = None
        self._proc = None
        self._base = None

    def start(self):
        if not available():
            raise RuntimeError("socat or gophernicus is not installed")
        if not os.path.isdir(self.root):
            raise RuntimeError("no such directory: %s" % self.root)
        self._base, served = _copy_tree(self.root)
        try:
            for _ in range(5):  # another process may take the free port first
                port = _free_port()
                exec_args = ("%s -h 127.0.0.1 -p %d -r %s -nv -nf -nm -ns -na -nt -nu -nx"
                             % (GOPHERNICUS, port, served))
                if os.geteuid() == 0:
                    pwd.getpwnam(SERVER_USER)  # fails clearly when it is missing
                    exec_args += ",su=" + SERVER_USER
                cmd = ["timeout", "-k", "5", str(self.lifetime), "socat",
                       "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % port,
                       "EXEC:" + exec_args]
                self._proc = subprocess.Popen(
                    cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, start_new_session=True)
                deadline = time.monotonic() + START_WAIT
                while time.monotonic() < deadline and self._proc.poll() is None:
                    if _accepts(port):
                        self.port = port
                        return port
                    time.sleep(0.05)
                self._kill()
            raise RuntimeError("the gopher server did not start")
        except BaseException:
            self.stop()
            raise

    def _kill(self):
        proc, self._proc = self._proc, None
        if proc is None:
            return
        # The process group is the one created for this server alone
        # (start_new_session): timeout, socat and the forked gophernicus.
        for sig, wait in ((signal.SIGTERM, STOP_WAIT), (signal.SIGKILL, STOP_WAIT)):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue

    def stop(self):
        self._kill()
        self.port = None
        if self._base:
            shutil.rmtree(self._base, ignore_errors=True)
            self._base = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


_servers = {}


def start(root, lifetime=300):
    """Starts a server for `root` and returns its port on 127.0.0.1."""
    server = GopherServer(root, lifetime)
    port = server.start()
    _servers[port] = server
    return port


def stop(port=None):
    """Stops the server on `port`, or every server started by start()."""
    ports = [port] if port is not None else list(_servers)
    for p in ports:
        server = _servers.pop(p, None)
        if server:
            server.stop()


atexit.register(stop)


def main():
    parser = argparse.ArgumentParser(description="Serve ROOT over Gopher on 127.0.0.1.")
    parser.add_argument("root")
    parser.add_argument("--lifetime", type=int, default=300)
    args = parser.parse_args()
    if not available():
        print("socat or gophernicus is not installed", file=sys.stderr)
        return 2
    server = GopherServer(args.root, args.lifetime)
    try:
        server.start()
    except Exception as e:  # reported, and the caller sees no port
        print(e, file=sys.stderr)
        return 2
    try:
        print(server.port, flush=True)
        deadline = time.monotonic() + args.lifetime
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([sys.stdin], [], [], min(left, 1.0))
            if ready and not sys.stdin.buffer.read1(4096):
                break  # the caller closed our input: it is done
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.exit(main())
