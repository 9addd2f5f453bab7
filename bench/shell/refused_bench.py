#!/usr/bin/env python3
"""What refused page calls cost, two ways (under xvfb-run, as root).

Default: what one refused call costs the UI thread. A frame of an origin
without grants (https://127.0.0.1:18449 inside the web app) calls
print_helper_request with 64 MiB of arguments (they travel in a memory file)
and with a few bytes, alternately; the gate refuses both. For each call, the
UI thread's CPU time (schedstat) and the UI process's peak resident growth
(VmHWM reset just before). A gate that judges before it reads costs the same
for both sizes.

--flood: what a flood of refused calls does to the web app's own calls. The
web app makes CALLS calls of an inline command (get_viettel_status) one after
the other (for 60 s at most), first alone, then while a frame of another
origin floods without end: rounds of two names of 64 MiB and 20,000 refused
calls, all in flight at once. Prints the median and
99th percentile of the web app's call latency both ways, for this build and
(--before DIR: DIR/zelvik_app with DIR/webext, e.g. a copy of an older build)
the other, alternately, ROUNDS times.

Usage: refused_bench.py BUILD_DIR [ROUNDS] [--flood [--calls N] [--before DIR]]"""
import argparse
import statistics
import time
from pathlib import Path

import harness

ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("rounds", nargs="?", type=int, default=8)
ap.add_argument("--flood", action="store_true")
ap.add_argument("--calls", type=int, default=2000)
ap.add_argument("--before")
args = ap.parse_args()
build = Path(args.build).resolve()
rounds = args.rounds
ui = {}


def ui_cpu_ns():
    return harness.thread_cpu_ns(ui["pid"])


def before(_):
    ui["rss"] = harness.status_kib(ui["pid"], "VmRSS")
    harness.reset_hwm(ui["pid"])
    ui["cpu"] = ui_cpu_ns()
    return {}


def after(_):
    return {"cpu_ms": (ui_cpu_ns() - ui["cpu"]) / 1e6,
            "growth_kib": harness.status_kib(ui["pid"], "VmHWM") - ui["rss"]}


FRAME = b"""<!doctype html><meta charset="utf-8"><script>""" + harness.TIMED_CALLS_JS + b"""
addEventListener("load", async function () {
  await bridge();
  const cfg = await post("/config");
  const big = "A".repeat(64 << 20);
  const out = { large: [], small: [], answers: [] };
  for (let i = 0; i < cfg.rounds + 1; i++) {
    for (const kind of ["large", "small"]) {
      await post("/ui/before");
      let answer;
      try { answer = await window.__ZELVIK__.core.invoke("print_helper_request",
        { requestJson: kind === "large" ? big : "{}", timeoutMs: 0 }); } catch (e) { answer = e; }
      const m = await post("/ui/after");
      if (i === 0) { continue; }  /* warm-up */
      out[kind].push(m);
      out.answers.push(answer);
    }
  }
  await fetch("https://localhost:18443/done", { method: "POST", body: JSON.stringify(out) });
});
</script>"""
PAGE = b"""<!doctype html><meta charset="utf-8"><title>refused</title>
<script>fetch("/loaded", { method: "POST", body: "{}" });</script>
<iframe src="https://127.0.0.1:18449/frame.html"></iframe>"""

FLOOD_FRAME = b"""<!doctype html><meta charset="utf-8"><script>
addEventListener("load", async function () {
  while (!window.__ZELVIK__) { await new Promise(function (r) { setTimeout(r, 50); }); }
  const huge = "x".repeat(64 << 20);
  const invoke = window.__ZELVIK__.core.invoke;
  function refused(p) { return p.catch(function () {}); }
  for (;;) {
    /* Two names of 64 MiB and 20,000 refused calls, all in flight at once. */
    const calls = [refused(invoke(huge, {})), refused(invoke(huge, {}))];
    for (let i = 0; i < 20000; i++) {
      calls.push(refused(invoke("print_helper_request", { requestJson: "{}", timeoutMs: 0 })));
    }
    await Promise.all(calls);
    await new Promise(function (r) { setTimeout(r, 0); });
  }
});
</script>"""

FLOOD_PAGE = b"""<!doctype html><meta charset="utf-8"><title>flood</title>
<script>""" + harness.TIMED_CALLS_JS + b"""
addEventListener("load", async function () {
  await bridge();
  const cfg = await post("/config");
  await timed(200, 60000);  /* warm-up */
  const quiet = await timed(cfg.calls, 60000);
  const f = document.createElement("iframe");
  f.src = "https://127.0.0.1:18449/flood.html";
  document.body.appendChild(f);
  await new Promise(function (r) { f.onload = r; });
  await new Promise(function (r) { setTimeout(r, 1000); });
  const flooded = await timed(cfg.calls, 60000);
  await fetch("https://localhost:18443/done", { method: "POST",
    body: JSON.stringify({ quiet: quiet, flooded: flooded, isolated: self.crossOriginIsolated === true }) });
});
</script>"""


def flood_bench():
    harness.isolate()
    harness.serve("/flood.html", FLOOD_FRAME, "text/html")
    page_file = harness.use_page(FLOOD_PAGE)
    harness.handlers["/config"] = lambda _: {"calls": args.calls}
    servers = [harness.start_server(18443), harness.start_server(18449)]
    programs = {"after": harness.argv_for("shell", build)}
    if args.before:
        programs = {"before": [str(Path(args.before).resolve() / "zelvik_app")], **programs}
    results = {name: [] for name in programs}
    for _ in range(rounds):
        for name, argv in programs.items():
            with harness.Program(argv):
                _, out = harness.wait_for("/done", timeout=1200)
            results[name].append(out)
    isolated = all(r["isolated"] for runs in results.values() for r in runs)
    print(f"the web app's call latency, {args.calls} calls of get_viettel_status, {rounds} rounds,"
          " medians of each round's figure [range]"
          + ("" if isolated else " (clock coarsened to 1 ms: the page was not cross-origin isolated)"))
    for name, runs in results.items():
        print(f"{name}:")
        for kind in ("quiet", "flooded"):
            done = min(len(r[kind]) for r in runs)
            print(f"  {kind:>7}: {harness.latency_figures([r[kind] for r in runs])}"
                  + (f" (only {done} calls answered within 60 s)" if done < args.calls else ""))
    page_file.close()
    for s in servers:
        s.shutdown()


def cost_bench():
    harness.serve("/frame.html", FRAME, "text/html")
    page_file = harness.use_page(PAGE)
    harness.handlers.update({"/config": lambda _: {"rounds": rounds}, "/ui/before": before,
                             "/ui/after": after})
    servers = [harness.start_server(18443), harness.start_server(18449)]
    with harness.Program(harness.argv_for("shell", build)) as prog:
        ui["pid"] = prog.proc.pid
        _, out = harness.wait_for("/done", timeout=600)
    assert all(a == "Command print_helper_request not allowed by ACL" for a in out["answers"]), \
        out["answers"][:1]
    print(f"refused calls from an ungranted frame: {rounds} rounds each, medians")
    for kind, size in (("large", "64 MiB"), ("small", "a few bytes")):
        cpu = statistics.median(m["cpu_ms"] for m in out[kind])
        growth = max(m["growth_kib"] for m in out[kind]) / 1024
        print(f"  {size:>11}: UI thread {cpu:.2f} ms, UI peak growth (largest) {growth:.1f} MiB")
    for s in servers:
        s.shutdown()


if args.flood:
    flood_bench()
else:
    cost_bench()
time.sleep(0.1)
