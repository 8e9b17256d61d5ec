#!/usr/bin/env python3
"""What the terminal costs: idle CPU, resize to redraw, launch to first page.

    python3 bench/terminal_figures.py [QUILLMARSH ...] [--runs N] [--idle SECONDS]

Each binary (default build/quillmarsh; give two to compare builds) runs in
a pseudo-terminal of its own (80x24, TERM=screen, a fresh configuration
directory), so every byte it writes is stamped on arrival without a
terminal emulator in between. Figures are medians over N runs (default 10):

  setup   from the start of the process to the switch to the alternate
          screen (the terminal's modes are set by then);
  launch  from the start of the process to the output that completes the
          first page: a four-item Gopher menu from a loopback server in this
          script;
  resize  from the new size set on the terminal (the kernel tells the
          program with SIGWINCH) to the first byte of the redraw; the size
          alternates between 80x24 and 100x30;
  idle    CPU time (user and system, with that of waited-for children)
          spent while the program shows its page and nothing happens, over
          --idle seconds (default 20), once per binary.
"""

import argparse
import fcntl
import os
import pty
import select
import socket
import statistics
import struct
import sys
import tempfile
import termios
import threading
import time

MENU = ("iA small menu\t\terror.host\t1\r\n"
        "0First text\t/one\t127.0.0.1\t{port}\r\n"
        "0Second text\t/two\t127.0.0.1\t{port}\r\n"
        "1Submenu\t/sub\t127.0.0.1\t{port}\r\n.\r\n")


def serve(lifetime):
    """A Gopher server on loopback answering every selector with MENU."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(lifetime)
    port = listener.getsockname()[1]

    def loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    conn.recv(4096)
                    conn.sendall(MENU.format(port=port).encode())
                except OSError:
                    pass

    threading.Thread(target=loop, daemon=True).start()
    return port


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


class Run:
    """The program in a pseudo-terminal; output read as it comes."""

    def __init__(self, binary, address):
        self.config = tempfile.mkdtemp(prefix="qm-figures-")
        env = {"XDG_CONFIG_HOME": self.config, "XDG_STATE_HOME": os.path.join(self.config, "state"),
               "TERM": "screen", "LANG": "C.UTF-8",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.start = time.monotonic()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(binary, [binary, address], env)
        set_size(self.fd, 24, 80)
        self.out = b""

    def read_until(self, predicate, timeout=10.0):
        """Reads until predicate(output) holds; the time it first held."""
        deadline = time.monotonic() + timeout
        while not predicate(self.out):
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no such output in time")
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    self.out += os.read(self.fd, 65536)
                except OSError:
                    raise RuntimeError("the program ended")
        return time.monotonic()

    def drain(self, quiet=0.2):
        while select.select([self.fd], [], [], quiet)[0]:
            try:
                self.out += os.read(self.fd, 65536)
            except OSError:
                return

    def cpu_ticks(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime, stime, cutime, cstime: fields 14 to 17 of the whole line.
        return sum(int(x) for x in fields[11:15])

    def close(self):
        os.write(self.fd, b"q")
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        os.close(self.fd)


def figures(binary, runs, idle):
    port = serve(lifetime=runs * 10 + idle + 60)
    address = f"gopher://127.0.0.1:{port}/1/"
    setup, launch, resize = [], [], []
    for _ in range(runs):
        r = Run(binary, address)
        try:
            setup.append(r.read_until(lambda out: b"\033[?1049h" in out) - r.start)
            done = r.read_until(lambda out: b"Submenu" in out and b"HST: (01)" in out)
            launch.append(done - r.start)
            r.drain()
            for rows, cols in [(30, 100), (24, 80)] * 2:
                r.out = b""
                asked = time.monotonic()
                set_size(r.fd, rows, cols)
                resize.append(r.read_until(lambda out: len(out) > 0) - asked)
                r.drain()
        finally:
            r.close()
    r = Run(binary, address)
    try:
        r.read_until(lambda out: b"Submenu" in out)
        r.drain(0.5)
        before = r.cpu_ticks()
        time.sleep(idle)
        ticks = r.cpu_ticks() - before
    finally:
        r.close()
    hz = os.sysconf("SC_CLK_TCK")
    return {
        "setup_ms": statistics.median(setup) * 1000,
        "launch_ms": statistics.median(launch) * 1000,
        "resize_ms": statistics.median(resize) * 1000,
        "resize_max_ms": max(resize) * 1000,
        "idle_cpu_ms": ticks * 1000 / hz,
        "idle_s": idle,
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binaries", nargs="*", default=["build/quillmarsh"])
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--idle", type=float, default=20.0)
    a = p.parse_args()
    for b in a.binaries:
        f = figures(os.path.abspath(b), a.runs, a.idle)
        print(f"{b}: setup {f['setup_ms']:.1f} ms, launch {f['launch_ms']:.1f} ms, resize to redraw {f['resize_ms']:.1f} ms"
              f" (slowest {f['resize_max_ms']:.1f} ms), idle CPU {f['idle_cpu_ms']:.0f} ms"
              f" over {f['idle_s']:.0f} s")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
