"""Print helper benchmarks, loopback only.

1. An 8 MiB raw TCP job: zelvik_print (request JSON with base64 data on
   standard input, the whole command path) against the floor that any JSON
   request carrying base64 costs, `base64 -d job.b64 | socat -u - TCP:...`,
   and against socat sending the decoded file, alternated in one run; prints
   the medians and the ratio to the floor (target: within 1.3x).
2. A sweep of 127.77.2.0/24 with four port-9100 listeners: prints its time.

The transport alone (print_via_tcp on bytes already decoded, from
printer_tcp_bench) is timed against socat as well: the whole-command figure
also holds reading the request, JSON parsing and base64 decoding of 11 MB.

3. With --pipe: jobs of 1 to 256 MiB whose request reaches zelvik_print
   through a pipe (`cat request | zelvik_print`, as a caller that streams it),
   against `cat job.b64 | base64 -d | socat -u - TCP:...`, alternated; prints
   per size the medians, the ratio (target <= 1.0) and zelvik_print's peak
   resident size against the job (target <= 1.5x). `--before PATH` (a copy
   of an older zelvik_print) runs in each round too, so that before, after
   and the floor alternate.

usage: printer_bench.py PATH/TO/zelvik_print [ROUNDS [PATH/TO/printer_tcp_bench]]
       printer_bench.py --pipe PATH/TO/zelvik_print PATH/TO/peak_rss [ROUNDS [SIZE_MIB ...]]
                        [--before PATH/TO/OLD/zelvik_print]
"""

import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "print"))
from loopback_peers import CountingSink, RawListener  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import port_lock  # noqa: E402


