#!/usr/bin/env python3
"""Start-up, memory and command round trip of the shell against a bare
WebKitGTK program showing the same page, in one run, under the current X
display (run it with xvfb-run). Usage: shell_bench.py BUILD_DIR [RUNS]

BUILD_DIR is a build with ZELVIK_BENCH=ON and -C config/test-hosts.cmake (its
web app host is localhost:18443, served here). Times are from exec to the
page's load event reaching the local server; memory is the peak resident size
(VmHWM) summed over the program and its web engine processes; the round trip is
an inline command through the gate against a bare script-message reply."""
import statistics
import sys
import time
from pathlib import Path

import harness

build = Path(sys.argv[1]).resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
srv = harness.start_server()
harness.page["name"] = "bench_page.html"


def one(argv):
    with harness.Program(argv) as prog:
        loaded, _ = harness.wait_for("/loaded")
        _, rt = harness.wait_for("/roundtrip")
        time.sleep(0.5)
        mem = harness.hwm_kib(prog.proc.pid)
        return (loaded - prog.t0) / 1e6, mem / 1024, rt["ms"]


results = {"shell": [], "bare": []}
for i in range(runs):
    for name in ("shell", "bare"):
        results[name].append(one(harness.argv_for(name, build)))

med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in results.items()}
s, b = med["shell"], med["bare"]
print(f"runs: {runs} each, medians")
print(f"start-up to load: shell {s[0]:.0f} ms, bare {b[0]:.0f} ms, ratio {s[0] / b[0]:.2f}")
print(f"peak memory:      shell {s[1]:.1f} MiB, bare {b[1]:.1f} MiB, difference {s[1] - b[1]:+.1f} MiB")
print(f"round trip:       shell {s[2] * 1000:.0f} us, bare {b[2] * 1000:.0f} us, ratio {s[2] / b[2]:.2f}")
srv.shutdown()
