"""What the self-update tests share: releases made by the release script from
the test build, the loopback feed's address, and waits on processes, windows
and the log."""
import os
import subprocess
import time
from pathlib import Path

import harness

ROOT = harness.HERE.parent.parent
BUILD = harness.build_dir()
KEY = BUILD / "update-test-keys" / "test.key"
FEED_PORT = 18445
FEED = f"https://127.0.0.1:{FEED_PORT}/linux/x86_64"
PROFILE_A = "a" * 32
PROFILE_B = "b" * 32


def release(version, out):
    env = dict(os.environ, ZELVIK_RELEASE_BUILD=str(BUILD), ZELVIK_RELEASE_VERSION=version,
               ZELVIK_RELEASE_ZSTD_LEVEL="3", ZELVIK_RELEASE_ZSTD_THREADS="1",
               ZELVIK_RELEASE_BASE_URL=FEED)
    r = subprocess.run([str(ROOT / "scripts" / "release.sh"), str(KEY), str(out)], env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return Path(r.stdout.strip().splitlines()[-1])


def wait_for(cond, what, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def processes_of(exe):
    """Pids whose executable is `exe`, with their arguments."""
    found = {}
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            if os.readlink(p / "exe") == str(exe):
                found[int(p.name)] = (p / "cmdline").read_bytes().split(b"\0")[1:-1]
        except OSError:
            pass
    return found


def choose_update_check(win):
    """Data → Kiểm tra cập nhật Zelvik… from the keyboard: F10 opens File;
    Data is the fifth menu and the item its third."""
    harness.key(win, "F10")
    time.sleep(0.3)
    for k in ["Right"] * 4 + ["Down"] * 3 + ["Return"]:
        harness.xdotool("key", k)
        time.sleep(0.15)


def log_text(env, profile):
    f = env.state / f"com.zelvik.nativeshell.p.{profile}" / "logs" / "zelvik.log"
    return f.read_text(errors="replace") if f.exists() else ""


def lock_free(path, mode):
    return subprocess.run(["flock", "-n", mode, str(path), "true"]).returncode == 0


def icon_sizes(window):
    """The sizes of the images in a window's _NET_WM_ICON, as (width, height)."""
    import re
    r = subprocess.run(["xprop", "-id", str(window), "_NET_WM_ICON"], capture_output=True,
                       text=True)
    return {(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", r.stdout)}
