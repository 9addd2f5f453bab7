#!/usr/bin/env python3
"""What a refused page call costs the UI thread: a frame of an origin without
grants (https://127.0.0.1:18449 inside the web app) calls print_helper_request
with 64 MiB of arguments (they travel in a memory file) and with a few bytes,
alternately; the gate refuses both. For each call, the UI thread's CPU time
(schedstat) and the UI process's peak resident growth (VmHWM reset just
before). A gate that judges before it reads costs the same for both sizes.
Usage: refused_bench.py BUILD_DIR [ROUNDS] (under xvfb-run, as root)."""
import statistics
import sys
import tempfile
import time
from pathlib import Path

import harness

build = Path(sys.argv[1]).resolve()
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 8
ui = {}


def ui_cpu_ns():
    return int(Path(f"/proc/{ui['pid']}/task/{ui['pid']}/schedstat").read_text().split()[0])


def before(_):
    ui["rss"] = harness.status_kib(ui["pid"], "VmRSS")
    harness.reset_hwm(ui["pid"])
    ui["cpu"] = ui_cpu_ns()
    return {}


def after(_):
    return {"cpu_ms": (ui_cpu_ns() - ui["cpu"]) / 1e6,
            "growth_kib": harness.status_kib(ui["pid"], "VmHWM") - ui["rss"]}


FRAME = b"""<!doctype html><meta charset="utf-8"><script>
function post(path, body) {
  return fetch("https://localhost:18443" + path, { method: "POST", body: JSON.stringify(body || {}) })
    .then(function (r) { return r.json(); });
}
addEventListener("load", async function () {
  while (!window.__ZELVIK__) { await new Promise(function (r) { setTimeout(r, 50); }); }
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

harness.serve("/frame.html", FRAME, "text/html")
# The web app's page is whatever the shell asks for first (its start address
# may carry a path or query), so it is the harness's default page.
page_file = tempfile.NamedTemporaryFile(suffix=".html")
page_file.write(PAGE)
page_file.flush()
harness.page["name"] = page_file.name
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
time.sleep(0.1)
