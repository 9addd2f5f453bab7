#!/usr/bin/env python3
"""What a frame of another origin can make the shell do, as the web app's own
calls see it (under xvfb-run).

The web app (https://localhost:18443) calls an inline command
(get_viettel_status) one call after the other for SECONDS, quiet; then it
frames https://127.0.0.1:18449, whose page works without end, and calls for
SECONDS again while it does. Rows, by what the frame does:

  downloads  clicks a download link of its own every 50 ms (each a new file);
             the shell's session bus is a private one whose file manager
             answers each ShowItems call after 1.5 s
  names      the same, every download named flood.txt, beside 20,000 files
             of that name already in the Downloads folder
  short      fetches zelvik://localhost/index.html (no-cors), 4 in flight
  long       fetches a zelvik://localhost/ address of 16 MiB, 4 in flight

For each row and phase (quiet, stranger): the web app's call latency (median,
99th percentile, worst; medians over the rounds [range]), the calls answered,
the UI thread's CPU time (schedstat) per second of the phase, and the same of
the web process's main thread (web app and frame share it); for the stranger
phase what the frame got done (downloads the server served, files
landed, the file manager's calls; fetches settled). Every shell runs on a
private bus with the slow file manager, whatever its row. `--before DIR`
(DIR/zelvik_app with DIR/webext, e.g. an older build) adds a second shell:
rows, before and after alternate in each round, one shell per row.

Usage: strangers_bench.py BUILD_DIR [ROUNDS] [--seconds S]
                          [--rows downloads,names,short,long] [--before DIR]"""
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
ap.add_argument("--seconds", type=float, default=10)
ap.add_argument("--rows", default="downloads,names,short,long")
ap.add_argument("--before")
args = ap.parse_args()
build = Path(args.build).resolve()
rows = args.rows.split(",")

# The end-to-end tests' private session bus and slow file manager (a build's
# tests/e2e/fake_file_manager).
os.environ["ZELVIK_BUILD_DIR"] = str(build)
_spec = importlib.util.spec_from_file_location("e2e_harness", harness.ROOT / "tests" / "e2e" / "harness.py")
e2e = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(e2e)
FILE_MANAGER_DELAY_MS = 1500

APP = b"""<!doctype html><meta charset="utf-8"><title>strangers</title>
<script>""" + harness.TIMED_CALLS_JS + b"""
/* One phase: the marks before and after it tell the server to read the CPU
   times and the frame's work. */
async function phase(cfg) {
  await post("/mark");
  const ms = await timed(1e9, cfg.seconds * 1000);
  await post("/mark");
  return ms;
}
addEventListener("load", async function () {
  await bridge();
  const cfg = await post("/config");
  await timed(200, 60000);  /* warm-up */
  const quiet = await phase(cfg);
  const f = document.createElement("iframe");
  f.src = "https://127.0.0.1:18449/" + cfg.frame;
  document.body.appendChild(f);
  await new Promise(function (r) { f.onload = r; });
  await sleep(1000);
  const stranger = await phase(cfg);
  await fetch("https://localhost:18443/done", { method: "POST",
    body: JSON.stringify({ quiet: quiet, stranger: stranger, isolated: self.crossOriginIsolated === true }) });
});
</script>"""

DOWNLOADS = b"""<!doctype html><meta charset="utf-8"><script>
addEventListener("load", async function () {
  const oneName = location.search === "?names";
  for (let i = 0;; i++) {
    const a = document.createElement("a");
    a.href = "/stranger.txt?" + i;
    a.download = oneName ? "flood.txt" : "stranger-" + i + ".txt";
    document.body.appendChild(a);
    a.click();
    a.remove();
    await new Promise(function (r) { setTimeout(r, 50); });
  }
});
</script>"""

# The query names the row. The count of settled fetches goes to the server
# four times a second.
FETCHES = b"""<!doctype html><meta charset="utf-8"><script>
addEventListener("load", function () {
  const url = location.search === "?long" ? "zelvik://localhost/" + "a".repeat(16 << 20)
                                          : "zelvik://localhost/index.html";
  let settled = 0;
  setInterval(function () {
    fetch("https://localhost:18443/frame", { method: "POST", body: JSON.stringify({ settled: settled }) });
  }, 250);
  async function loop() {
    for (;;) {
      try { await fetch(url, { mode: "no-cors" }); } catch (e) {}
      settled++;
    }
  }
  for (let k = 0; k < 4; k++) { loop(); }
});
</script>"""

FRAMES = {"downloads": "downloads.html", "names": "downloads.html?names",
          "short": "fetches.html?short", "long": "fetches.html?long"}
# Files of the name the `names` row downloads under, there before the shell starts.
SEEDED = 20000
# The UI process of the running shell, and the marks of its phases.
run = {}


def web_cpu_ns():
    """The main threads of the UI process's web processes (ns)."""
    pids = [p for p in harness.tree(run["pid"]) if harness.comm(p) == "WebKitWebProces"]
    return sum(harness.thread_cpu_ns(p) for p in pids)


