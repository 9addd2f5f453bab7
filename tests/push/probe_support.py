"""Runs zelvik_push_probe (the shell's push task without a window) against
the loopback push mock, and reads what it printed and logged."""
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def build_dir():
    return Path(os.environ.get("ZELVIK_BUILD_DIR", HERE.parent.parent / "build-test"))


# Short waits for tests; the heartbeat's answer may take long on a loaded machine.
FAST = ["--idle-ms", "5000", "--heartbeat-ms", "15000", "--reconnect-ms", "200",
        "--retry-ms", "200"]


class Probe:
    def __init__(self, data_dir=None, args=(), env=None):
        self.own_dir = data_dir is None
        self.data_dir = Path(data_dir or tempfile.mkdtemp(prefix="zelvik-push-probe-"))
        self.args = list(args)
        self.env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", **(env or {}))
        self.lines = []
        self.err = []
        self.cond = threading.Condition()
        self.proc = None

    def start(self):
        exe = build_dir() / "zelvik_push_probe"
        self.proc = subprocess.Popen([str(exe), "--data-dir", str(self.data_dir)] + self.args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env)
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True).start()
        return self

    def _pump(self, stream, into):
        for raw in stream:
            with self.cond:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def send(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def wait_line(self, pred, timeout=90, after=0, what="line"):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for i, line in enumerate(self.lines[after:], start=after):
                    if pred(line):
                        return i, line
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no %s within %ss; output: %r" % (what, timeout, self.lines[-20:]))
                self.cond.wait(left)

    def wait_err(self, count, prefix, timeout=90):
        """The first `count` standard-error lines that begin with `prefix`."""
        deadline = time.time() + timeout
        with self.cond:
            while True:
                got = [line for line in self.err if line.startswith(prefix)]
                if len(got) >= count or time.time() >= deadline:
                    return got
                self.cond.wait(max(0.01, deadline - time.time()))

    def count(self, pred):
        with self.cond:
            return sum(1 for line in self.lines if pred(line))

    def mark(self):
        with self.cond:
            return len(self.lines)

    def log(self):
        p = self.data_dir / "zelvik.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def wait_log(self, text, timeout=90):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return
            time.sleep(0.05)
        raise AssertionError("log never had %r; log tail: %s" % (text, self.log()[-2000:]))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(timeout=10)

    def cleanup(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)


def token_of(line):
    """The token of an injection line, or None."""
    prefix = "EVAL try { localStorage.setItem('desktop_fcm_token', \""
    if not line.startswith(prefix):
        return None
    return line[len(prefix):line.index('"', len(prefix))]


def event_detail(line):
    prefix = "EVAL try { window.dispatchEvent(new CustomEvent('desktopFCMNotification', { detail: "
    if not line.startswith(prefix):
        return None
    import json
    return json.loads(line[len(prefix):line.rindex(" }));")])
