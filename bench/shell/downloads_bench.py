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
  memory     what the UI process keeps of each download a page starts: the web
             app frames a page of another origin (https://127.0.0.1:18449),
             which starts `--memory-downloads` downloads (default 1000), each
             from a frame of its own, one every `--interval` ms; the UI
             process's resident size (VmRSS) is read once the page is quiet and
             again 5 s after the last download landed; the shell and
             bare_webview

The shell's reveals go to a file manager on a private bus that answers at
once (the end-to-end tests' own), so nothing waits on a desktop.

Per row and program: the UI thread's CPU per download (the download phase's
CPU less the quiet phase's rate over the same time, divided by the downloads
that landed), medians over the rounds [range]; for `memory`, the growth of the
UI process's resident size per download that landed. Programs alternate in
each round. `--before DIR` (DIR/zelvik_app with DIR/webext, e.g. an older build)
adds a second shell.

Usage: downloads_bench.py BUILD_DIR [ROUNDS] [--downloads N] [--interval MS]
                          [--rows distinct,same-name,memory] [--seeded 0,20000]
                          [--memory-downloads N] [--before DIR]"""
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
ap.add_argument("--rows", default="distinct,same-name,memory")
ap.add_argument("--memory-downloads", type=int, default=1000)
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

# The memory row: the web app frames a page of another origin, which starts
# each download from a frame of its own (as a page that floods downloads
# would), and reports when it is done.
MEMORY_PAGE = b"""<!doctype html><meta charset="utf-8"><title>downloads</title>
<iframe src="https://127.0.0.1:18449/stranger.html" style="width:10px;height:10px"></iframe>"""
STRANGER_PAGE = b"""<!doctype html><meta charset="utf-8"><script>
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
function post(path, body) {
  return fetch("https://localhost:18443" + path, { method: "POST", body: JSON.stringify(body || {}) })
    .then(function (r) { return r.json(); });
}
addEventListener("load", async function () {
  const cfg = await post("/config");
  await sleep(3000);
  await post("/mark");
  for (let i = 0; i < cfg.downloads; i++) {
    const f = document.createElement("iframe");
    f.style.display = "none";
    document.body.appendChild(f);
    const a = f.contentDocument.createElement("a");
    a.href = "https://127.0.0.1:18449/dl/mem.txt?" + i;
    a.download = "mem-" + i + ".txt";
    f.contentDocument.body.appendChild(a);
    a.click();
    setTimeout(function () { f.remove(); }, 2000);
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
    return sum(1 for n in names if n.startswith(("file-", "flood", "mem-"))
               and not n.endswith(".wkdownload")) - run["seeded"]


def settled(_):
    """Waits until every download served has landed and the program heard the
    last one finish (the shell reveals each of the web app's downloads: the
    file manager's calls count them; the bare program only writes them). The
    memory row's downloads are a stranger's, revealed once every 2 s: it waits
    until the files stopped coming for 5 s."""
    deadline = time.time() + 600
    last, since = -1, time.time()
    while time.time() < deadline:
        served = harness.hits[run["path"]]
        now = landed()
        if now != last:
            last, since = now, time.time()
        if run["memory"]:
            if served and time.time() - since > 5:
                break
        else:
            heard = len(run["bus"].calls()) if run["shell"] else now
            if served and now >= served and heard >= served:
                break
        time.sleep(0.02)
    return {}


def mark(_):
    run["marks"].append({"at": time.monotonic(), "cpu_ns": harness.thread_cpu_ns(run["pid"]),
                         "landed": landed(), "served": harness.hits[run["path"]],
                         "rss_kib": harness.status_kib(run["pid"], "VmRSS")})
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
    memory = row == "memory"
    path = "/dl/flood.txt" if same else "/dl/mem.txt" if memory else "/dl/file.txt"
    run.update(marks=[], seeded=seeded, shell=argv[0].endswith("zelvik_app"), path=path,
               memory=memory,
               cfg={"downloads": args.memory_downloads if memory else args.downloads,
                    "interval": args.interval, "same": same, "path": path})
    harness.page["name"] = run["pages"]["memory" if memory else "main"].name
    with e2e.FileManagerBus(0) as bus:
        run["bus"] = bus
        with harness.Program(argv, prepare=prepare(seeded),
                             env={"DBUS_SESSION_BUS_ADDRESS": bus.address}) as prog:
            run["pid"] = prog.proc.pid
            run["downloads"] = prog.home / "Downloads"
            harness.wait_for("/done", timeout=900)
    if memory:
        d0, d1 = run["marks"]
        n = d1["landed"] - d0["landed"]
        return {"kib_per_download": (d1["rss_kib"] - d0["rss_kib"]) / max(n, 1), "landed": n,
                "served": d1["served"] - d0["served"], "rss_mib": d1["rss_kib"] / 1024}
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
    harness.routes["/dl/mem.txt"] = (b"file\n", "text/plain")
    harness.routes["/stranger.html"] = (STRANGER_PAGE, "text/html")
    memory_page = harness.use_page(MEMORY_PAGE)
    page_file = harness.use_page(PAGE)
    run["pages"] = {"main": page_file, "memory": memory_page}
    harness.handlers.update({"/config": lambda _: run["cfg"], "/mark": mark, "/settled": settled})
    servers = [harness.start_server(18443), harness.start_server(18449)]
    shells = {"after": harness.argv_for("shell", build)}
    if args.before:
        shells = {"before": [str(Path(args.before).resolve() / "zelvik_app")], **shells}
    plan = []
    for row in rows:
        if row in ("distinct", "memory"):
            plan += [(row, 0, name, argv) for name, argv in
                     {**shells, "bare": harness.argv_for("bare", build)}.items()]
        else:
            plan += [(row, k, name, argv) for k in seeds for name, argv in shells.items()]
    results = {(row, k, name): [] for row, k, name, _ in plan}
    for _ in range(args.rounds):
        for row, k, name, argv in plan:
            results[(row, k, name)].append(one_run(argv, row, k))
    print(f"{args.downloads} downloads ({args.memory_downloads} in the memory row), one every "
          f"{args.interval:g} ms; {args.rounds} rounds, "
          f"medians [range]")
    for (row, k, name), runs in results.items():
        if row == "memory":
            kib = [r["kib_per_download"] for r in runs]
            print(f"  {row:>22} {name:>6}: UI process {statistics.median(kib):6.1f} KiB a download "
                  f"[{min(kib):.1f}-{max(kib):.1f}], "
                  f"{statistics.median([r['landed'] for r in runs]):.0f} landed of "
                  f"{statistics.median([r['served'] for r in runs]):.0f} served, resident after "
                  f"{statistics.median([r['rss_mib'] for r in runs]):.0f} MiB")
            continue
        us = [r["us_per_download"] for r in runs]
        what = f"{row}" + (f", {k} seeded" if row == "same-name" else "")
        print(f"  {what:>22} {name:>6}: UI thread {statistics.median(us):7.0f} us a download "
              f"[{min(us):.0f}-{max(us):.0f}], {statistics.median([r['landed'] for r in runs]):.0f}"
              f" landed of {statistics.median([r['served'] for r in runs]):.0f} served, quiet "
              f"{statistics.median([r['quiet_ms_per_s'] for r in runs]):.1f} ms/s")
    page_file.close()
    memory_page.close()
    for s in servers:
        s.shutdown()


main()
time.sleep(0.1)
