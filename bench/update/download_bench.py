#!/usr/bin/env python3
"""The shell's own download path against curl, from the same loopback TLS
server, alternating on the same release files:

- ours: download_bench_tool (download_release() as the update check runs it:
  the HTTPS client, the release kept as the shell keeps it, the minisign
  check as the bytes arrive), timed as a whole process from its start to its
  end, and its memory over idle: the resident peak during the download, what
  stays resident while the update waits for the user's answer, and the
  sealed memory file that holds the release meanwhile (shared memory that no
  resident figure counts);
- curl: `curl --cacert CA -o FILE URL` into the same temporary folder, timed
  the same way.

Beside each time, the CPU time (user and system) of the whole process, from
the kernel's account of the finished child, and for ours the CPU time of the
thread that ran the transfer (the rest is the digest's thread).

Both sides pay their process start, TLS set-up and handshake. The tool trusts
what the shell trusts: the system's CA bundle and the test CA; curl only the
test CA (as the shell's own certificate check is part of what is measured).

Targets: time at most 1.3 times curl's; resident peak over idle at most
16 MiB whatever the release's size (the release itself is in the memory file,
its size). The server (Python's ssl, 1 MiB writes, with a declared length) and
the test CA of tests/e2e/certs serve 127.0.0.1 only.

usage: download_bench.py DOWNLOAD_BENCH_TOOL [RUNS [SIZES_MIB]] [--before TOOL]
                        [--also NAME=TOOL ...]
  SIZES_MIB: 25,100 by default; --before adds the same driver built from an
  older tree to each round, so that before, after and curl alternate; each
  --also adds another build of it (a variant) to each round the same way.
  The load average (1 minute) is printed before each size and at its end.
"""
import os
import resource
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

args = sys.argv[1:]
before = None
if "--before" in args:
    at = args.index("--before")
    before = Path(args[at + 1]).resolve()
    del args[at:at + 2]
also = []
while "--also" in args:
    at = args.index("--also")
    name, _, path = args[at + 1].partition("=")
    also.append((name, Path(path).resolve()))
    del args[at:at + 2]
tool = Path(args[0]).resolve()
runs = int(args[1]) if len(args) > 1 else 5
sizes = [int(s) for s in args[2].split(",")] if len(args) > 2 else [25, 100]
certs = Path(__file__).resolve().parents[2] / "tests" / "e2e" / "certs"
work = Path(tempfile.mkdtemp(prefix="zelvik-download-bench-",
                             dir=os.environ.get("TMPDIR", "/var/tmp")))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        path = work / self.path.lstrip("/")
        size = path.stat().st_size
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                piece = f.read(1 << 20)
                if not piece:
                    break
                try:
                    self.wfile.write(piece)
                except OSError:
                    return


def serve():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs / "server.pem", certs / "server.key")
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def children_cpu():
    use = resource.getrusage(resource.RUSAGE_CHILDREN)
    return use.ru_utime + use.ru_stime


def ours(url, release, driver=None):
    cpu = children_cpu()
    t = time.perf_counter()
    r = subprocess.run([driver or tool, url, work / "k.pub", str(release) + ".minisig", certs / "ca.pem",
                        "1.3.4"], capture_output=True, text=True, check=True)
    elapsed = time.perf_counter() - t
    cpu = children_cpu() - cpu
    fields = dict(kv.split("=") for kv in r.stdout.split())
    return (elapsed, int(fields["peak_over_idle_kib"]) / 1024,
            int(fields["kept_over_idle_kib"]) / 1024, int(fields.get("file_kib", "0")) / 1024,
            float(fields["seconds"]), cpu, float(fields.get("transfer_cpu", "nan")))


def curl(url):
    out = work / "curl.out"
    cpu = children_cpu()
    t = time.perf_counter()
    subprocess.run(["curl", "-s", "--noproxy", "*", "--cacert", certs / "ca.pem", "-o", out, url],
                   check=True)
    elapsed = time.perf_counter() - t
    cpu = children_cpu() - cpu
    out.unlink()
    return elapsed, cpu


try:
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", work / "k.pub", "-s", work / "k.key"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    srv = serve()
    port = srv.server_address[1]
    print(f"runs: {runs} each, alternating (the order turning each round), medians [range of "
          f"each run against the curl run of its round]")
    for size in sizes:
        release = work / f"zelvik-{size}.tar.zst"
        with open(release, "wb") as f:
            for _ in range(size):
                f.write(os.urandom(1 << 20))
        subprocess.run(["minisign", "-S", "-s", work / "k.key", "-m", release, "-t",
                        "version:1.3.4"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        url = f"https://127.0.0.1:{port}/{release.name}"
        ours(url, release)  # warm the page cache and the server
        drivers = ([("before", before)] if before else []) + [("ours", tool)] + also
        load_at_start = os.getloadavg()[0]
        got = {name: [] for name, _ in drivers}
        anchor = []
        # Each round runs every side once; the order turns by one side from
        # round to round, so that no side always runs first or right after
        # another.
        sides = [(name, driver) for name, driver in drivers] + [("curl", None)]
        for r in range(runs):
            turn = r % len(sides)
            for name, driver in sides[turn:] + sides[:turn]:
                if driver is None:
                    anchor.append(curl(url))
                else:
                    got[name].append(ours(url, release, driver))
        ta = statistics.median(a[0] for a in anchor)
        curl_cpu = statistics.median(a[1] for a in anchor)
        print(f"{size:4d} MiB: curl {ta:.3f} s, CPU {curl_cpu:.3f} s (load {load_at_start:.1f} at the start, "
              f"{os.getloadavg()[0]:.1f} at the end)")
        for name, _ in drivers:
            mine = got[name]
            ratios = [m[0] / a[0] for m, a in zip(mine, anchor)]
            cpu = statistics.median(m[5] for m in mine)
            transfer_cpu = statistics.median(m[6] for m in mine)
            t = statistics.median(m[0] for m in mine)
            inside = statistics.median(m[4] for m in mine)
            peak = statistics.median(m[1] for m in mine)
            kept = statistics.median(m[2] for m in mine)
            held = statistics.median(m[3] for m in mine)
            print(f"  {name:6s} {t:.3f} s as a process ({inside:.3f} s in download_release), "
                  f"ratio {statistics.median(ratios):.2f} "
                  f"[{min(ratios):.2f}-{max(ratios):.2f}] (target <= 1.3)")
            print(f"         CPU {cpu:.3f} s, {cpu / curl_cpu:.2f} times curl's "
                  f"(the thread of the transfer {transfer_cpu:.3f} s)")
            print(f"         resident peak over idle {peak:.1f} MiB "
                  f"[{min(m[1] for m in mine):.1f}-{max(m[1] for m in mine):.1f}] (target <= 16);"
                  f" while the question waits {kept:.1f} MiB resident + {held:.1f} MiB memory file")
        release.unlink()
    srv.shutdown()
finally:
    shutil.rmtree(work, ignore_errors=True)
