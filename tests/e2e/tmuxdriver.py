"""A small driver for the real binary in a real terminal.

Each Session runs the browser in its own tmux server (its own socket), with a
fresh configuration directory, records `stty -g` before and after the program
and its exit status, and keeps every byte the program writes (pipe-pane), so
tests can check the terminal state after any exit.
"""

import os
import shlex
import shutil
import subprocess
import tempfile
import time
import itertools
import json
import sys

BINARY = os.environ.get("QM_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "quillmarsh")
SOURCE_DIR = os.environ.get("QM_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))

_counter = itertools.count()


def make_localhost_cert(directory, names="DNS:localhost,IP:127.0.0.1"):
    """A self-signed certificate for localhost and 127.0.0.1 (or the
    subject alternative `names`): cert.pem and key.pem in `directory`."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3650",
                    "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=" + names,
                    "-keyout", "key.pem", "-out", "cert.pem"],
                   cwd=directory, check=True, capture_output=True, timeout=60)


def localhost_cert_dir(prefix):
    """A new temporary directory holding make_localhost_cert's cert.pem and
    key.pem, for a test module's servers; the module removes it."""
    directory = tempfile.mkdtemp(prefix=prefix)
    make_localhost_cert(directory)
    return directory


def message_row(screen, height=30):
    """The message row of a screen `height` rows high."""
    return screen.split("\n")[height - 2]


GEMINI_SERVER = os.path.join(SOURCE_DIR, "tests", "servers", "gemini_server.py")


def wait_for_file(path, timeout=10.0, alive=None):
    """Waits, with a bound, until `path` exists; False if it did not appear
    in time or `alive()` turned false. Write such files aside and rename
    them, so they are never read half written."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline or (alive and not alive()):
            return False
        time.sleep(0.05)
    return True


def start_gemini_server(directory, config):
    """Runs gemini_server.py with `config` (JSON, written to `directory`) on
    a free loopback port (of 127.0.0.1, or of the config's "host");
    returns (process, port)."""
    config = dict(config, host=config.get("host", "127.0.0.1"), port=config.get("port", 0),
                  port_file=os.path.join(directory, "port"))
    path = os.path.join(directory, "server.json")
    with open(path, "w") as f:
        json.dump(config, f)
    proc = subprocess.Popen([sys.executable, GEMINI_SERVER, path],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for_file(config["port_file"], alive=lambda: proc.poll() is None):
        proc.kill()
        proc.wait(timeout=10)
        raise AssertionError("the gemini server did not start")
    with open(config["port_file"]) as f:
        return proc, int(f.read())


def gemini_server_log(path):
    """The lines of gemini_server.py's log, each a dict of its tab-separated
    "name=value" fields; empty before the first connection."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    return [dict(field.split("=", 1) for field in line.split("\t")) for line in lines]


def write_config(config_dir, settings=None, bookmarks=None, certs=None):
    """Writes a configuration file in the program's own format."""
    os.makedirs(config_dir, exist_ok=True)
    text = "\n[SETTINGS]\n"
    for k, v in (settings or {}).items():
        text += f"{k}={v}\n"
    if bookmarks:
        text += "[BOOKMARKS]\n" + "".join(f"{t}={a}\n" for t, a in bookmarks)
    if certs:
        text += "[CERTS]\n" + "".join(f"{h}={f}\n" for h, f in certs.items())
    with open(os.path.join(config_dir, ".quillmarsh.ini"), "w") as f:
        f.write(text)


class Session:
    def __init__(self, args=(), width=100, height=30, settings=None, env=None,
                 binary=None, config_dir=None, shell=False, pre=""):
        self.tmp = tempfile.mkdtemp(prefix="qm-e2e-")
        self.socket = f"qm{os.getpid()}x{next(_counter)}"
        self.config_dir = config_dir or os.path.join(self.tmp, "config")
        self.save_dir = os.path.join(self.tmp, "saved")
        os.makedirs(self.save_dir, exist_ok=True)
        base = {"savelocation": self.save_dir}
        base.update(settings or {})
        if settings is not None or config_dir is None:
            if not os.path.exists(os.path.join(self.config_dir, ".quillmarsh.ini")):
                write_config(self.config_dir, base)
        self.binary = binary or BINARY
        self.width, self.height = width, height
        # The history file goes into the session's directory too, never
        # into the home directory of whoever runs the tests; so does HOME,
        # which every default directory comes from.
        self.state_dir = os.path.join(self.tmp, "state")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home, exist_ok=True)
        self.env = {"XDG_CONFIG_HOME": self.config_dir, "XDG_STATE_HOME": self.state_dir,
                    "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
                    "HOME": self.home, "TERM": "screen", "LANG": "C.UTF-8"}
        self.env.update(env or {})
        self.args = list(args)
        self.shell = shell
        self.pre = pre
        self.output_log = os.path.join(self.tmp, "output.bin")
        self._start()

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                              capture_output=True, text=True, check=check, timeout=20)

    def command_line(self):
        envs = " ".join(f"{k}={shlex.quote(v)}" for k, v in self.env.items())
        prog = " ".join(shlex.quote(a) for a in [self.binary, *self.args])
        return f"{self.pre}env {envs} {prog}"

    def _start(self):
        if self.shell:
            inner = "PS1='shell$ ' exec bash --norc --noprofile -i"
        else:
            t = shlex.quote(self.tmp)
            # The trap keeps the shell alive through Ctrl-C (the program
            # still gets its default handling) so the status is recorded.
            # The program starts once pipe-pane records the pane, so every
            # byte it writes is in the log.
            inner = (f"trap true INT; while [ ! -e {t}/go ]; do sleep 0.01; done;"
                     f" stty -g > {t}/before; {self.command_line()};"
                     f" echo $? > {t}/status.tmp;"
                     f" mv {t}/status.tmp {t}/status; stty -g > {t}/after; sleep 600")
        self.tmux("new-session", "-d", "-x", str(self.width), "-y", str(self.height),
                  "-s", "main", "sh", "-c", inner)
        self.tmux("set-option", "-t", "main", "remain-on-exit", "on", check=False)
        self.tmux("pipe-pane", "-t", "main", "-o", f"cat >> {shlex.quote(self.output_log)}")
        open(os.path.join(self.tmp, "go"), "w").close()

    # Reading the screen.
    def screen(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "main"]
        if escapes:
            args.insert(1, "-e")
        return self.tmux(*args).stdout

    def lines(self):
        return self.screen().split("\n")

    def wait_for(self, predicate, timeout=10.0, what=None):
        """Waits until predicate(screen) (or the text) holds; returns the screen."""
        if isinstance(predicate, str):
            text = predicate
            predicate = lambda s: text in s
            what = what or text
        deadline = time.monotonic() + timeout
        last = ""
        while time.monotonic() < deadline:
            last = self.screen()
            if predicate(last):
                return last
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what!r}; screen:\n{last}")

    def wait_gone(self, text, timeout=10.0):
        return self.wait_for(lambda s: text not in s, timeout, f"{text!r} to go")

    def send(self, *keys):
        self.tmux("send-keys", "-t", "main", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "main", "-l", text)

    def prompt(self, key, text, enter=True):
        """Opens a prompt with `key` (":" or "/"), waits until the prompt is
        on the message row, then types `text`. Keys typed ahead belong to the
        prompt as well; waiting first lets a test see the prompt itself."""
        self.send(key)
        row = self.height - 2
        mark = {":": ": ", "/": "/"}.get(key, key)
        self.wait_for(lambda sc: sc.split("\n")[row].startswith(mark.rstrip()),
                      what=f"prompt {key!r}")
        self.type(text)
        if enter:
            self.send("Enter")

    def command(self, text):
        self.prompt(":", text)

    def pane_flag(self, name):
        return self.tmux("display-message", "-p", "-t", "main", "#{" + name + "}").stdout.strip()

    def pid(self):
        """The browser's process id (the child of the pane's shell)."""
        shell = self.pane_flag("pane_pid")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            out = subprocess.run(["pgrep", "-P", shell], capture_output=True, text=True).stdout
            for p in out.split():
                try:
                    exe = os.readlink(f"/proc/{p}/exe")
                except OSError:
                    continue
                if os.path.basename(exe).startswith("quillmarsh"):
                    return int(p)
                # env exec's the program: look one level further.
                sub = subprocess.run(["pgrep", "-P", p], capture_output=True, text=True).stdout
                for q in sub.split():
                    try:
                        if os.path.basename(os.readlink(f"/proc/{q}/exe")).startswith("quillmarsh"):
                            return int(q)
                    except OSError:
                        pass
            time.sleep(0.05)
        raise AssertionError("browser process not found")

    def signal(self, sig):
        os.kill(self.pid(), sig)

    def resize(self, width, height):
        self.tmux("resize-window", "-t", "main", "-x", str(width), "-y", str(height))

    # After the program ends.
    def wait_exit(self, timeout=10.0):
        path = os.path.join(self.tmp, "status")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path):
                after = os.path.join(self.tmp, "after")
                for _ in range(100):
                    if os.path.exists(after) and os.path.getsize(after) > 0:
                        break
                    time.sleep(0.05)
                with open(path) as f:
                    return int(f.read().strip())
            time.sleep(0.05)
        raise AssertionError("program did not exit; screen:\n" + self.screen())

    def stty_before(self):
        with open(os.path.join(self.tmp, "before")) as f:
            return f.read().strip()

    def stty_after(self):
        with open(os.path.join(self.tmp, "after")) as f:
            return f.read().strip()

    def output(self):
        # pipe-pane flushes asynchronously; give it a moment.
        time.sleep(0.2)
        try:
            with open(self.output_log, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def config_text(self):
        with open(os.path.join(self.config_dir, ".quillmarsh.ini")) as f:
            return f.read()

    def close(self):
        self.tmux("kill-server", check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def assert_terminal_restored(test, session):
    """After an exit: line mode with echo as before, normal screen, cursor
    shown, and the window title popped."""
    test.assertEqual(session.stty_before(), session.stty_after())
    test.assertEqual(session.pane_flag("alternate_on"), "0")
    test.assertEqual(session.pane_flag("cursor_flag"), "1")
    out = session.output()
    test.assertIn(b"\033[23;0t", out)
    test.assertIn(b"\033[?25h", out[out.rfind(b"\033[?25l"):])
