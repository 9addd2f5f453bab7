#!/usr/bin/env python3
"""An 8 MiB raw TCP print job through the page (page -> bridge -> dispatcher ->
socket, the path of RGBA receipts and large documents) against the floor that
any JSON request carrying base64 costs, `base64 -d job.b64 | socat -u -
TCP:...`, alternating in one run, under the current X display (run it with
xvfb-run). Usage: print_bench.py BUILD_DIR [ROUNDS]

Prints the medians of both times, their ratio (target <= 1.5), and the UI
process's peak resident growth during the page job (its VmHWM reset just before
the call; the largest of the rounds, since memory freed by one job serves the
next; target <= 3x the job size). Runs as root (resetting the peak needs it)."""
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "print"))
from loopback_peers import CountingSink  # noqa: E402

build = Path(sys.argv[1]).resolve()
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
JOB = 8 << 20

job = os.urandom(JOB)
sink = CountingSink()
b64 = tempfile.NamedTemporaryFile(suffix=".b64")
b64.write(base64.b64encode(job))
b64.flush()
request = json.dumps({"action": "print", "printer_ip": "127.0.0.1", "printer_port": sink.port,
                      "data": base64.b64encode(job).decode()})
ui = {}


def floor(_):
    start = time.perf_counter()
    dec = subprocess.Popen(["base64", "-d", b64.name], stdout=subprocess.PIPE)
    snd = subprocess.Popen(["socat", "-u", "-", f"TCP:127.0.0.1:{sink.port}"], stdin=dec.stdout)
    dec.stdout.close()
    dec.wait()
    snd.wait()
    return {"ms": (time.perf_counter() - start) * 1000}


def mem_reset(_):
    ui["rss"] = harness.status_kib(ui["pid"], "VmRSS")
    harness.reset_hwm(ui["pid"])
    return {}


def mem_peak(_):
    return {"growth_kib": harness.status_kib(ui["pid"], "VmHWM") - ui["rss"]}


harness.page["name"] = "print_page.html"
harness.serve("/request.json", request.encode(), "text/plain")
harness.handlers.update({"/config": lambda _: {"rounds": rounds}, "/floor": floor,
                         "/mem/reset": mem_reset, "/mem/peak": mem_peak})
srv = harness.start_server()
with harness.Program(harness.argv_for("shell", build)) as prog:
    ui["pid"] = prog.proc.pid
    _, out = harness.wait_for("/done", timeout=600)
expected = json.dumps({"success": True, "message": f"Print job sent successfully ({JOB} bytes)"},
                      separators=(",", ":"))
assert all(a == expected for a in out["answers"]), out["answers"][:1]
time.sleep(0.2)
assert all(s == JOB for s in sink.sizes), sink.sizes
p, f = statistics.median(out["page_ms"]), statistics.median(out["floor_ms"])
g = max(out["growth_kib"]) / 1024
print(f"8 MiB job through the page: {rounds} rounds, medians")
print(f"  page {p:.1f} ms, floor {f:.1f} ms, ratio {p / f:.2f} (target <= 1.5)")
print(f"  UI peak growth, largest of the rounds: {g:.1f} MiB = {g / 8:.2f}x the job (target <= 3); "
      f"each: {', '.join(f'{x / 1024:.0f}' for x in out['growth_kib'])} MiB")
srv.shutdown()
