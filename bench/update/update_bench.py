#!/usr/bin/env python3
"""Self-update benchmarks on a 100 MiB release, each against an anchor run in
the same session on the same files:

- verify: verify_bench_tool verify (strict base64, key id, the file read and
  hashed 64 KiB at a time with BLAKE2b-512, Ed25519, global signature, signed
  version) against `minisign -Vm`, time and peak resident size; target at most
  1.1 times and a peak of at most 16 MiB. `verify-mapped` checks the release
  as one piece of memory instead (the file mapped), for comparison.
- install: update_bench_tool install (unpack from the archive file, read a piece
  at a time as the shell reads its memory file, with libarchive into a
  staging folder, tree check, syncfs, app.prev, RENAME_EXCHANGE) against
  `tar -x` of the same archive into a folder plus `mv` into place; target at most
  1.5 times.

usage: update_bench.py UPDATE_BENCH_TOOL [RUNS [MODES]]   (MODES: verify,verify-mapped)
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
peak_rss = str(tool.parents[1] / "peak_rss")
verify_tool = tool.parent / "verify_bench_tool"
if not verify_tool.exists():  # a build from before the drivers were split
    verify_tool = tool
modes = sys.argv[3].split(",") if len(sys.argv) > 3 else ["verify", "verify-mapped"]
work = Path(tempfile.mkdtemp(prefix="zelvik-update-bench-", dir=os.environ.get("TMPDIR", "/var/tmp")))


def timed(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t


def timed_peak(cmd):
    """(seconds, peak resident MiB) of one process, started through peak_rss
    (built beside this tool: bench/peak_rss)."""
    with tempfile.NamedTemporaryFile() as peak:
        t = time.perf_counter()
        subprocess.run([peak_rss, peak.name] + [str(c) for c in cmd], check=True,
                       stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - t
        return elapsed, int(peak.read()) / 1024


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

    verify = {mode: [] for mode in modes + ["minisign"]}
    for _ in range(runs):
        for mode in modes:
            verify[mode].append(timed_peak([verify_tool, mode, archive, work / "k.pub", "1.3.4"]))
            verify["minisign"].append(
                timed_peak(["minisign", "-Vm", archive, "-p", work / "k.pub", "-q"]))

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
    for k, mode in enumerate(modes):
        # Each run of ours is paired with the minisign run right after it.
        anchors = verify["minisign"][k::len(modes)]
        ratios = [o[0] / a[0] for o, a in zip(verify[mode], anchors)]
        t = statistics.median(x[0] for x in verify[mode])
        ta = statistics.median(x[0] for x in anchors)
        peak = statistics.median(x[1] for x in verify[mode])
        peak_a = statistics.median(x[1] for x in anchors)
        print(f"{mode + ':':14s} ours {t * 1000:.0f} ms, minisign -V {ta * 1000:.0f} ms, "
              f"ratio {statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}] "
              f"(target <= 1.1); peak {peak:.1f} MiB, minisign {peak_a:.1f} MiB")
    print(f"install: ours {i_ours * 1000:.0f} ms, tar -x + mv {i_anchor * 1000:.0f} ms, "
          f"ratio {i_ours / i_anchor:.2f} (target <= 1.5)")
finally:
    shutil.rmtree(work, ignore_errors=True)
