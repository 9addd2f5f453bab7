#!/usr/bin/env python3
"""Self-update benchmarks on a 100 MiB release, each against an anchor run in
the same session on the same files:

- verify: update_bench_tool verify (read, strict base64, key id, BLAKE2b-512
  prehash, Ed25519, global signature, signed version) against `minisign -Vm`;
  target at most 1.2 times.
- install: update_bench_tool install (unpack from memory with libarchive into a
  staging folder, tree check, syncfs, app.prev, RENAME_EXCHANGE) against
  `tar -x` of the same archive into a folder plus `mv` into place; target at most
  1.5 times.

usage: update_bench.py UPDATE_BENCH_TOOL [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

tool = Path(sys.argv[1]).resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
work = Path(tempfile.mkdtemp(prefix="zelvik-update-bench-", dir=os.environ.get("TMPDIR", "/var/tmp")))


def timed(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t


try:
    # A 100 MiB tree: the executable and extension (any ELF of this machine),
    # VERSION, the marker and 100 MiB of incompressible data in 20 files.
    tree = work / "tree"
    (tree / "webext").mkdir(parents=True)
    shutil.copy(tool, tree / "zelvik_app")
    shutil.copy(tool, tree / "webext" / "libzelvik_webext.so")
    (tree / "VERSION").write_text("1.3.4\n")
    (tree / "SELF_UPDATE").write_text("")
    (tree / "data").mkdir()
    for i in range(20):
        (tree / "data" / f"blob{i:02}").write_bytes(os.urandom(5 << 20))
    archive = work / "zelvik-1.3.4-linux-x86_64.tar.zst"
    subprocess.run(f"tar -C {tree} -cf - . | zstd -q -1 -T0 -o {archive}", shell=True, check=True)
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", work / "k.pub", "-s", work / "k.key"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", work / "k.key", "-m", archive, "-t", "version:1.3.4"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    size = archive.stat().st_size / (1 << 20)

    ours, anchor = [], []
    for _ in range(runs):
        ours.append(timed([tool, "verify", archive, work / "k.pub", "1.3.4"]))
        anchor.append(timed(["minisign", "-Vm", archive, "-p", work / "k.pub", "-q"]))
    v_ours, v_anchor = statistics.median(ours), statistics.median(anchor)

    root = work / "root"
    ours, anchor = [], []
    for i in range(runs):
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(tree, root / "app")
        ours.append(timed([tool, "install", archive, root, "1.3.4"]))
        stage = work / f"stage{i}"
        stage.mkdir()
        anchor.append(timed(f"tar --zstd -xf {archive} -C {stage} && mv -T {stage} {work}/moved{i}",
                            shell=True))
        shutil.rmtree(work / f"moved{i}")
    i_ours, i_anchor = statistics.median(ours), statistics.median(anchor)

    print(f"release {size:.1f} MiB compressed, runs: {runs} each, medians")
    print(f"verify:  ours {v_ours * 1000:.0f} ms, minisign -V {v_anchor * 1000:.0f} ms, "
          f"ratio {v_ours / v_anchor:.2f} (target <= 1.2)")
    print(f"install: ours {i_ours * 1000:.0f} ms, tar -x + mv {i_anchor * 1000:.0f} ms, "
          f"ratio {i_ours / i_anchor:.2f} (target <= 1.5)")
finally:
    shutil.rmtree(work, ignore_errors=True)
