"""zelvik_invoke pinned to one CPU that a busy process also wants, 100 times
over, with a line that is not JSON: the reader thread answers it and asks the
main loop to quit while the main thread may not have started its loop yet.
Every run answers the line and ends; a run still going after its deadline
has lost its quit."""
import json
import os
import subprocess
import sys
import tempfile

tool = sys.argv[1]
RUNS = 100
DEADLINE_S = 120  # per run; a run ends in well under a second when nothing is lost
failures = []


def check(cond, what):
    if not cond:
        print("FAIL: " + what, flush=True)
        failures.append(what)


cpu = max(os.sched_getaffinity(0))
busy = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                        preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
try:
    with tempfile.TemporaryDirectory(prefix="zelvik-invoke-pinned-") as home:
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "ASAN_OPTIONS": "detect_leaks=0"})
        for run in range(RUNS):
            try:
                out = subprocess.run([tool], input="{not json\n", env=env, capture_output=True,
                                     text=True, timeout=DEADLINE_S,
                                     preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
            except subprocess.TimeoutExpired:
                check(False, f"run {run} on CPU {cpu} did not end within {DEADLINE_S} s")
                continue
            lines = out.stdout.splitlines()
            check(out.returncode == 0, f"run {run}: exit code {out.returncode}: "
                                       f"{out.stderr[-1500:]!r}")
            check(len(lines) == 1 and "each line must be a JSON object"
                  in json.loads(lines[0]).get("err", ""), f"run {run}: answer {out.stdout!r:.300}")
finally:
    busy.kill()
    busy.wait()

print(f"{RUNS} runs pinned to CPU {cpu} beside a busy process: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
