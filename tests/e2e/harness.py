"""End-to-end test harness: runs the real shell (a test build whose remote hosts
are all on loopback) against local HTTPS test servers, in a private home folder,
under the X display that xvfb-run gives the test.

The web app origin is https://localhost:18443, the picker origin
https://127.0.0.1:18444, and an ungranted origin https://127.0.0.1:18449. Pages
report what they saw with POST /report (any origin may post: CORS is open), and
the test reads those reports in order.
"""
import http.server
import json
import os
import queue
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import port_lock  # noqa: E402

PAGES = HERE / "pages"
# The deadline of a wait for something that should happen (a report, a window,
# a file, a process's end): long enough for a slow machine whose cores are
# busy several times over. It costs nothing when the thing comes at once; the
# short bounds are those a test checks (no_report), never these.
WAIT = 240
CERTS = HERE / "certs"
WEBAPP_PORT = 18443
PICKER_PORT = 18444
OTHER_PORT = 18449


def build_dir():
    return Path(os.environ.get("ZELVIK_BUILD_DIR", HERE.parent.parent / "build-test"))


class Server:
    """One HTTPS server per origin; all share the report queue and routes."""

    def __init__(self, reports):
        self.reports = reports
        self.root_page = "blank.html"
        self.requests = []
        self.extra_routes = {}
        self.servers = []

    def start(self, port, host="127.0.0.1"):
        port_lock.hold_port(port)
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def cors(self):
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")

            def send_body(self, status, body, ctype="text/html; charset=utf-8", headers=None):
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                self.cors()
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def do_OPTIONS(self):
                self.send_body(204, b"")

            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                data = self.rfile.read(n)
                if self.path.startswith("/report"):
                    try:
                        owner.reports.put(json.loads(data))
                    except ValueError:
                        owner.reports.put({"unparsed": data.decode(errors="replace")})
                self.send_body(200, b"ok", "text/plain")

            def do_GET(self):
                u = urllib.parse.urlsplit(self.path)
                owner.requests.append((port, self.path))
                route = owner.extra_routes.get(u.path)
                if callable(route):
                    # A route that answers by itself (late, never, or not at all).
                    route(self)
                    return
                if route:
                    status, body, ctype, headers = route
                    self.send_body(status, body, ctype, headers)
                    return
                name = owner.root_page if u.path == "/" else u.path.lstrip("/")
                f = PAGES / name
                if not f.is_file() or ".." in name:
                    self.send_body(404, "not found", "text/plain")
                    return
                self.send_body(200, f.read_bytes())

        class Threaded(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        srv = Threaded((host, port), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERTS / "server.pem", CERTS / "server.key")
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.servers.append(srv)

    def stop(self):
        for s in self.servers:
            s.shutdown()
            s.server_close()


class Env:
    """A private home with XDG folders, a fake browser and file manager that
    only record what they were asked to open."""

    def __init__(self):
        self.home = Path(tempfile.mkdtemp(prefix="zelvik-e2e-"))
        self.data = self.home / ".local" / "share"
        self.state = self.home / ".local" / "state"
        self.config = self.home / ".config"
        self.downloads = self.home / "Downloads"
        self.desktop = self.home / "Desktop"
        self.opened = self.home / "opened.txt"
        for d in (self.data, self.config, self.downloads, self.desktop, self.data / "applications"):
            d.mkdir(parents=True, exist_ok=True)
        (self.config / "user-dirs.dirs").write_text(
            f'XDG_DOWNLOAD_DIR="{self.downloads}"\nXDG_DESKTOP_DIR="{self.desktop}"\n')
        recorder = self.home / "record-open.sh"
        recorder.write_text(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a" >> "{self.opened}"; done\n')
        recorder.chmod(0o755)
        (self.data / "applications" / "zelvik-test-opener.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test opener\n"
            f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
            "x-scheme-handler/mailto;x-scheme-handler/tel;inode/directory;application/pdf;"
            "text/plain;application/octet-stream;\nNoDisplay=true\n")
        mimes = ["x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/mailto",
                 "x-scheme-handler/tel", "inode/directory", "application/pdf", "text/plain",
                 "application/octet-stream"]
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"{m}=zelvik-test-opener.desktop\n" for m in mimes))

    def vars(self):
        env = dict(os.environ)
        for k in list(env):
            if k.startswith("XDG_") or k in ("DBUS_SESSION_BUS_ADDRESS",):
                env.pop(k)
        env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_STATE_HOME": str(self.state),
            "XDG_RUNTIME_DIR": str(self.home / "run"),
            "ASAN_OPTIONS": "detect_leaks=0",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        })
        (self.home / "run").mkdir(mode=0o700, exist_ok=True)
        return env

    def log_text(self):
        """The shell's log of the default profile, or "" when there is none."""
        f = self.state / "com.zelvik.nativeshell" / "logs" / "zelvik.log"
        return f.read_text(errors="replace") if f.exists() else ""

    def opened_lines(self):
        return self.opened.read_text().splitlines() if self.opened.exists() else []

    def cleanup(self):
        shutil.rmtree(self.home, ignore_errors=True)


