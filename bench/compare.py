#!/usr/bin/env python3
"""Quillmarsh side by side with lynx (Gopher) and amfora (Gemini).

    python3 bench/compare.py [QUILLMARSH] [--runs N] [--json FILE]

QUILLMARSH defaults to build/quillmarsh. Needs tmux, lynx, amfora, openssl
and python3; every server listens on 127.0.0.1 and stops by itself.

What is measured, each client in a fresh HOME, in one tmux server (pane
100x30) driven by one control-mode client (tmux -C), over N runs (default
5) with the clients taking turns within each run; figures are medians:

  launch  from the command that starts the client in the pane to the first
          screen that shows the page as it finally stands (one per run);
  scroll  a scroll key: "j" in Quillmarsh and amfora, PgDn in lynx (eight
          per run);
  end     "G" in Quillmarsh and amfora, End in lynx (four per run, with a
          key back to the top between them);
  memory  the client's peak resident size (VmHWM) just before it quits.

Pages: a 10,000-item Gopher menu from a small loopback server in this
script (Quillmarsh against lynx) and a 1 MB gemtext page with 10,000 links
from tests/servers/gemini_server.py (Quillmarsh against amfora, which is
given room for the page in its configuration). lynx runs with -nopause, so
that none of its deliberate pauses for messages is counted.

How a time is taken: the control client reports every piece of output of
the pane (%output) as it happens, and this script stamps each on arrival.
After each burst of output it reads the screen (capture-pane, through the
same control connection); once the page has settled (no output for a
while), the first read that already showed the settled page marks the end.
The figure is the time of the last output before that read (an upper
bound); the first output after the read before it is the lower bound.

A key costs a client well under a millisecond, while the chain around it
(tmux passing the key, the terminal taking in the redrawn screen, this
script) takes about one. So for scroll and end each client's output is
recorded and replayed by a stand-in that writes, for each key, exactly the
same bytes and does nothing else; the client's own share is its time less
the stand-in's. Where `perf trace` works (root, or a permissive
perf_event_paranoid), the keys are pressed once more with the client's
system calls followed, which gives its own time per key directly: from the
read() that takes the key to the last write() of the answer ("syscalls/"
rows; tracing adds a few microseconds to each call, which counts against
a client that writes its screen in many small pieces).

Each figure is printed with the bounds it is known to lie within (from the
bounds of each sample and the 95% uncertainty of each median); a target is
PASS when even the highest ratio the bounds allow meets it, short when even
the lowest misses it, and unresolved in between, rather than claimed.
"""

import argparse
import bisect
import json
import os
import queue
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
GEMINI_SERVER = os.path.join(SOURCE, "tests", "servers", "gemini_server.py")

COLS, ROWS = 100, 30
ITEMS = 10_000          # menu items and gemtext links
GEMTEXT_BYTES = 1 << 20  # the gemtext page is padded to this size
SERVER_LIFETIME = 3600   # seconds; every server stops by itself after this
QUIET = 0.6              # seconds without output: the screen has settled
STEP_TIMEOUT = 120.0     # seconds for any one step (amfora can be slow)
SCROLLS = 8              # scroll keys timed in each run
ENDS = 4                 # end keys timed in each run (a top key between)

# Targets: the Quillmarsh figure divided by the other client's at most this.
TARGETS = [
    # (figure, page, other client, most allowed ratio)
    ("launch", "gopher", "lynx", 1 / 4),
    ("launch", "gemini", "amfora", 1 / 50),
    ("scroll", "gopher", "lynx", 1 / 2),
    ("end", "gopher", "lynx", 1 / 2),
    ("memory", "gopher", "lynx", 1.0),
    ("memory", "gemini", "amfora", 1 / 4),
]


# ---------------------------------------------------------------- pages

def menu_bytes(port):
    """The Gopher menu: ITEMS lines, one in eight an information line."""
    lines = []
    for i in range(ITEMS):
        n = "%05d" % i
        kind = i % 8
        if kind == 0:
            lines.append("iEntry %s: a few words about the entries below\t\terror.host\t1" % n)
        elif kind == 5:
            lines.append("1Entry %s: a directory of things\t/things/dir%s/\t127.0.0.1\t%d"
                         % (n, n, port))
        else:
            lines.append("0Entry %s: a plain text document\t/docs/2024/document-%s.txt"
                         "\t127.0.0.1\t%d" % (n, n, port))
    return ("\r\n".join(lines) + "\r\n.\r\n").encode()


