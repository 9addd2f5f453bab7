#!/usr/bin/env python3
"""Push throughput: N data messages through the loopback MCS mock into
zelvik_push_probe (the shell's push task without a window), against the floor
of OpenSSL's raw P-256 ECDH + AES-128-GCM cost for the same payloads.
Usage: push_throughput.py BUILD_DIR [N] [SIZE]

BUILD_DIR is a build with ZELVIK_BENCH=ON and -C config/test-hosts.cmake. The
messages are encrypted before the clock starts; the probe's CPU time (all its
threads, from /proc) and the wall time run from the first byte sent to the
last event printed."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "push"))
import push_mock  # noqa: E402
from probe_support import Probe, event_detail, token_of  # noqa: E402

build = Path(sys.argv[1]).resolve()
n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
size = int(sys.argv[3]) if len(sys.argv) > 3 else 200
os.environ["ZELVIK_BUILD_DIR"] = str(build)


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


with push_mock.PushMock() as mock:
    probe = Probe().start()
    try:
        _, line = probe.wait_line(lambda l: token_of(l) is not None, timeout=60)
        token = token_of(line)
        mock.wait_for(lambda e: e["kind"] == "login")
        probe.wait_log("receiver connected")
        filler = "x" * max(0, size - len('{"data":{"n":00000,"m":""}}'))
        keys = mock.registrations[token]
        stream = bytearray()
        for i in range(n):
            content = json.dumps({"data": {"n": i, "m": filler}}, separators=(",", ":")).encode()
            sender, salt, ct = push_mock.encrypt_aesgcm(keys["p256dh"], keys["auth"], content)
            app = [("crypto-key", "dh=" + push_mock.b64u(sender)),
                   ("encryption", "salt=" + push_mock.b64u(salt))]
            stream += push_mock.frame(8, push_mock.data_stanza(ct, app, "0:%d" % i))
        mark = probe.mark()
        cpu0 = cpu_seconds(probe.proc.pid)
        t0 = time.monotonic()
        mock.send_raw(bytes(stream))
        deadline = t0 + 600
        while probe.mark() - mark < n and time.monotonic() < deadline:
            time.sleep(0.005)
        t1 = time.monotonic()
        cpu1 = cpu_seconds(probe.proc.pid)
        delivered = probe.count(lambda l: event_detail(l) is not None)
    finally:
        probe.cleanup()

floor = json.loads(subprocess.run([str(build / "bench" / "push" / "push_crypto_floor"), str(n), str(size)],
                                  capture_output=True, check=True, text=True).stdout)
per_msg = (cpu1 - cpu0) * 1e6 / n
print(json.dumps({
    "messages": n, "content_bytes": size, "delivered": delivered,
    "messages_per_second": round(n / (t1 - t0)),
    "probe_cpu_us_per_message": round(per_msg, 1),
    "floor_cpu_us_per_message": floor["cpu_us_per_message"],
    "ratio_to_floor": round(per_msg / floor["cpu_us_per_message"], 2),
}, indent=1))
