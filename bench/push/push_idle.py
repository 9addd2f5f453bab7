#!/usr/bin/env python3
"""The shell's idle cost with push: wake-ups per minute (context switches of
all the shell process's threads) and CPU time over a quiet window, with the
push connection up and idle against the loopback mock, against the same shell
without push (ZELVIK_BENCH_NO_PUSH=1, honoured only by bench builds). Run
under xvfb-run. Usage: push_idle.py BUILD_DIR [WINDOW_S] [reverse]

The window should cover a few heartbeats (60 s apart). A third argument
"reverse" measures the shell without push first, to see the order's effect."""
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "push"))
import harness  # noqa: E402
import push_mock  # noqa: E402

build = Path(sys.argv[1]).resolve()
window = float(sys.argv[2]) if len(sys.argv) > 2 else 180
os.environ["ZELVIK_BUILD_DIR"] = str(build)


def sample(pid):
    switches = 0
    for task in Path("/proc/%d/task" % pid).iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return switches, cpu


def run(with_push):
    case = harness.Case()
    mock = push_mock.PushMock().start() if with_push else None
    extra = {} if with_push else {"ZELVIK_BENCH_NO_PUSH": "1"}
    vars_ = case.env.vars
    case.env.vars = lambda: dict(vars_(), **extra)
    try:
        with case:
            if mock:
                mock.wait_for(lambda e: e["kind"] == "login", timeout=120)
            time.sleep(15)  # page load and start-up settle
            pid = case.shell.proc.pid
            s0, c0 = sample(pid)
            time.sleep(window)
            s1, c1 = sample(pid)
            pings = mock.count("ping") if mock else 0
    finally:
        if mock:
            mock.stop()
    return (s1 - s0) * 60 / window, (c1 - c0) * 1000 / window, pings


if len(sys.argv) > 3 and sys.argv[3] == "reverse":
    without = run(False)
    with_push = run(True)
else:
    with_push = run(True)
    without = run(False)
print("window %.0f s" % window)
print("with push:    %.1f wake-ups/min, %.2f ms CPU/s, %d pings" % with_push)
print("without push: %.1f wake-ups/min, %.2f ms CPU/s" % without[:2])
print("difference:   %+.1f wake-ups/min, CPU ratio %.2f" %
      (with_push[0] - without[0], with_push[1] / without[1] if without[1] else float("nan")))