def gemtext_bytes():
    """ITEMS links, each followed by a line of text, padded to GEMTEXT_BYTES."""
    head = "# A long page\n"
    blocks = []
    for i in range(ITEMS):
        n = "%05d" % i
        blocks.append("=> /doc/%s Link %s to a document\nText %s: a line of words below the link"
                      % (n, n, n))
    body = head + "\n".join(blocks) + "\n"
    # Pad the text lines evenly so that the page keeps its shape.
    missing = GEMTEXT_BYTES - len(body.encode())
    if missing > 0:
        per = missing // ITEMS
        extra = " and more" * (per // 9) + "." * (per % 9)
        blocks = [b + extra for b in blocks]
        body = head + "\n".join(blocks) + "\n"
    return body.encode()


OCTAL = re.compile(rb"\\([0-7]{3})")
ITEM_RE = re.compile(r"(?:Entry|Link|Text) (\d{5})")


def page_items(screen):
    """(row, item number) of every screen row that shows an item."""
    out = []
    for row, line in enumerate(screen.split("\n")):
        m = ITEM_RE.search(line)
        if m:
            out.append((row, int(m.group(1))))
    return out


# -------------------------------------------------------------- servers

def serve_gopher(port_file, lifetime):
    """Child-process mode: serve the menu to every connection."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    menu = menu_bytes(port)
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.replace(port_file + ".tmp", port_file)

    def answer(conn):
        with conn:
            conn.settimeout(10)
            request = b""
            try:
                while b"\n" not in request and len(request) < 4096:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    request += chunk
                conn.sendall(menu)
            except OSError:
                pass

    deadline = time.monotonic() + lifetime
    listener.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=answer, args=(conn,), daemon=True).start()
    os._exit(0)


def wait_port(path, proc, what):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                return int(f.read())
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    raise SystemExit("compare.py: the %s server did not start" % what)


class Servers:
    def __init__(self, tmp):
        self.procs = []
        port_file = os.path.join(tmp, "gopher.port")
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-gopher",
                              port_file, str(SERVER_LIFETIME)])
        self.procs.append(p)
        self.gopher_url = "gopher://127.0.0.1:%d/1/" % wait_port(port_file, p, "Gopher")

        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-days", "30", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        page = os.path.join(tmp, "page.gmi")
        with open(page, "wb") as f:
            f.write(gemtext_bytes())
        port_file = os.path.join(tmp, "gemini.port")
        config = os.path.join(tmp, "gemini.json")
        with open(config, "w") as f:
            json.dump({"host": "127.0.0.1", "port": 0, "port_file": port_file,
                       "lifetime": SERVER_LIFETIME, "cert": cert, "key": key,
                       "routes": {"*": {"response": "20 text/gemini\r\n",
                                        "body_file": page}}}, f)
        p = subprocess.Popen([sys.executable, GEMINI_SERVER, config])
        self.procs.append(p)
        self.gemini_url = "gemini://127.0.0.1:%d/" % wait_port(port_file, p, "Gemini")

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


# --------------------------------------------------------------- tmux -C

class Control:
    """One tmux server with one control-mode client on it.

    A reader thread stamps every %output notification as it arrives and
    hands command replies (%begin ... %end) to the caller, each with the
    stamp of the last output that came before it."""

    def __init__(self, tmp):
        self.socket = "qmcompare%d" % os.getpid()
        self.proc = subprocess.Popen(
            ["tmux", "-L", self.socket, "-f", "/dev/null", "-C", "new-session", "-s", "main",
             "-x", str(COLS), "-y", str(ROWS), "sleep 100000"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            cwd=tmp, env=dict(os.environ, TERM="screen"))
        self.lock = threading.Condition()
        self.last_output = 0.0   # monotonic time of the latest %output
        self.outputs = 0         # how many have arrived
        self.stamps = []         # the arrival time of each
        self.data = []           # and the bytes it carried
        self.replies = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # The first reply is that of the new-session command itself.
        try:
            self.replies.get(timeout=20)
        except queue.Empty:
            raise SystemExit("compare.py: tmux did not start")
        self.cmd("refresh-client -C %dx%d" % (COLS, ROWS))
        self.cmd("set-option -g remain-on-exit on")
        self.cmd("set-option -g status off")
        self.cmd("resize-window -t main -x %d -y %d" % (COLS, ROWS))
        self.socket_path = self.cmd("display-message -p '#{socket_path}'")[1][0]

    def _read(self):
        block = None
        stamp = 0.0
        for raw in self.proc.stdout:
            now = time.monotonic()
            if block is None and raw.startswith(b"%output "):
                # "%output %PANE DATA": DATA is the pane's bytes, with those
                # below 32 and the backslash written as \ooo.
                parts = raw.rstrip(b"\n").split(b" ", 2)
                data = OCTAL.sub(lambda m: bytes([int(m.group(1), 8)]),
                                 parts[2] if len(parts) > 2 else b"")
                with self.lock:
                    self.last_output = now
                    self.stamps.append(now)
                    self.data.append(data)
                    self.outputs += 1
                    self.lock.notify_all()
                continue
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if block is not None:
                if line.startswith("%end ") or line.startswith("%error "):
                    self.replies.put((stamp, block, line.startswith("%error ")))
                    block = None
                else:
                    block.append(line)
            elif line.startswith("%begin "):
                with self.lock:
                    stamp = self.last_output
                block = []
        with self.lock:
            self.outputs = -1  # the control client has gone
            self.lock.notify_all()

    def output_between(self, start, end):
        """The pane's bytes that arrived after `start` and up to `end`."""
        with self.lock:
            a = bisect.bisect_right(self.stamps, start)
            b = bisect.bisect_right(self.stamps, end)
            return b"".join(self.data[a:b])

    def cmd(self, text):
        """Runs one tmux command; (stamp of the last output before its
        reply, reply lines)."""
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        try:
            stamp, lines, failed = self.replies.get(timeout=20)
        except queue.Empty:
            raise SystemExit("compare.py: tmux did not answer %r" % text)
        if failed:
            raise RuntimeError("tmux: %s: %s" % (text, " ".join(lines)))
        return stamp, lines

    def screen(self):
        stamp, lines = self.cmd("capture-pane -p -t main")
        return stamp, "\n".join(lines)

    def wait_output(self, seen, timeout):
        """Waits until more than `seen` outputs have arrived; the new count."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while self.outputs == seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            return self.outputs

    def quiet_for(self, seconds):
        with self.lock:
            return time.monotonic() - self.last_output >= seconds

    def close(self):
        try:
            self.proc.stdin.write(b"kill-server\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        try:
            os.remove(self.socket_path)  # the server leaves it behind
        except OSError:
            pass


def settle(ctl, seen, start, done, t0):
    """Reads the screen after each burst of output until `done(screen)` and
    then QUIET seconds without output. Returns (upper, lower, screen): the
    times after t0 of the last output before the first read that showed the
    settled page, and of the last output before the read preceding it.
    `seen` is the output count taken before the action, so that output
    that comes before this starts waiting is not missed."""
    reads = []  # (stamp, items) of every screen read
    deadline = time.monotonic() + STEP_TIMEOUT
    screen = start
    while True:
        if time.monotonic() > deadline:
            raise TimeoutError("screen did not settle; last screen:\n" + screen)
        now_seen = ctl.wait_output(seen, QUIET)
        if now_seen < 0:
            raise RuntimeError("tmux went away")
        if now_seen != seen:
            seen = now_seen
            stamp, screen = ctl.screen()
            reads.append((stamp, page_items(screen)))
            continue
        # Nothing new for QUIET seconds.
        if done(screen) and ctl.quiet_for(QUIET):
            break
    final = page_items(screen)
    first = next(i for i, (_, items) in enumerate(reads) if items == final)
    upper = reads[first][0]
    # The output that completed the page came after everything the read
    # before showed, so not before the first output that followed it.
    after = max(t0, reads[first - 1][0]) if first > 0 else t0
    with ctl.lock:
        k = bisect.bisect_right(ctl.stamps, after)
        lower = ctl.stamps[k] if k < len(ctl.stamps) else upper
    sent = len(ctl.output_between(t0, upper))
    return upper - t0, min(upper, lower) - t0, screen, sent


# -------------------------------------------------------------- clients

class Client:
    def __init__(self, name, page, argv, keys, setup=None):
        self.name, self.page, self.argv, self.setup = name, page, argv, setup
        self.scroll_key, self.end_key, self.top_key, self.quit_key = keys
        self.trace = False  # follow its system calls (see Tracer)

    def environment(self, home):
        env = {"HOME": home, "TERM": "screen", "LANG": "C.UTF-8", "PATH": os.environ["PATH"],
               "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
               "XDG_CACHE_HOME": os.path.join(home, ".cache"),
               "XDG_STATE_HOME": os.path.join(home, ".local", "state")}
        for d in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.makedirs(env[d], exist_ok=True)
        if self.setup:
            self.setup(home, env)
        return env


def amfora_setup(home, env):
    d = os.path.join(env["XDG_CONFIG_HOME"], "amfora")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "config.toml"), "w") as f:
        f.write("[a-general]\npage_max_size = %d\npage_max_time = 120\n" % (64 << 20))


TRACE_LINE = re.compile(r"^\s*([\d.]+) \(\s*([\d.]+) ms\): (?:\S+/(\d+) )?(read|write)\((.*)\)"
                        r"\s+= (-?\d+)")


def tracing_works():
    """Whether `perf trace` can follow a process here (root or a permissive
    perf_event_paranoid, and tracepoints in the kernel)."""
    if not shutil.which("perf"):
        return False
    try:
        out = subprocess.run(["perf", "trace", "-e", "write", "--", "sh", "-c", "echo x >&2"],
                             capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return out.returncode == 0 and "write(" in out.stderr


class Tracer:
    """The client's own time per key, from its system calls: from the end
    of the read() that takes the key from the terminal to the end of the
    last write() to the terminal in answer. `perf trace` adds a few
    microseconds to every call it sees, so a client that writes its screen
    in many small pieces comes out a little slower than it is."""

    def __init__(self, pid, path):
        self.pid, self.path = pid, path
        self.proc = subprocess.Popen(["perf", "trace", "-p", str(pid), "-e", "read,write",
                                      "-o", path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # until it is attached

    def stop(self):
        """[own time of each answered key, in order]."""
        tty = set()
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.pid, fd))
            except OSError:
                continue
            if target.startswith("/dev/pts/") or target == "/dev/tty":
                tty.add(int(fd))
        tids = {int(t) for t in os.listdir("/proc/%d/task" % self.pid)}
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        events = []  # (start, end, is_read)
        with open(self.path, errors="replace") as f:
            for line in f:
                m = TRACE_LINE.match(line)
                if not m or int(m.group(6)) <= 0:
                    continue
                if m.group(3) and int(m.group(3)) not in tids:
                    continue  # a child process (stty and the like)
                fd = re.search(r"\bfd: (\d+)", m.group(5))
                if (int(fd.group(1)) if fd else 0) not in tty:  # fd 0 is not printed
                    continue
                # When the call returned: a read that waited for the key
                # began long before.
                events.append((float(m.group(1)) + float(m.group(2)), m.group(4) == "read"))
        os.remove(self.path)
        answers, cluster = [], []
        for e in sorted(events) + [(float("inf"), True)]:
            if cluster and e[0] - cluster[-1][0] > 100:
                reads = [t for t, is_read in cluster if is_read]
                writes = [t for t, is_read in cluster if not is_read]
                if reads and writes:
                    answers.append((writes[-1] - reads[0]) / 1000)
                cluster = []
            cluster.append(e)
        return answers


def run_client(ctl, client, url, tmp, run):
    """Launch, scroll and end times and the peak memory of one client on one
    page: {figure: [(upper, lower, bytes) per sample]}, "memory", and what
    the client wrote in each step ("recording"), for replay()."""
    home = tempfile.mkdtemp(prefix="%s-%s-%d-" % (client.name, client.page, run), dir=tmp)
    env = client.environment(home)
    command = "exec env -i %s %s" % (
        " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in env.items()),
        " ".join(shlex.quote(a) for a in client.argv + ([url] if url else [])))
    ctl.cmd("respawn-pane -k -t main %s" % shlex.quote("exec sleep 100000"))
    if page_items(ctl.screen()[1]):
        raise RuntimeError("the pane was not cleared")

    def full(items):
        return len(items) >= ROWS - 8

    def launched(items, before):
        return bool(items) and items[0][1] == 0 and full(items)

    def scrolled(items, before):
        # Moved on (rows, not only numbers: a scroll by one line may keep
        # the first number when an item takes two rows) and whole.
        return items != before and full(items)

    def at_end(items, before):
        return any(n == ITEMS - 1 for _, n in items)

    def at_top(items, before):
        return bool(items) and items[0][1] == 0 and items != before

    steps = [("launch", None, launched)]
    steps += [("scroll", client.scroll_key, scrolled)] * SCROLLS
    for i in range(ENDS):
        if i:
            steps.append(("top", client.top_key, at_top))
        steps.append(("end", client.end_key, at_end))

    out = {"launch": [], "scroll": [], "end": [], "top": []}
    marks = []  # the start of each step, to cut the recording
    screen = ""
    pid = None
    for figure, key, done in steps:
        before = page_items(screen)
        seen, t0 = ctl.outputs, time.monotonic()
        marks.append(t0)
        if key is None:
            ctl.cmd("respawn-pane -k -t main -c %s %s" % (shlex.quote(home),
                                                          shlex.quote(command)))
            pid = int(ctl.cmd("display-message -p -t main '#{pane_pid}'")[1][0])
        else:
            ctl.cmd("send-keys -t main %s" % key)
        up, low, screen, sent = settle(ctl, seen, screen,
                                       lambda sc: done(page_items(sc), before), t0)
        out[figure].append((up, low, sent))

    marks.append(time.monotonic())
    out["recording"] = [ctl.output_between(a, b) for a, b in zip(marks, marks[1:])]

    if client.trace:
        # The same keys once more (from the top), now with the system calls
        # followed: apart from the timed ones, as tracing slows every call.
        again = [("top", client.top_key, at_top)] + [x for x in steps if x[1] is not None]
        tracer = Tracer(pid, os.path.join(tmp, "trace-%d.txt" % pid))
        for figure, key, done in again:
            before = page_items(screen)
            seen, t0 = ctl.outputs, time.monotonic()
            ctl.cmd("send-keys -t main %s" % key)
            screen = settle(ctl, seen, screen, lambda sc: done(page_items(sc), before), t0)[2]
        answers = tracer.stop()
        if len(answers) == len(again):
            out["syscalls"] = {f: [a for a, (g, _, _) in zip(answers, again) if g == f]
                               for f in ("scroll", "end")}

    out["memory"] = vm_hwm(pid)
    ctl.cmd("send-keys -t main %s" % client.quit_key)
    deadline = time.monotonic() + 10
    while ctl.cmd("display-message -p -t main '#{pane_dead}'")[1][0] != "1":
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            break
        time.sleep(0.05)
    shutil.rmtree(home, ignore_errors=True)
    return out


def replay(ctl, client, recording, tmp, run):
    """The same keys answered by a stand-in that writes, for each, exactly
    the bytes the client wrote for it: what the terminal, tmux and this
    script take for that output, with next to no work behind it."""
    path = os.path.join(tmp, "recording-%s-%s-%d.json" % (client.name, client.page, run))
    with open(path, "w") as f:
        json.dump([part.decode("latin-1") for part in recording], f)
    stand_in = Client("replay", client.page,
                      [sys.executable, os.path.abspath(__file__), "--replay", path],
                      (client.scroll_key, client.end_key, client.top_key, "q"))
    out = run_client(ctl, stand_in, "", tmp, run)
    os.remove(path)
    return out


def replayer(path):
    """Stand-in mode: writes the first part at once, then one part for each
    key read, and ends on the key after the last."""
    import termios
    import tty
    with open(path) as f:
        parts = [p.encode("latin-1") for p in json.load(f)]

    def write(data):
        while data:
            data = data[os.write(1, data):]

    saved = termios.tcgetattr(0)
    tty.setraw(0)
    try:
        write(parts[0])
        for part in parts[1:]:
            os.read(0, 64)
            write(part)
        os.read(0, 64)
    finally:
        termios.tcsetattr(0, termios.TCSADRAIN, saved)
    os._exit(0)


def vm_hwm(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM for %d" % pid)


def chain_delay(ctl):
    """What the measuring chain itself takes: (launch of a program that
    prints one word, a key echoed back by the terminal)."""
    ctl.cmd("respawn-pane -k -t main %s" % shlex.quote("exec sleep 100000"))
    seen, t0 = ctl.outputs, time.monotonic()
    ctl.cmd("respawn-pane -k -t main %s" % shlex.quote(
        "printf 'Entry 00000 ready'; exec sleep 100000"))
    up = settle(ctl, seen, "", lambda s: "ready" in s, t0)[0]
    launch = up
    ctl.cmd("respawn-pane -k -t main %s" % shlex.quote("exec cat"))
    time.sleep(0.3)
    seen, t0 = ctl.outputs, time.monotonic()
    ctl.cmd("send-keys -t main -l 'Entry 00001'")
    up = settle(ctl, seen, "", lambda s: "Entry 00001" in s, t0)[0]
    return launch, up


# --------------------------------------------------------------- report

def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def mib(n):
    return "%.1f MiB" % (n / (1 << 20))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--serve-gopher":
        serve_gopher(sys.argv[2], float(sys.argv[3]))
    if len(sys.argv) == 3 and sys.argv[1] == "--replay":
        replayer(sys.argv[2])
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("quillmarsh", nargs="?", default=os.path.join(SOURCE, "build", "quillmarsh"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--json", help="also write every figure to this file")
    args = ap.parse_args()
    qm = os.path.abspath(args.quillmarsh)
    for tool in ("tmux", "lynx", "amfora", "openssl"):
        if not shutil.which(tool):
            raise SystemExit("compare.py: %s is not installed" % tool)
    if not os.access(qm, os.X_OK):
        raise SystemExit("compare.py: no Quillmarsh binary at %s" % qm)

    clients = [
        # (scroll, end, top, quit) keys
        Client("quillmarsh", "gopher", [qm], ("j", "G", "g", "q")),
        Client("lynx", "gopher", ["lynx", "-nopause"], ("NPage", "End", "Home", "Q")),
        Client("quillmarsh", "gemini", [qm], ("j", "G", "g", "q")),
        Client("amfora", "gemini", ["amfora"], ("j", "G", "g", "q"), amfora_setup),
    ]
    trace = tracing_works()
    for c in clients:
        c.trace = trace
    tmp = tempfile.mkdtemp(prefix="qm-compare-")
    servers = ctl = None
    results = {(c.name, c.page): [] for c in clients}
    try:
        servers = Servers(tmp)
        urls = {"gopher": servers.gopher_url, "gemini": servers.gemini_url}
        ctl = Control(tmp)
        chain = [chain_delay(ctl) for _ in range(3)]
        for run in range(args.runs):
            for c in clients:
                r = run_client(ctl, c, urls[c.page], tmp, run)
                rep = replay(ctl, c, r.pop("recording"), tmp, run)
                r["replay"] = {f: rep[f] for f in ("scroll", "end")}
                del r["top"]
                results[(c.name, c.page)].append(r)
                print("run %d %-10s %-6s %s  memory %s" % (
                    run + 1, c.name, c.page, "  ".join(
                        "%s %s (%d B%s)" % (
                            f, ms(statistics.median(x[0] for x in r[f])), r[f][0][2],
                            ", replayed %s" % ms(statistics.median(x[0] for x in r["replay"][f]))
                            if f in r["replay"] else "")
                        for f in ("launch", "scroll", "end")),
                    mib(r["memory"])), file=sys.stderr, flush=True)
    finally:
        if ctl:
            ctl.close()
        if servers:
            servers.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    report(qm, args, chain, results, versions(qm))


def versions(qm):
    def first_line(argv):
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (out.stdout or out.stderr).strip().split("\n")[0]
        except (OSError, subprocess.TimeoutExpired):
            return "?"
    return "; ".join(first_line(a) for a in ([qm, "-v"], ["lynx", "-version"],
                                             ["amfora", "-v"], ["tmux", "-V"]))


def notch(times):
    """Half the width of the usual 95% interval of a median (1.58 IQR/sqrt n)."""
    if len(times) < 2:
        return 0.0
    q = statistics.quantiles(times, n=4)
    return 1.58 * (q[2] - q[0]) / len(times) ** 0.5


def figures(rows, figure):
    """(value, low, high) of one figure over every sample of one client:
    the median and the bounds it is known to lie within.

    launch: the end-to-end time. scroll, end: the client's own share, its
    end-to-end time less that of the replays of its output. syscalls: the
    own time per key from the client's system calls (see Tracer). The
    bounds come from the bounds of each sample and the 95% uncertainty of
    each median (its notch)."""
    if figure == "memory":
        v = statistics.median(r["memory"] for r in rows)
        return v, v, v
    if figure.startswith("syscalls/"):
        key = figure.split("/")[1]
        if not all("syscalls" in r for r in rows):
            return None
        times = [x for r in rows for x in r["syscalls"][key]]
        v, n = statistics.median(times), notch(times)
        return v, max(0.0, v - n), v + n
    samples = [x for r in rows for x in r[figure]]
    up = [x[0] for x in samples]
    low = [x[1] for x in samples]
    n = notch(up)
    if figure == "launch":
        v = statistics.median(up)
        return v, max(0.0, statistics.median(low) - n), v + n
    reps = [x for r in rows for x in r["replay"][figure]]
    rep_up = [x[0] for x in reps]
    rep_low = [x[1] for x in reps]
    n += notch(rep_up)
    v = statistics.median(up) - statistics.median(rep_up)
    return (v, max(0.0, statistics.median(low) - statistics.median(rep_up) - n),
            max(0.0, statistics.median(up) - statistics.median(rep_low) + n))


def verdict(q, o, target):
    """(ratio, its bounds, word): PASS when even the highest ratio the
    bounds allow meets the target, short when even the lowest misses it,
    unresolved otherwise."""
    qv, ql, qh = q
    ov, ol, oh = o
    ratio = qv / ov if ov > 0 else float("inf")
    high = qh / ol if ol > 0 else float("inf")
    low = ql / oh if oh > 0 else float("inf")
    if high <= target:
        word = "PASS"
    elif low > target:
        word = "short"
    else:
        word = "unresolved"
    return ratio, low, high, word


def report(qm, args, chain, results, versions):
    chain_launch = statistics.median(c[0] for c in chain)
    chain_key = statistics.median(c[1] for c in chain)
    print(versions)
    print("Quillmarsh %s; %d runs, pane %dx%d; medians, [bounds]." % (qm, args.runs, COLS, ROWS))
    print("The measuring chain alone: launch of a shell printing a word %s,"
          " a key echoed by the terminal %s." % (ms(chain_launch), ms(chain_key)))
    print("launch: end to end. scroll, end: the client's own share, end to end less a replay"
          " of its output")
    print("(both shown after it). syscalls: own time from key read to last screen write.")
    print()
    head = "%-16s %-6s %-6s %-38s %-38s %-20s %6s  %s"
    print(head % ("figure", "page", "other", "quillmarsh", "other", "ratio [bounds]",
                  "target", "verdict"))
    table = []

    def text(figure, value, page, name):
        if figure == "memory":
            return mib(value[0])
        t = "%s [%.1f..%.1f]" % (ms(value[0]), value[1] * 1000, value[2] * 1000)
        if figure in ("scroll", "end"):
            rows = results[(name, page)]
            t += " (%s, %s)" % (
                ms(statistics.median(x[0] for r in rows for x in r[figure])),
                ms(statistics.median(x[0] for r in rows for x in r["replay"][figure])))
        return t

    lines = [(f, p, o, t) for f, p, o, t in TARGETS]
    lines += [("syscalls/" + f, p, o, t) for f, p, o, t in TARGETS if f in ("scroll", "end")]
    lines += [(f, "gemini", "amfora", None) for f in ("scroll", "end", "syscalls/scroll",
                                                       "syscalls/end")]
    for figure, page, other, target in lines:
        q = figures(results[("quillmarsh", page)], figure)
        o = figures(results[(other, page)], figure)
        if q is None or o is None:
            continue  # no system-call figures (perf trace unavailable)
        ratio, low, high, word = verdict(q, o, target if target else float("inf"))
        if target is None:
            word = "(no target)"
        print(head % (figure, page, other, text(figure, q, page, "quillmarsh"),
                      text(figure, o, page, other),
                      "%.3f [%.3f..%.3f]" % (ratio, low, min(high, 999)),
                      "%.3f" % target if target else "-", word))
        table.append({"figure": figure, "page": page, "other": other, "quillmarsh": q,
                      "other_value": o, "ratio": [ratio, low, high], "target": target,
                      "verdict": word})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"chain": {"launch": chain_launch, "key": chain_key}, "targets": table,
                       "runs": {"%s/%s" % k: v for k, v in results.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