class Shell:
    def __init__(self, env, args=(), extra_env=None, exe=None):
        self.env = env
        self.args = list(args)
        self.extra_env = dict(extra_env or {})
        self.exe = exe
        self.proc = None

    def start(self):
        exe = self.exe or build_dir() / "zelvik_app"
        self.proc = subprocess.Popen([str(exe)] + self.args, env={**self.env.vars(), **self.extra_env},
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return self

    def wait(self, timeout=WAIT):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)

    def tell_own_end(self):
        """Prints how the shell ended and the end of what it wrote to standard
        error, when it ended before its case closed and the test did not wait
        for it (a crash or an abort leaves the test waiting for reports that
        never come). What is in the pipe is read without waiting: the engine's
        processes may hold it open."""
        if not self.proc or self.proc.poll() is None or self.proc.stderr.closed:
            return
        os.set_blocking(self.proc.stderr.fileno(), False)
        try:
            err = self.proc.stderr.read() or b""
        except OSError:
            err = b""
        print(f"the shell had ended before its case closed (status {self.proc.returncode}); "
              f"its standard error ends:\n{err[-4000:].decode(errors='replace')}", flush=True)


class FileManagerBus:
    """A private D-Bus session bus with a file manager on it that answers each
    call after `delay_ms`, or never ("hold"); `address` goes to the shell as
    DBUS_SESSION_BUS_ADDRESS. The file manager writes a line for each call it
    gets: calls() reads them as (wall clock in seconds, "ShowItems URI...")."""

    def __init__(self, delay_ms="hold"):
        self.dir = Path(tempfile.mkdtemp(prefix="zelvik-bus-"))
        self.log = self.dir / "file-manager.log"
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             f"--address=unix:path={self.dir}/bus"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.manager = subprocess.Popen(
            [str(build_dir() / "tests" / "e2e" / "fake_file_manager"), str(self.log), str(delay_ms)],
            env=env, stdout=subprocess.PIPE, text=True)
        # It owns its name once it says so.
        if self.manager.stdout.readline().strip() != "ready":
            self.stop()
            raise AssertionError("the fake file manager did not start")

    def calls(self):
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        return [(int(at) / 1000, call) for at, call in (l.split(" ", 1) for l in lines if " " in l)]

    def stop(self):
        for p in (self.manager, self.daemon):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def xdotool(*args, check=False):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, check=check)


def find_window(name, timeout=WAIT):
    deadline = time.time() + timeout
    while time.time() < deadline:
        r = xdotool("search", "--onlyvisible", "--name", name)
        ids = [x for x in r.stdout.split() if x]
        if ids:
            return ids[-1]
        time.sleep(0.2)
    raise AssertionError(f"no window named {name!r}")


def key(window, *keys):
    xdotool("windowactivate", "--sync", window)
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", *keys)


def click(window, x=400, y=300):
    xdotool("windowfocus", "--sync", window)
    xdotool("mousemove", "--window", window, str(x), str(y))
    xdotool("click", "1")


def go_route(ev):
    """A route that answers 200 once `ev` is set, 204 before: pages poll it to
    start their work when the test says so."""
    def route(handler):
        handler.send_body(200 if ev.is_set() else 204, b"")
    return route


# Failed checks of every Case of the test program, reported by finish().
FAILURES = []


def finish():
    """Ends the test: with status 1 when a check failed, naming each failed
    check again at the end, where a cut output keeps them."""
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed:", flush=True)
        for what in FAILURES:
            print("  FAIL:", what[:2000], flush=True)
        sys.exit(1)


class Case:
    """Runs one scenario: servers, environment and shell; collects reports."""

    def __init__(self, root_page="blank.html", args=(), start_url=None, shell_ports=(),
                 shell_env=None):
        # shell_ports: fixed ports the shell itself binds in this case (the
        # sign-in and picker callbacks), locked before it starts.
        self.shell_ports = shell_ports
        self.reports = queue.Queue()
        self.server = Server(self.reports)
        self.server.root_page = root_page
        self.env = Env()
        # start_url: one of the shell's own pages to start on (test builds only).
        extra = {"ZELVIK_TEST_START_URL": start_url} if start_url else {}
        # shell_env: more variables for the shell (test hooks of test builds).
        extra.update(shell_env or {})
        self.shell = Shell(self.env, args, extra)
        self.failures = FAILURES

    def __enter__(self):
        self.server.start(WEBAPP_PORT)
        self.server.start(PICKER_PORT)
        self.server.start(OTHER_PORT)
        for port in self.shell_ports:
            port_lock.hold_port(port)
        self.shell.start()
        return self

    def __exit__(self, *exc):
        self.shell.tell_own_end()
        self.shell.stop()
        self.server.stop()
        self.env.cleanup()
        return False

    def no_report(self, seconds, where):
        """True when no report matching `where` arrives within `seconds`;
        reports that do not match are put back in order."""
        deadline = time.time() + seconds
        kept = []
        found = False
        while time.time() < deadline:
            try:
                r = self.reports.get(timeout=max(0.05, deadline - time.time()))
            except queue.Empty:
                break
            if where(r):
                found = True
                break
            kept.append(r)
        rest = []
        while True:
            try:
                rest.append(self.reports.get_nowait())
            except queue.Empty:
                break
        for r in kept + rest:
            self.reports.put(r)
        return not found

    def report(self, timeout=WAIT, where=None):
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"no report arrived (waiting for {where})")
            try:
                r = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            if where is None or where(r):
                return r

    def check(self, cond, what):
        if not cond:
            self.failures.append(what)
            print("FAIL:", what, flush=True)
        else:
            print("ok:", what, flush=True)

    def equal(self, got, want, what):
        self.check(got == want, f"{what}: got {got!r}, want {want!r}")

    def finish(self):
        finish()

