#!/usr/bin/env python3
"""Start-up, memory and command round trip of the shell against a bare
WebKitGTK program showing the same page, in one run, under the current X
display (run it with xvfb-run). Usage: shell_bench.py BUILD_DIR [RUNS]

BUILD_DIR is a build with ZELVIK_BENCH=ON and -C config/test-hosts.cmake (its
web app host is localhost:18443, served here). Times are from exec to the
page's load event reaching the local server; memory is the peak resident size
(VmHWM) summed over the program and its web engine processes; the round trip is
an inline command through the gate against a bare script-message reply."""
import http.server
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CERTS = ROOT / "tests" / "e2e" / "certs"
build = Path(sys.argv[1]).resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
events = {}
cv = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, body, ctype="text/html"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.reply((HERE / "bench_page.html").read_bytes())

    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with cv:
            events[self.path] = (time.monotonic_ns(), json.loads(data or b"{}"))
            cv.notify_all()
        self.reply(b"ok", "text/plain")


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 18443), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERTS / "server.pem", CERTS / "server.key")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
threading.Thread(target=srv.serve_forever, daemon=True).start()


def tree(pid):
    pids = [pid]
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                ppid = int((p / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid == pid:
                pids += tree(int(p.name))
    return pids


def hwm_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            for line in Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_for(path, timeout=60):
    with cv:
        ok = cv.wait_for(lambda: path in events, timeout)
    if not ok:
        raise RuntimeError(f"no {path} report")
    return events[path]


def one(argv, env):
    events.clear()
    t0 = time.monotonic_ns()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        loaded, _ = wait_for("/loaded")
        _, rt = wait_for("/roundtrip")
        time.sleep(0.5)
        mem = hwm_kib(proc.pid)
    finally:
        for p in reversed(tree(proc.pid)):
            try:
                os.kill(p, 9)
            except OSError:
                pass
        proc.wait()
    return (loaded - t0) / 1e6, mem / 1024, rt["ms"]


def environment():
    home = Path(tempfile.mkdtemp(prefix="zelvik-bench-"))
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
               XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
               NO_AT_BRIDGE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    return home, env


results = {"shell": [], "bare": []}
for i in range(runs):
    for name in ("shell", "bare"):
        home, env = environment()
        if name == "shell":
            argv = [str(build / "zelvik_app")]
        else:
            argv = [str(build / "bench" / "shell" / "bare_webview"), "https://localhost:18443/",
                    str(CERTS / "server.pem")]
        results[name].append(one(argv, env))
        shutil.rmtree(home, ignore_errors=True)

med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in results.items()}
s, b = med["shell"], med["bare"]
print(f"runs: {runs} each, medians")
print(f"start-up to load: shell {s[0]:.0f} ms, bare {b[0]:.0f} ms, ratio {s[0] / b[0]:.2f}")
print(f"peak memory:      shell {s[1]:.1f} MiB, bare {b[1]:.1f} MiB, difference {s[1] - b[1]:+.1f} MiB")
print(f"round trip:       shell {s[2] * 1000:.0f} us, bare {b[2] * 1000:.0f} us, ratio {s[2] / b[2]:.2f}")
srv.shutdown()
