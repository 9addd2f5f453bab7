#!/usr/bin/env python3
"""Start-up, memory and command round trip of the shell against a bare
WebKitGTK program showing the same page, in one run, under the current X
display (run it with xvfb-run).

Usage: shell_bench.py BUILD_DIR [RUNS] [--calls N] [--before DIR] [--cpu]

BUILD_DIR is a build with ZELVIK_BENCH=ON and -C config/test-hosts.cmake (its
web app host is localhost:18443, served here). Times are from exec to the
page's load event reaching the local server; memory is the peak resident size
(VmHWM) summed over the program and its web engine processes; the round trip is
the mean of N calls (300 unless told) of an inline command through the gate
against a bare script-message reply. --before DIR adds a second shell
(DIR/zelvik_app with DIR/webext beside it, e.g. a copy of an older build) to
each round, so that before, after and bare alternate in one run. --cpu also
prints the CPU time per call of the main thread of each process (the program,
its web process and its network process) over the timed calls."""
import argparse
import statistics
import time
from pathlib import Path

import harness

ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("runs", nargs="?", type=int, default=5)
ap.add_argument("--calls", type=int, default=300)
ap.add_argument("--before")
ap.add_argument("--cpu", action="store_true")
args = ap.parse_args()

build = Path(args.build).resolve()
srv = harness.start_server()
harness.page["name"] = "bench_page.html"
harness.serve("/calls", str(args.calls).encode(), "text/plain")

programs = {"shell": harness.argv_for("shell", build)}
if args.before:
    programs["before"] = [str(Path(args.before).resolve() / "zelvik_app")]
programs["bare"] = harness.argv_for("bare", build)


# The processes whose main thread --cpu reads, by the start of their name.
KINDS = {"program": None, "web": "WebKitWebProces", "network": "WebKitNetworkPr"}


def main_threads_ns(pid):
    """{kind: CPU ns of its main thread} of the program `pid` and its engine."""
    out = {}
    for p in harness.tree(pid):
        c = harness.comm(p)
        for kind, prefix in KINDS.items():
            if (p == pid) if prefix is None else c.startswith(prefix):
                try:
                    out[kind] = harness.thread_cpu_ns(p)
                except OSError:
                    pass
    return out


def one(argv):
    with harness.Program(argv) as prog:
        started = {}
        # The page waits for this answer before its timed calls begin.
        harness.handlers["/started"] = lambda _: (
            started.update(main_threads_ns(prog.proc.pid)) if args.cpu else None) or {}
        loaded, _ = harness.wait_for("/loaded")
        _, rt = harness.wait_for("/roundtrip", timeout=600)
        ended = main_threads_ns(prog.proc.pid) if args.cpu else {}
        cpu = {k: (ended[k] - started[k]) / 1e3 / args.calls for k in ended if k in started}
        time.sleep(0.5)
        mem = harness.hwm_kib(prog.proc.pid)
        return (loaded - prog.t0) / 1e6, mem / 1024, rt["ms"], cpu


results = {name: [] for name in programs}
for i in range(args.runs):
    for name, argv in programs.items():
        results[name].append(one(argv))


def med(name, i):
    return statistics.median(x[i] for x in results[name])


def span(name, i, scale=1.0):
    b = [x[i] for x in results["bare"]]
    ratios = sorted(x[i] / statistics.median(b) for x in results[name])
    return f"[{ratios[0] * scale:.2f}-{ratios[-1] * scale:.2f}]"


b = [med("bare", i) for i in range(3)]
print(f"runs: {args.runs} each, medians, {args.calls} calls")
for name in programs:
    if name == "bare":
        continue
    s = [med(name, i) for i in range(3)]
    mems = sorted(x[1] - b[1] for x in results[name])
    print(f"{name}:")
    print(f"  start-up to load: {s[0]:.0f} ms, bare {b[0]:.0f} ms, ratio {s[0] / b[0]:.2f} {span(name, 0)}")
    print(f"  peak memory:      {s[1]:.1f} MiB, bare {b[1]:.1f} MiB, difference {s[1] - b[1]:+.1f} MiB"
          f" [{mems[0]:+.1f} to {mems[-1]:+.1f}]")
    print(f"  round trip:       {s[2] * 1000:.0f} us, bare {b[2] * 1000:.0f} us, ratio {s[2] / b[2]:.2f} {span(name, 2)}")
if args.cpu:
    print("CPU per call, main threads (medians, us):")
    for name in programs:
        row = []
        for kind in KINDS:
            xs = [x[3][kind] for x in results[name] if kind in x[3]]
            if xs:
                row.append(f"{kind} {statistics.median(xs):.1f}")
        print(f"  {name}: " + ", ".join(row))
srv.shutdown()
