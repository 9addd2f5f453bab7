"""An update whose new version cannot start, under Xvfb: an installed shell is
offered a signed release whose executable exits at once, then one whose
executable lacks a shared library. Each time the update is chosen from the
Data menu and confirmed; the new process ends before it is up, so the old tree
goes back into app/, the old version starts again with the same --profile
and tells the user in a dialog with the error text, and the process that
installed ends with 0."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import harness
from update_support import (BUILD, FEED, FEED_PORT, KEY, ROOT, choose_update_check, lock_free,
                            log_text, processes_of, release, wait_for)

PROFILE = "a" * 32


def broken_release(base_tree, version, exe, out):
    """A signed release of the tree at `base_tree` with VERSION `version` and
    `exe` as its executable; its archive and feed entry go to `out`."""
    tree = out / "tree"
    shutil.copytree(base_tree, tree, symlinks=True)
    (tree / "VERSION").write_text(version + "\n")
    shutil.copyfile(exe, tree / "zelvik_app")
    (tree / "zelvik_app").chmod(0o755)
    name = f"zelvik-{version}-linux-x86_64.tar.zst"
    archive = out / name
    subprocess.run(f"tar -C '{tree}' --sort=name --owner=0 --group=0 --numeric-owner "
                   f"--mode=go-w -cf - . | zstd -q -3 -o '{archive}'", shell=True, check=True)
    subprocess.run(["minisign", "-S", "-s", str(KEY), "-m", str(archive), "-t",
                    f"version:{version}"], check=True, capture_output=True)
    sig = base64.b64encode((out / (name + ".minisig")).read_bytes()).decode()
    feed = {"version": version, "notes": "", "pub_date": "2024-12-02T00:00:00Z",
            "platforms": {"linux-x86_64-tar": {"url": f"{FEED}/{name}", "signature": sig}}}
    return name, archive.read_bytes(), json.dumps(feed).encode()


def program_without_its_library(work):
    """An x86-64 program linked against a library that is not installed."""
    (work / "gone.c").write_text("int zelvik_gone(void) { return 0; }\n")
    (work / "main.c").write_text("int zelvik_gone(void);\nint main(void) { return zelvik_gone(); }\n")
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(work / "libzelvik_gone.so"),
                    str(work / "gone.c")], check=True)
    subprocess.run(["gcc", "-o", str(work / "needs_gone"), str(work / "main.c"), "-L", str(work),
                    "-lzelvik_gone"], check=True)
    return work / "needs_gone"


with harness.Case(root_page="update.html") as case:
    case.shell.stop()
    out = Path(tempfile.mkdtemp(prefix="zelvik-releases-", dir=case.env.home))
    old = release("1.3.3", out / "old")
    base = out / "base"
    base.mkdir()
    subprocess.run(["tar", "--zstd", "-C", str(base), "-xf", str(old)], check=True)
    pub = BUILD / "update-test-keys" / "test.pub"
    r = subprocess.run([str(ROOT / "scripts" / "install-user.sh"), str(old), str(pub)],
                       env=case.env.vars(), capture_output=True, text=True)
    case.equal(r.returncode, 0, f"install script: {r.stderr}")
    root = case.env.data / "zelvik"
    exe = root / "app" / "zelvik_app"
    key = hashlib.sha256(str(exe).encode()).hexdigest()
    install_lock = case.env.data / "com.zelvik.nativeshell.updates" / key / "installation.lock"
    case.server.start(FEED_PORT)

    cases = [
        ("1.3.4", Path("/bin/false"), ["bản 1.3.4 không khởi động được", "exit code 1"]),
        ("1.3.5", program_without_its_library(out),
         ["bản 1.3.5 không khởi động được", "exit code 127",
          "error while loading shared libraries: libzelvik_gone.so"]),
    ]
    for version, program, parts in cases:
        (out / version).mkdir()
        name, archive, feed = broken_release(base, version, program, out / version)
        case.server.extra_routes = {
            "/linux/x86_64/latest.json": (200, feed, "application/json", {}),
            "/linux/x86_64/" + name: (200, archive, "application/octet-stream", {}),
        }
        shell = harness.Shell(case.env, ["--profile", PROFILE], exe=exe).start()
        case.report(where=lambda r: r.get("id") == PROFILE)
        choose_update_check(harness.find_window("Zelvik"))
        question = harness.find_window("Zelvik App có phiên bản mới")
        harness.key(question, "alt+y")
        # Not communicate(): the restarted process inherits the output pipes.
        code = shell.proc.wait(timeout=90)
        case.equal(code, 0, f"{version}: the installing process ends with 0")
        # The old version, started again, is up and tells the user.
        case.report(where=lambda r: r.get("id") == PROFILE)
        box = harness.find_window("Cập nhật Zelvik App", timeout=60)
        text = wait_for(lambda: [line for line in log_text(case.env, PROFILE).splitlines()
                                 if f"Không cài được cập nhật: bản {version}" in line],
                        f"{version}: the restarted version's notice in the log")[-1]
        for part in parts:
            case.check(part in text, f"{version}: the notice says {part!r}: {text}")
        case.check("đã quay lại bản 1.3.3" in text, f"{version}: the notice names the old version")
        case.equal((root / "app" / "VERSION").read_text().strip(), "1.3.3",
                   f"{version}: app/ holds the old tree again")
        case.equal(sorted(p.name for p in root.iterdir()), ["app"],
                   f"{version}: the tree that failed is gone")
        running = processes_of(exe)
        case.equal(list(running.values()), [[b"--profile", PROFILE.encode()]],
                   f"{version}: the old version runs with the same --profile")
        case.check(lock_free(install_lock, "-s") and not lock_free(install_lock, "-x"),
                   f"{version}: the restarted process holds installation.lock shared")
        harness.key(box, "Return")
        for pid in running:
            os.kill(pid, 9)
        wait_for(lambda: not processes_of(exe), f"{version}: the restarted process ended")

case.finish()