def timed(cmd, stdin_data=None):
    start = time.perf_counter()
    subprocess.run(cmd, input=stdin_data, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def timed_floor(b64_path, port):
    start = time.perf_counter()
    dec = subprocess.Popen(["base64", "-d", b64_path], stdout=subprocess.PIPE)
    snd = subprocess.Popen(["socat", "-u", "-", f"TCP:127.0.0.1:{port}"], stdin=dec.stdout)
    dec.stdout.close()
    if dec.wait() != 0 or snd.wait() != 0:
        raise RuntimeError("floor pipeline failed")
    return time.perf_counter() - start


def piped(producer, consumer, peak_rss=None):
    """Runs `producer | consumer`; gives (seconds, the consumer's peak resident
    KiB when it is started through the peak_rss program)."""
    with tempfile.NamedTemporaryFile() as peak:
        if peak_rss:
            consumer = [peak_rss, peak.name] + consumer
        start = time.perf_counter()
        src = subprocess.Popen(producer, stdout=subprocess.PIPE)
        dst = subprocess.Popen(consumer, stdin=src.stdout, stdout=subprocess.DEVNULL)
        src.stdout.close()
        dst.wait()
        elapsed = time.perf_counter() - start
        if src.wait() != 0 or dst.returncode != 0:
            raise RuntimeError(f"{producer} | {consumer} failed")
        return elapsed, int(peak.read() or 0)


def pipe_jobs(tool, rounds, sizes_mib, peak_rss, before=None):
    sink = CountingSink()
    tools = {"zelvik_print": tool}
    if before:
        tools["before"] = before
    # The program's own size: the peak for a request without a job.
    with tempfile.NamedTemporaryFile(suffix=".json") as req:
        req.write(b'{"action":"print","printer_ip":"127.0.0.1","printer_port":1,"data":""}')
        req.flush()
        base = statistics.median(piped(["cat", req.name], [tool], peak_rss)[1]
                                 for _ in range(3)) / 1024
    print(f"request through a pipe ({rounds} rounds, medians): cat request | zelvik_print "
          f"against cat job.b64 | base64 -d | socat; peak without a job {base:.1f} MiB")
    for mib in sizes_mib:
        job = os.urandom(mib << 20)
        with tempfile.NamedTemporaryFile(suffix=".json") as req, \
                tempfile.NamedTemporaryFile(suffix=".b64") as b:
            encoded = base64.b64encode(job)
            b.write(encoded)
            b.flush()
            req.write(b'{"action":"print","printer_ip":"127.0.0.1","printer_port":%d,"data":"'
                      % sink.port)
            req.write(encoded)
            req.write(b'"}')
            req.flush()
            del encoded
            times = {name: [] for name in tools}
            peaks = {name: [] for name in tools}
            floor = []
            sink.sizes.clear()
            for _ in range(rounds):
                for name, path in tools.items():
                    t, peak = piped(["cat", req.name], [path], peak_rss)
                    times[name].append(t)
                    peaks[name].append(peak)
                t, _ = piped(["cat", b.name], ["sh", "-c", "base64 -d | socat -u - "
                                               f"TCP:127.0.0.1:{sink.port}"])
                floor.append(t)
        deadline = time.monotonic() + 30
        while len(sink.sizes) < (len(tools) + 1) * rounds and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sink.sizes == [len(job)] * ((len(tools) + 1) * rounds), sink.sizes
        fl = statistics.median(floor)
        for name in tools:
            ours = times[name]
            a = statistics.median(ours)
            peak = statistics.median(peaks[name]) / 1024
            print(f"  {mib:4d} MiB: {name:12s} {a * 1000:7.1f} ms, floor {fl * 1000:7.1f} ms, "
                  f"ratio {a / fl:.2f} [{min(o / f for o, f in zip(ours, floor)):.2f}-"
                  f"{max(o / f for o, f in zip(ours, floor)):.2f}]; peak {peak:.1f} MiB = "
                  f"{peak / mib:.2f}x the job, {(peak - base) / mib:.2f}x above the program's own")


def tcp_job(tool, rounds, transport_bench=None):
    job = os.urandom(8 << 20)
    sink = CountingSink()
    with tempfile.NamedTemporaryFile(suffix=".bin") as f, \
            tempfile.NamedTemporaryFile(suffix=".b64") as b:
        f.write(job)
        f.flush()
        b.write(base64.b64encode(job))
        b.flush()
        request = json.dumps({"action": "print", "printer_ip": "127.0.0.1",
                              "printer_port": sink.port,
                              "data": base64.b64encode(job).decode()}).encode()
        ours, floor, raw = [], [], []
        for _ in range(rounds):
            ours.append(timed([tool], request))
            floor.append(timed_floor(b.name, sink.port))
            raw.append(timed(["socat", "-u", f"FILE:{f.name}", f"TCP:127.0.0.1:{sink.port}"]))
        transport = []
        if transport_bench:
            out = subprocess.run([transport_bench, str(sink.port), str(rounds)],
                                 capture_output=True, text=True, check=True).stdout
            transport = [float(x) / 1000 for x in out.split()]
    time.sleep(0.2)
    assert all(s == len(job) for s in sink.sizes), sink.sizes
    a, fl, r = statistics.median(ours), statistics.median(floor), statistics.median(raw)
    print(f"tcp 8 MiB job, whole command ({rounds} rounds, medians): zelvik_print "
          f"{a * 1000:.1f} ms, floor (base64 -d | socat) {fl * 1000:.1f} ms, ratio {a / fl:.2f} "
          f"(target <= 1.3); socat of the decoded file {r * 1000:.1f} ms")
    if transport:
        t = statistics.median(transport)
        print(f"tcp 8 MiB job, transport alone: print_via_tcp median {t * 1000:.1f} ms, "
              f"socat median {r * 1000:.1f} ms, ratio {t / r:.2f}")


def sweep(tool, rounds):
    net = "127.77.2"
    port_lock.hold(port_lock.SWEEP_SUBNETS)
    listeners = [RawListener(f"{net}.{h}") for h in (5, 70, 140, 250)]
    try:
        req = json.dumps({"action": "discover_printers", "printer_type": "wifi"}).encode()
        times = []
        for _ in range(rounds):
            start = time.perf_counter()
            out = subprocess.run([tool, "--sweep-local", f"{net}.1", "--sweep-prefix", "24"],
                                 input=req, capture_output=True, check=True).stdout
            times.append(time.perf_counter() - start)
            found = json.loads(out)["data"]["printers"]
            assert len(found) == 4, found
        print(f"sweep of {net}.0/24 with 4 listeners: median {statistics.median(times):.2f} s "
              f"(min {min(times):.2f} s, {rounds} runs)")
    finally:
        for l in listeners:
            l.close()


if __name__ == "__main__":
    if sys.argv[1] == "--pipe":
        args = sys.argv[2:]
        before = None
        if "--before" in args:
            i = args.index("--before")
            before = args[i + 1]
            del args[i:i + 2]
        pipe_jobs(args[0], int(args[2]) if len(args) > 2 else 5,
                  [int(x) for x in args[3:]] or [1, 4, 16, 64, 256], args[1], before)
        sys.exit(0)
    tool = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tcp_job(tool, rounds, sys.argv[3] if len(sys.argv) > 3 else None)
    sweep(tool, max(1, rounds // 2))
