#!/usr/bin/env python3
"""What one download costs the UI thread: the shell against a bare WebKitGTK
program accepting the same downloads, and the shell with a name already taken
many times over (under xvfb-run).

The page (https://localhost:18443, the web app's origin in a test build) waits
as long as its downloads will take, quiet, then clicks a download link of its
own every 50 ms (`--interval`), N times (`--downloads`), each a local address
answered with a small attachment. The UI thread's CPU time (schedstat) is read
at the start and end of each phase; the end of the download phase waits until
every download the server served has landed and the program has heard it
finish. Rows:

  distinct   each download a file name of its own; the shell and bare_webview
             (which saves to the Downloads folder as WebKitGTK does by itself)
  same-name  every download named flood.txt, into a Downloads folder that holds
             flood.txt and "flood (2).txt" ... "flood (K).txt" for each K of
             `--seeded` (default 0 and 20000); shells only

The shell's reveals go to a file manager on a private bus that answers at
once (the end-to-end tests' own), so nothing waits on a desktop.

Per row and program: the UI thread's CPU per download (the download phase's
CPU less the quiet phase's rate over the same time, divided by the downloads
that landed), medians over the rounds [range]. Programs alternate in each
round. `--before DIR` (DIR/zelvik_app with DIR/webext, e.g. an older build)
adds a second shell.

Usage: downloads_bench.py BUILD_DIR [ROUNDS] [--downloads N] [--interval MS]
                          [--rows distinct,same-name] [--seeded 0,20000]
                          [--before DIR]"""
import argparse
import importlib.util
import os
import statistics
import time
from pathlib import Path

import harness

ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("rounds", nargs="?", type=int, default=3)
ap.add_argument("--downloads", type=int, default=300)
ap.add_argument("--interval", type=float, default=50)
ap.add_argument("--rows", default="distinct,same-name")
ap.add_argument("--seeded", default="0,20000")
ap.add_argument("--before")
args = ap.parse_args()
build = Path(args.build).resolve()
rows = args.rows.split(",")
seeds = [int(s) for s in args.seeded.split(",")]

os.environ["ZELVIK_BUILD_DIR"] = str(build)
_spec = importlib.util.spec_from_file_location("e2e_harness", harness.ROOT / "tests" / "e2e" / "harness.py")
e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(e2e)

PAGE = b"""<!doctype html><meta charset="utf-8"><title>downloads</title><script>
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
function post(path, body) {
  return fetch("https://localhost:18443" + path, { method: "POST", body: JSON.stringify(body || {}) })
    .then(function (r) { return r.json(); });
}
addEventListener("load", async function () {
  const cfg = await post("/config");
  await sleep(1000);
  await post("/mark");
  await sleep(cfg.downloads * cfg.interval);
  await post("/mark");
  await post("/mark");
  for (let i = 0; i < cfg.downloads; i++) {
    const a = document.createElement("a");
    a.href = cfg.path + "?" + i;
    a.download = cfg.same ? "" : "file-" + i + ".txt";
    document.body.appendChild(a);
    a.click();
    a.remove();
    await sleep(cfg.interval);
  }
  await post("/settled");
  await post("/mark");
  await fetch("https://localhost:18443/done", { method: "POST", body: "{}" });
});
</script>"""

run = {}


def landed():
    d = run["downloads"]
    names = os.listdir(d)
    return sum(1 for n in names if n.startswith(("file-", "flood"))) - run["seeded"]


def settled(_):
    """Waits until every download served has landed and the program heard the
    last one finish (the shell reveals each of the web app's downloads: the
    file manager's calls count them; the bare program only writes them)."""
    deadline = time.time() + 120
    while time.time() < deadline:
        served = harness.hits[run["path"]]
        heard = len(run["bus"].calls()) if run["shell"] else landed()
        if served and landed() >= served and heard >= served:
            break
        time.sleep(0.02)
    return {}


def mark(_):
    run["marks"].append({"at": time.monotonic(), "cpu_ns": harness.thread_cpu_ns(run["pid"]),
                         "landed": landed(), "served": harness.hits[run["path"]]})
    return {}


def prepare(seeded):
    def make(home):
        (home / "config").mkdir(parents=True, exist_ok=True)
        (home / "config" / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{home}/Downloads"\n')
        d = home / "Downloads"
        d.mkdir()
        if seeded:
            (d / "flood.txt").write_bytes(b"old\n")
            for n in range(2, seeded + 1):
                (d / f"flood ({n}).txt").write_bytes(b"old\n")
    return make


def one_run(argv, row, seeded):
    same = row == "same-name"
    run.update(marks=[], seeded=seeded, shell=argv[0].endswith("zelvik_app"),
               path="/dl/flood.txt" if same else "/dl/file.txt",
               cfg={"downloads": args.downloads, "interval": args.interval, "same": same,
                    "path": "/dl/flood.txt" if same else "/dl/file.txt"})
    with e2e.FileManagerBus(0) as bus:
        run["bus"] = bus
        with harness.Program(argv, prepare=prepare(seeded),
                             env={"DBUS_SESSION_BUS_ADDRESS": bus.address}) as prog:
            run["pid"] = prog.proc.pid
            run["downloads"] = prog.home / "Downloads"
            harness.wait_for("/done", timeout=600)
    q0, q1, d0, d1 = run["marks"]
    quiet_rate = (q1["cpu_ns"] - q0["cpu_ns"]) / (q1["at"] - q0["at"])
    wall = d1["at"] - d0["at"]
    n = d1["landed"] - d0["landed"]
    cost = (d1["cpu_ns"] - d0["cpu_ns"] - quiet_rate * wall) / max(n, 1)
    return {"us_per_download": cost / 1e3, "landed": n, "served": d1["served"] - d0["served"],
            "quiet_ms_per_s": quiet_rate / 1e6}


def main():
    harness.serve("/dl/file.txt", b"file\n", "text/plain")
    harness.routes["/dl/flood.txt"] = (b"file\n", "text/plain")
    page_file = harness.use_page(PAGE)
    harness.handlers.update({"/config": lambda _: run["cfg"], "/mark": mark, "/settled": settled})
    servers = [harness.start_server(18443)]
    shells = {"after": harness.argv_for("shell", build)}
    if args.before:
        shells = {"before": [str(Path(args.before).resolve() / "zelvik_app")], **shells}
    plan = []
    for row in rows:
        if row == "distinct":
            plan += [(row, 0, name, argv) for name, argv in
                     {**shells, "bare": harness.argv_for("bare", build)}.items()]
        else:
            plan += [(row, k, name, argv) for k in seeds for name, argv in shells.items()]
    results = {(row, k, name): [] for row, k, name, _ in plan}
    for _ in range(args.rounds):
        for row, k, name, argv in plan:
            results[(row, k, name)].append(one_run(argv, row, k))
    print(f"{args.downloads} downloads, one every {args.interval:g} ms; {args.rounds} rounds, "
          f"medians [range]")
    for (row, k, name), runs in results.items():
        us = [r["us_per_download"] for r in runs]
        what = f"{row}" + (f", {k} seeded" if row == "same-name" else "")
        print(f"  {what:>22} {name:>6}: UI thread {statistics.median(us):7.0f} us a download "
              f"[{min(us):.0f}-{max(us):.0f}], {statistics.median([r['landed'] for r in runs]):.0f}"
              f" landed of {statistics.median([r['served'] for r in runs]):.0f} served, quiet "
              f"{statistics.median([r['quiet_ms_per_s'] for r in runs]):.1f} ms/s")
    page_file.close()
    for s in servers:
        s.shutdown()


main()
time.sleep(0.1)
