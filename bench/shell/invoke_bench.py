#!/usr/bin/env python3
"""zelvik_invoke against jq on the same stream of small calls, alternating in
one run. Usage: invoke_bench.py BUILD_DIR [RUNS [CALLS]] [--before DIR]

CALLS lines of {"id": N, "cmd": "get_viettel_status", "args": {}} (an inline
command: the reader, the JSON reading, the dispatcher and the answer, no
network) go through a pipe to `zelvik_invoke`, and the same lines to
`jq -c '{ok: .cmd, id: .id}'` (one JSON line read and one written per call,
the floor of any line-oriented JSON tool). Prints the medians of the whole
process per call (start included) and of the start alone (one call), and the
ratio per call (target <= 2x). With --before DIR, DIR/zelvik_invoke (a copy of
an older build) runs in each round too, so that before, after and jq
alternate."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

args = sys.argv[1:]
before = None
if "--before" in args:
    i = args.index("--before")
    before = str(Path(args[i + 1]).resolve() / "zelvik_invoke")
    del args[i:i + 2]
build = Path(args[0]).resolve()
runs = int(args[1]) if len(args) > 1 else 7
calls = int(args[2]) if len(args) > 2 else 10000
tool = str(build / "zelvik_invoke")


def timed(cmd, path, env):
    with open(path, "rb") as f:
        t = time.perf_counter()
        out = subprocess.run(cmd, stdin=f, stdout=subprocess.PIPE, env=env, check=True).stdout
        return time.perf_counter() - t, out


with tempfile.TemporaryDirectory(prefix="zelvik-invoke-bench-") as home:
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data")})
    many, one = os.path.join(home, "calls"), os.path.join(home, "one")
    with open(many, "w") as f:
        for i in range(calls):
            f.write(json.dumps({"id": i, "cmd": "get_viettel_status", "args": {}}) + "\n")
    with open(one, "w") as f:
        f.write(json.dumps({"id": 0, "cmd": "get_viettel_status", "args": {}}) + "\n")
    jq = ["jq", "-c", "{ok: .cmd, id: .id}"]
    timed([tool], one, env)  # the profile folder is made by the first start
    tools = {"ours": tool}
    if before:
        tools["before"] = before
        timed([before], one, env)
    res = {k: [] for k in list(tools) + [t + "1" for t in tools] + ["jq", "jq1"]}
    for _ in range(runs):
        for name, path in tools.items():
            t, out = timed([path], many, env)
            lines = out.splitlines()
            assert len(lines) == calls and all(b'"ok"' in l for l in lines), lines[:3]
            res[name].append(t)
        res["jq"].append(timed(jq, many, env)[0])
        for name, path in tools.items():
            res[name + "1"].append(timed([path], one, env)[0])
        res["jq1"].append(timed(jq, one, env)[0])
    m = {k: statistics.median(v) for k, v in res.items()}
    for name in tools:
        label = "zelvik_invoke" if name == "ours" else "before"
        ratios = [a / b for a, b in zip(res[name], res["jq"])]
        print(f"{calls} calls, {runs} runs each, medians: {label} {m[name] * 1e6 / calls:.1f} us "
              f"per call, jq {m['jq'] * 1e6 / calls:.1f} us per call, ratio "
              f"{statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}] (target <= 2)")
        print(f"  start and one call: {label} {m[name + '1'] * 1000:.1f} ms, jq {m['jq1'] * 1000:.1f} ms; "
              f"per call after the start: {label} "
              f"{(m[name] - m[name + '1']) * 1e6 / (calls - 1):.1f} us, "
              f"jq {(m['jq'] - m['jq1']) * 1e6 / (calls - 1):.1f} us")
