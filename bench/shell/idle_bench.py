#!/usr/bin/env python3
"""Idle cost of the shell against a bare WebKitGTK program showing the same
still page, alternating in one run, under the current X display (run it with
xvfb-run).

Usage: idle_bench.py BUILD_DIR [RUNS [SECONDS [MODE]]] [--before DIR] [--threads]

After the page's load event reaches the local server and a settling second,
counts over SECONDS (30 by default), for the UI process and for each of its web
engine children: voluntary context switches (summed over the threads), CPU
time, and the number of threads at the end. Prints the medians and the ratios
shell/bare (targets: UI wake-ups <= 1.5x, UI CPU <= 1.3x).

MODE says what the push task finds:
  offline  (the default) no push server answers: the build's push hosts are
           loopback ports nobody listens on, so the task's registration fails
           and is retried every 5 s, as on a till without network;
  push     the loopback push mock (tests/push) is started first, and the shell
           is measured once its push connection is up and idle;
  registered  a till without network that registered before: a registration
           is made once against the push mock, which then stops; every shell
           run starts with that registration stored in its profile, so the
           task checks in before each connection and retries every 5 s
           ("reconnecting in 5s");
  nopush   the push task is not started (ZELVIK_BENCH_NO_PUSH=1, read only by
           bench builds).

--before DIR adds a second shell (DIR/zelvik_app with DIR/webext beside it, e.g.
a copy of an older build) to each round, so that before and after alternate with
the bare program in one run. --threads also prints, per thread name of the UI
process, the median wake-ups and CPU over the window."""
import argparse
import os
import statistics
import time
from collections import defaultdict
from pathlib import Path

import harness

ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("runs", nargs="?", type=int, default=5)
ap.add_argument("seconds", nargs="?", type=float, default=30.0)
ap.add_argument("mode", nargs="?", default="offline",
                choices=("offline", "push", "nopush", "registered"))
ap.add_argument("--before")
ap.add_argument("--threads", action="store_true")
args = ap.parse_args()

build = Path(args.build).resolve()
mock = None
if args.mode in ("push", "registered"):
    import sys

    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "push"))
    import push_mock  # noqa: E402

    mock = push_mock.PushMock().start()
if args.mode == "nopush":
    os.environ["ZELVIK_BENCH_NO_PUSH"] = "1"
srv = harness.start_server()
harness.page["name"] = "idle_page.html"

REGISTRATION = "fcm_desktop_registration.json"
stored = None  # (path inside the home, bytes) of the registration every shell starts with
if args.mode == "registered":
    with harness.Program([str(build / "zelvik_app")]) as prog:
        harness.wait_for("/loaded")
        mock.wait_for(lambda e: e["kind"] == "login", timeout=120)
        found = list(prog.home.rglob(REGISTRATION))
        assert found, "the shell stored no registration"
        stored = (found[0].relative_to(prog.home), found[0].read_bytes())
    mock.stop()
    mock = None


def seed(home):
    if not stored:
        return
    path = home / stored[0]
    path.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    path.write_bytes(stored[1])
    path.chmod(0o600)


programs = {"shell": [str(build / "zelvik_app")]}
if args.before:
    programs["before"] = [str(Path(args.before).resolve() / "zelvik_app")]
programs["bare"] = harness.argv_for("bare", build)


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


def thread_names(pid):
    out = {}
    for t in Path(f"/proc/{pid}/task").iterdir():
        try:
            out[t.name] = (t / "comm").read_text().strip()
        except OSError:
            pass
    return out


def one(argv, shell):
    mark = mock.mark() if mock else 0
    with harness.Program(argv, seed if shell else None) as prog:
        harness.wait_for("/loaded")
        if mock and shell:
            mock.wait_for(lambda e: e["kind"] == "login", timeout=120, after=mark)
        time.sleep(1.0)
        procs = roles(prog.proc.pid)
        before = snapshot(procs)
        time.sleep(args.seconds)
        after = snapshot(procs)
        out = {}
        for role, per_pid in after.items():
            switches, cpu, threads = 0, 0.0, 0
            for p, counts in per_pid.items():
                s, c = harness.counters_delta(before[role][p], counts)
                switches, cpu, threads = switches + s, cpu + c, threads + len(counts)
            out[role] = (switches, cpu, threads)
        # Per thread name in the UI process (threads of one name summed).
        names = thread_names(prog.proc.pid)
        per_name = defaultdict(lambda: [0, 0.0])
        ui_before = before["ui"][prog.proc.pid]
        for tid, (s, c) in after["ui"][prog.proc.pid].items():
            b = ui_before.get(tid, (0, 0.0))
            per_name[names.get(tid, "?")][0] += s - b[0]
            per_name[names.get(tid, "?")][1] += c - b[1]
        out["threads"] = dict(per_name)
        return out


results = {name: [] for name in programs}
for i in range(args.runs):
    for name, argv in programs.items():
        results[name].append(one(argv, name != "bare"))


def median(name, role, i):
    return statistics.median(r.get(role, (0, 0.0, 0))[i] for r in results[name])


print(f"runs: {args.runs} each, alternating, {args.seconds:.0f} s idle after load, medians, "
      f"mode {args.mode}")
ratio = lambda x, y: f"{x / y:.2f}" if y else "n/a"  # noqa: E731
for name in programs:
    if name == "bare":
        continue
    print(f"{name}:")
    for role in ("ui", "web", "network"):
        s = [median(name, role, i) for i in range(3)]
        b = [median("bare", role, i) for i in range(3)]
        lo = min(r.get(role, (0,))[0] for r in results[name])
        hi = max(r.get(role, (0,))[0] for r in results[name])
        print(f"  {role:8s} wake-ups: {s[0]:.0f} [{lo}-{hi}], bare {b[0]:.0f}, "
              f"ratio {ratio(s[0], b[0])}; CPU: {s[1] * 1000:.0f} ms, bare {b[1] * 1000:.0f} ms, "
              f"ratio {ratio(s[1], b[1])}; threads: {s[2]:.0f}, bare {b[2]:.0f}")
if args.threads:
    for name in programs:
        all_names = set()
        for r in results[name]:
            all_names |= set(r["threads"])
        rows = []
        for n in all_names:
            w = statistics.median(r["threads"].get(n, (0, 0.0))[0] for r in results[name])
            c = statistics.median(r["threads"].get(n, (0, 0.0))[1] for r in results[name])
            rows.append((w, c, n))
        print(f"{name} UI threads (median wake-ups, CPU ms):")
        for w, c, n in sorted(rows, reverse=True):
            if w or c > 0.0005:
                print(f"  {n:16s} {w:6.0f} {c * 1000:7.1f}")
srv.shutdown()
if mock:
    mock.stop()
