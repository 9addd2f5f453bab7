#!/usr/bin/env python3
"""Idle cost of the shell against a bare WebKitGTK program showing the same
still page, alternating in one run, under the current X display (run it with
xvfb-run). Usage: idle_bench.py BUILD_DIR [RUNS [SECONDS]]

After the page's load event reaches the local server and a settling second,
counts over SECONDS (30 by default), for the UI process and for each of its web
engine children: voluntary context switches (summed over the threads), CPU
time, and the number of threads at the end. Prints the medians and the ratios
shell/bare (targets: UI wake-ups <= 2x, UI CPU <= 1.3x).

A fourth argument "push" starts the loopback push mock (tests/push) first, and
the shell is measured once its push connection is up and idle, as on a till;
without it the build's push hosts answer nothing and the push task retries."""
import statistics
import sys
import time
from pathlib import Path

import harness

build = Path(sys.argv[1]).resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30.0
mock = None
if len(sys.argv) > 4 and sys.argv[4] == "push":
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "push"))
    import push_mock  # noqa: E402

    mock = push_mock.PushMock().start()
srv = harness.start_server()
harness.page["name"] = "idle_page.html"


def roles(pid):
    """The UI process and its web engine children by role."""
    out = {"ui": [pid]}
    for p in harness.tree(pid)[1:]:
        name = harness.comm(p)  # at most 15 characters: "WebKitWebProces"
        role = "web" if "WebProc" in name else "network" if "NetworkPr" in name else None
        if role:
            out.setdefault(role, []).append(p)
    return out


def snapshot(procs):
    return {role: {p: harness.thread_counters(p) for p in pids} for role, pids in procs.items()}


def one(argv, shell):
    mark = mock.mark() if mock else 0
    with harness.Program(argv) as prog:
        harness.wait_for("/loaded")
        if mock and shell:
            mock.wait_for(lambda e: e["kind"] == "login", timeout=120, after=mark)
        time.sleep(1.0)
        procs = roles(prog.proc.pid)
        before = snapshot(procs)
        time.sleep(seconds)
        after = snapshot(procs)
        out = {}
        for role, per_pid in after.items():
            switches, cpu, threads = 0, 0.0, 0
            for p, counts in per_pid.items():
                s, c = harness.counters_delta(before[role][p], counts)
                switches, cpu, threads = switches + s, cpu + c, threads + len(counts)
            out[role] = (switches, cpu, threads)
        return out


results = {"shell": [], "bare": []}
for i in range(runs):
    for name in ("shell", "bare"):
        results[name].append(one(harness.argv_for(name, build), name == "shell"))


def median(name, role, i):
    return statistics.median(r.get(role, (0, 0.0, 0))[i] for r in results[name])


print(f"runs: {runs} each, {seconds:.0f} s idle after load, medians"
      + (", push connection up" if mock else ""))
for role in ("ui", "web", "network"):
    s = [median("shell", role, i) for i in range(3)]
    b = [median("bare", role, i) for i in range(3)]
    ratio = lambda x, y: f"{x / y:.2f}" if y else "n/a"  # noqa: E731
    print(f"{role:8s} wake-ups: shell {s[0]:.0f}, bare {b[0]:.0f}, ratio {ratio(s[0], b[0])}; "
          f"CPU: shell {s[1] * 1000:.0f} ms, bare {b[1] * 1000:.0f} ms, ratio {ratio(s[1], b[1])}; "
          f"threads: shell {s[2]:.0f}, bare {b[2]:.0f}")
srv.shutdown()
if mock:
    mock.stop()
