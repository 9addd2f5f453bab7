#!/usr/bin/env python3
"""A writer of profile.json killed at random points leaves either a previous
or a new complete file, byte for byte in the two-blank indented form, and the
next writer removes the temporary file a killed one left."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

writer = sys.argv[1]
trials = 60
work = tempfile.mkdtemp(prefix="zelvik-kill-")
try:
    seen = set()
    for t in range(trials):
        p = subprocess.Popen([writer, work], stdout=subprocess.PIPE)
        assert p.stdout.readline() == b"ready\n"
        time.sleep(random.uniform(0, 0.02))
        p.send_signal(signal.SIGKILL)
        p.wait()
        with open(os.path.join(work, "profile.json"), "rb") as f:
            raw = f.read()
        rec = json.loads(raw.decode("utf-8"))
        n = rec["created_at"]
        expected = {"id": "0123456789abcdef0123456789abcdef",
                    "name": "Tên " + str(n % 10) * 3000, "created_at": n}
        assert rec == expected, f"trial {t}: wrong record {n}"
        # Independent check of the byte form.
        assert raw == (json.dumps(expected, indent=2, ensure_ascii=False) + "\n").encode(), t
        seen.add(n)
        # Each writer first removes what killed ones left: at most the
        # temporary file of the one just killed remains.
        temps = [f for f in os.listdir(work) if f.startswith(".tmp")]
        assert len(temps) <= 1, f"trial {t}: temporary files pile up: {temps}"
    subprocess.run([writer, work, "--once"], check=True)
    temps = [f for f in os.listdir(work) if f.startswith(".tmp")]
    assert temps == [], f"a writer that finishes leaves no temporary file: {temps}"
    print(f"ok: {trials} kills, {len(seen)} distinct records, no temporary files left")
finally:
    shutil.rmtree(work)