def mark(_):
    frame = harness.events.get("/frame", (0, {}))[1]
    run["marks"].append({
        "at": time.monotonic(),
        "cpu_ns": harness.thread_cpu_ns(run["pid"]),
        "web_ns": web_cpu_ns(),
        "served": harness.hits["/stranger.txt"],
        "settled": frame.get("settled", 0),
        "landed": (sum(1 for _ in run["downloads"].iterdir()) - run["seeded"]
                   if run["downloads"].exists() else 0),
        "shown": len(run["bus"].calls()),
    })
    return {}


def downloads_folder(home):
    # The shell saves into the user's Downloads folder, which GLib reads from
    # user-dirs.dirs (the harness sets XDG_CONFIG_HOME to HOME/config).
    (home / "config").mkdir(parents=True, exist_ok=True)
    (home / "config" / "user-dirs.dirs").write_text(f'XDG_DOWNLOAD_DIR="{home}/Downloads"\n')
    (home / "Downloads").mkdir()
    for n in range(1, run["seeded"] + 1):
        (home / "Downloads" / ("flood.txt" if n == 1 else f"flood ({n}).txt")).write_bytes(b"old\n")


def one_run(argv, row):
    run.update(marks=[], frame=FRAMES[row], seeded=SEEDED if row == "names" else 0)
    with e2e.FileManagerBus(FILE_MANAGER_DELAY_MS) as bus:
        run["bus"] = bus
        with harness.Program(argv, prepare=downloads_folder,
                             env={"DBUS_SESSION_BUS_ADDRESS": bus.address}) as prog:
            run["pid"] = prog.proc.pid
            run["downloads"] = prog.home / "Downloads"
            _, out = harness.wait_for("/done", timeout=600)
    m = run["marks"]
    phases = {}
    for kind, (a, b) in (("quiet", (m[0], m[1])), ("stranger", (m[2], m[3]))):
        wall = b["at"] - a["at"]
        phases[kind] = {"ms": out[kind], "wall": wall,
                        "ui_ms_per_s": (b["cpu_ns"] - a["cpu_ns"]) / 1e6 / wall,
                        "web_ms_per_s": (b["web_ns"] - a["web_ns"]) / 1e6 / wall,
                        **{k: b[k] - a[k] for k in ("served", "settled", "landed", "shown")}}
    phases["isolated"] = out["isolated"]
    return phases


def med(xs):
    return statistics.median(xs) if xs else 0


def main():
    harness.isolate()
    harness.serve("/downloads.html", DOWNLOADS, "text/html")
    harness.serve("/fetches.html", FETCHES, "text/html")
    harness.serve("/stranger.txt", b"file\n", "text/plain")
    page_file = harness.use_page(APP)
    harness.handlers.update({"/config": lambda _: {"seconds": args.seconds, "frame": run["frame"]},
                             "/mark": mark})
    servers = [harness.start_server(18443), harness.start_server(18449)]
    programs = {"after": harness.argv_for("shell", build)}
    if args.before:
        programs = {"before": [str(Path(args.before).resolve() / "zelvik_app")], **programs}
    results = {(row, name): [] for row in rows for name in programs}
    for _ in range(args.rounds):
        for row in rows:
            for name, argv in programs.items():
                results[(row, name)].append(one_run(argv, row))
    isolated = all(r["isolated"] for runs in results.values() for r in runs)
    print(f"the web app's calls of get_viettel_status for {args.seconds:g} s quiet, then {args.seconds:g} s"
          f" with the frame at work; {args.rounds} rounds, medians of each round's figure [range]"
          + ("" if isolated else " (clock coarsened to 1 ms: the page was not cross-origin isolated)"))
    for row in rows:
        print(f"{row}:")
        for name in programs:
            runs = results[(row, name)]
            for kind in ("quiet", "stranger"):
                ph = [r[kind] for r in runs]
                print(f"  {name:>6} {kind:>8}: {harness.latency_figures([p['ms'] for p in ph])};"
                      f" {med([len(p['ms']) for p in ph]):.0f} calls;"
                      f" UI thread {med([p['ui_ms_per_s'] for p in ph]):.0f} ms/s,"
                      f" web process {med([p['web_ms_per_s'] for p in ph]):.0f} ms/s")
            ph = [r["stranger"] for r in runs]
            if row in ("downloads", "names"):
                print(f"  {name:>6}    frame: {med([p['served'] for p in ph]):.0f} downloads served,"
                      f" {med([p['landed'] for p in ph]):.0f} landed,"
                      f" {med([p['shown'] for p in ph]):.0f} file manager calls")
            else:
                print(f"  {name:>6}    frame: {med([p['settled'] / p['wall'] for p in ph]):.0f}"
                      " fetches settled per second")
    page_file.close()
    for s in servers:
        s.shutdown()


main()
time.sleep(0.1)
