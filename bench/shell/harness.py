"""Shared parts of the shell benchmarks: the local HTTPS web app origin
(https://localhost:18443, the host of a test build), page reports, process
trees and their counters under /proc, and a private home folder per run.

Pages report with POST /PATH and a JSON body; `wait_for(PATH)` returns
(monotonic ns, body). `serve(name, body)` adds a GET route (looked up without
the query; `hits` counts the GETs of each path)."""
import collections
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
sys.path.insert(0, str(ROOT / "tests"))
import port_lock  # noqa: E402

events = {}
routes = {}
handlers = {}
page = {"name": "bench_page.html"}
# Headers sent with every GET answer (e.g. cross-origin isolation, for a finer
# performance.now()).
extra_headers = {}
hits = collections.Counter()
cv = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, body, ctype="text/html"):
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        if self.command == "GET":
            for k, v in extra_headers.items():
                self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with cv:
            hits[path] += 1
        if path in routes:
            body, ctype = routes[path]
            self.reply(body, ctype)
        else:
            self.reply((HERE / page["name"]).read_bytes())

    def do_POST(self):
        data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = json.loads(data or b"{}")
        if self.path in handlers:
            self.reply(json.dumps(handlers[self.path](body)).encode(), "application/json")
            return
        with cv:
            events[self.path] = (time.monotonic_ns(), body)
            cv.notify_all()
        self.reply(b"ok", "text/plain")


def start_server(port=18443):
    port_lock.hold_port(port)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERTS / "server.pem", CERTS / "server.key")
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def serve(path, body, ctype="application/octet-stream"):
    routes[path] = (body, ctype)


def use_page(body):
    """Makes `body` the page served for any other path: the web app's page is
    whatever the shell asks for first (its start address may carry a path or
    query). Returns the file, which must stay open while it is served."""
    f = tempfile.NamedTemporaryFile(suffix=".html")
    f.write(body)
    f.flush()
    page["name"] = f.name
    return f


def isolate():
    """Cross-origin isolation on every GET answer: isolated pages get a finer
    performance.now() (coarsened to a millisecond otherwise); frames of other
    origins load in them with the resource policy."""
    extra_headers.update({"Cross-Origin-Opener-Policy": "same-origin",
                          "Cross-Origin-Embedder-Policy": "require-corp",
                          "Cross-Origin-Resource-Policy": "cross-origin"})


# Script of a web app page that times its own calls: post(path, body) reports
# to the local server and returns its JSON answer; timed(n, ms) makes up to n
# calls of an inline command (get_viettel_status) one after the other, for at
# most ms milliseconds, and returns each one's latency in milliseconds.
TIMED_CALLS_JS = b"""
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
function post(path, body) {
  return fetch("https://localhost:18443" + path, { method: "POST", body: JSON.stringify(body || {}) })
    .then(function (r) { return r.json(); });
}
async function timed(n, ms) {
  const out = [];
  const end = performance.now() + ms;
  for (let i = 0; i < n && performance.now() < end; i++) {
    const t = performance.now();
    await window.__ZELVIK__.core.invoke("get_viettel_status", {});
    out.push(performance.now() - t);
  }
  return out;
}
async function bridge() {
  while (!window.__ZELVIK__) { await sleep(50); }
}
"""


def percentile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def latency_figures(runs):
    """One line for the call latencies (ms) of several runs: the median of each
    run's median, 99th percentile and worst, [their range over the runs]."""
    def figure(name, of):
        xs = [of(r) * 1000 for r in runs]
        return (f"{name} {statistics.median(xs):.0f} us"
                f" [{min(xs):.0f}-{max(xs):.0f}]")
    return ", ".join((figure("median", statistics.median),
                      figure("99th percentile", lambda r: percentile(r, 0.99)),
                      figure("worst", max)))


def thread_cpu_ns(pid, tid=None):
    """CPU time of one thread (schedstat, ns): the main thread by default."""
    return int(Path(f"/proc/{pid}/task/{tid or pid}/schedstat").read_text().split()[0])


def wait_for(path, timeout=120):
    with cv:
        ok = cv.wait_for(lambda: path in events, timeout)
    if not ok:
        raise RuntimeError(f"no {path} report")
    return events[path]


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


def status_kib(pid, key):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def hwm_kib(pid):
    return sum(status_kib(p, "VmHWM") for p in tree(pid))


def reset_hwm(pid):
    """Starts a new peak of the resident size (needs root)."""
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def thread_counters(pid):
    """{thread id: (voluntary context switches, CPU seconds)} of the threads alive
    now (CPU from schedstat, in nanoseconds rather than clock ticks)."""
    out = {}
    for t in Path(f"/proc/{pid}/task").iterdir():
        try:
            switches = 0
            for line in (t / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    switches = int(line.split()[1])
            cpu_ns = int((t / "schedstat").read_text().split()[0])
            out[t.name] = (switches, cpu_ns / 1e9)
        except OSError:
            pass
    return out


def counters_delta(before, after):
    """(switches, CPU seconds) between two thread_counters of one process; a
    thread that ended in between is left out, one that started counts whole."""
    switches = sum(v[0] - before.get(t, (0, 0.0))[0] for t, v in after.items())
    cpu = sum(v[1] - before.get(t, (0, 0.0))[1] for t, v in after.items())
    return switches, cpu


def environment():
    home = Path(tempfile.mkdtemp(prefix="zelvik-bench-"))
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
               XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
               NO_AT_BRIDGE="1", WEBKIT_DISABLE_COMPOSITING_MODE="1")
    return home, env


def argv_for(name, build):
    if name == "shell":
        return [str(build / "zelvik_app")]
    return [str(build / "bench" / "shell" / "bare_webview"), "https://localhost:18443/",
            str(CERTS / "server.pem")]


class Program:
    """One started program (shell or bare) in a private home, killed with its tree;
    `env`: more variables for it."""

    def __init__(self, argv, prepare=None, env=None):
        with cv:
            events.clear()
            hits.clear()
        self.home, home_env = environment()
        env = {**home_env, **(env or {})}
        if prepare:
            prepare(self.home)  # files the program finds in its home at its start
        self.t0 = time.monotonic_ns()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def close(self):
        for p in reversed(tree(self.proc.pid)):
            try:
                os.kill(p, 9)
            except OSError:
                pass
        self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
