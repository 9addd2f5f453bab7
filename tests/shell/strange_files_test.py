"""The tools against strange files where they expect a file: a FIFO, a device
or an oversized file as the --endpoints file of zelvik_invoke and
zelvik_push_probe, and a FIFO as the profile's profile.json. Each run ends at
once with a clear text (a run still going after its deadline waits on the
FIFO), and the FIFO is left where it was."""
import json
import os
import stat
import subprocess
import sys
import tempfile

invoke, probe = sys.argv[1], sys.argv[2]
DEADLINE_S = 120
failures = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(cmd, env, stdin=""):
    try:
        return subprocess.run(cmd, input=stdin, env=env, capture_output=True, text=True,
                              timeout=DEADLINE_S)
    except subprocess.TimeoutExpired:
        return None


with tempfile.TemporaryDirectory(prefix="zelvik-strange-files-") as home:
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    data = os.path.join(home, "data")
    env.update({"HOME": home, "XDG_DATA_HOME": data, "ASAN_OPTIONS": "detect_leaks=0"})
    fifo = os.path.join(home, "endpoints.fifo")
    os.mkfifo(fifo)
    big = os.path.join(home, "endpoints-big.json")
    with open(big, "w") as f:
        f.write("{" + " " * (64 * 1024) + "}")
    # (label, endpoints file, start of the text after "cannot open endpoints file PATH: " or
    # the whole refusal)
    endpoint_cases = [
        ("a FIFO", fifo, f"cannot open endpoints file {fifo}: {fifo} is not a regular file but a FIFO"),
        ("/dev/zero", "/dev/zero",
         "cannot open endpoints file /dev/zero: /dev/zero is not a regular file but a character "
         "device"),
        ("a file over 64 KiB", big, f"endpoints file {big} is longer than 65536 bytes"),
    ]
    for tool, cmd, prefix in ((invoke, [invoke, "--endpoints"], "zelvik_invoke: "),
                              (probe, [probe, "--data-dir", os.path.join(home, "probe"),
                                       "--endpoints"], "zelvik_push_probe: ")):
        name = os.path.basename(tool)
        for label, path, text in endpoint_cases:
            out = run(cmd + [path], env, '{"cmd":"profile_info"}\n')
            check(out is not None, f"{name} with {label} as its endpoints file ends")
            if out is None:
                continue
            check(out.returncode == 2, f"{name} with {label}: exit code {out.returncode}")
            check(prefix + text in out.stderr, f"{name} with {label}: {out.stderr[-600:]!r}")
            check(out.stdout == "", f"{name} with {label}: nothing answered {out.stdout[:200]!r}")
        check(stat.S_ISFIFO(os.stat(fifo).st_mode), f"{name}: the FIFO is left in place")

    # The profile's record: run once to make the profile, then put a FIFO in
    # place of its profile.json.
    first = run([invoke], env, '{"cmd":"profile_info"}\n')
    check(first is not None and first.returncode == 0, "a first run makes the default profile")
    records = [os.path.join(root, "profile.json") for root, _, files in os.walk(data)
               if "profile.json" in files]
    check(len(records) == 1, f"one profile.json: {records}")
    if records:
        os.remove(records[0])
        os.mkfifo(records[0])
        out = run([invoke], env, '{"cmd":"profile_info"}\n')
        check(out is not None, "a FIFO as profile.json: the run ends")
        if out is not None:
            check(out.returncode == 2 and "zelvik_invoke: Metadata profile bị lỗi; dữ liệu đang có "
                  "được giữ nguyên." in out.stderr,
                  f"a FIFO as profile.json: {out.returncode} {out.stderr[-600:]!r}")
        check(stat.S_ISFIFO(os.stat(records[0]).st_mode), "the FIFO at profile.json is left")

sys.exit(1 if failures else 0)
