"""Updates whose new version does not hold, under Xvfb: an installed shell is
offered signed releases that fail in each way a new version can, one group of
rows per run (the argument; all groups without one). Each release is chosen
from the Data menu and confirmed. For every row the test checks the tree
afterwards, the version running, the text shown and the log line.

- installer: the new process ends before it is up (it exits at once; it lacks a
  library) or reports nothing for the silence bound: the installer puts the
  old tree back, starts the old version with the same --profile, which tells
  the user, and ends with 0.
- trial: the new version comes up, so the installer ends, and then dies (it
  exits 1 s later; it aborts 5 s later) before it has been up long enough to
  leave its trial; each start takes a try, and the start that finds none left
  puts the old tree back, removes the new one and starts the old version,
  which tells the user.
- orphan: the installer is killed while a silent new version starts; the
  orphan lets the installation lock go at once, ends itself at its silence
  bound, and the trial rolls the tree back as above.
- slow: a new version whose start takes 45 s but reports its steps is kept,
  and leaves its trial once it has been up for a while.
Test builds shorten the bounds: 20 s of silence, 90 s in all, up for 10 s."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness
from update_support import (BUILD, FEED, FEED_PORT, KEY, ROOT, choose_update_check, lock_free,
                            log_text, processes_of, release, wait_for)

PROFILE = "a" * 32
SILENCE = 20  # the installer's silence bound in test builds
GOOD_AFTER = 10  # up this long, a tree leaves its trial (test builds)


def make_release(base_tree, version, out, exe=None, hooks=None):
    """A signed release of the tree at `base_tree` with VERSION `version`,
    `exe` as its executable (default: the shell's own) and START_HOOKS lines;
    its archive and feed entry go to `out`."""
    out.mkdir(parents=True, exist_ok=True)
    tree = out / "tree"
    shutil.copytree(base_tree, tree, symlinks=True)
    (tree / "VERSION").write_text(version + "\n")
    if exe:
        shutil.copyfile(exe, tree / "zelvik_app")
        (tree / "zelvik_app").chmod(0o755)
    if hooks:
        (tree / "START_HOOKS").write_text("".join(f"{k}={v}\n" for k, v in hooks.items()))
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


def within(seconds, cond):
    deadline = time.time() + seconds
    while not cond():
        if time.time() > deadline:
            return False
        time.sleep(0.1)
    return True


def trial_text(version):
    return (f"bản {version} không khởi động được nên Zelvik đã quay lại bản 1.3.3 (its last 2 "
            f"starts ended before it had been up for {GOOD_AFTER} s)")


# group -> rows: (name, version, program or None, hooks, pieces of the text shown)
ROWS = {
    "installer": [
        ("exits at once", "1.3.4", "/bin/false", None,
         ["bản 1.3.4 không khởi động được", "exit code 1"]),
        ("lacks a library", "1.3.5", "needs_gone", None,
         ["bản 1.3.5 không khởi động được", "exit code 127",
          "error while loading shared libraries: libzelvik_gone.so"]),
        ("silent for the whole bound", "1.3.6", None, {"silent_for": 3600},
         ["bản 1.3.6 không khởi động được",
          f"reported nothing for {SILENCE} s (its last step: installation-lock)"]),
    ],
    "trial": [
        ("up, then exits after 1 s", "1.3.7", None, {"exit_after_up": 1}, [trial_text("1.3.7")]),
        ("up, then crashes after 5 s", "1.3.8", None, {"crash_after_up": 5},
         [trial_text("1.3.8")]),
    ],
    "orphan": [
        ("installer killed while a silent release waits", "1.3.9", None, {"silent_for": 3600},
         [trial_text("1.3.9")]),
    ],
    "slow": [
        ("start takes 45 s but reports its steps", "1.3.10", None, {"progress_for": 45}, []),
    ],
}

groups = sys.argv[1:] or list(ROWS)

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
    app = root / "app"
    exe = app / "zelvik_app"
    key = hashlib.sha256(str(exe).encode()).hexdigest()
    install_lock = case.env.data / "com.zelvik.nativeshell.updates" / key / "installation.lock"
    case.server.start(FEED_PORT)

    def serve(name, archive, feed):
        case.server.extra_routes = {
            "/linux/x86_64/latest.json": (200, feed, "application/json", {}),
            "/linux/x86_64/" + name: (200, archive, "application/octet-stream", {}),
        }

    def drain():
        """Drops the reports of pages that are gone."""
        while not case.reports.empty():
            case.reports.get_nowait()

    def start():
        return harness.Shell(case.env, ["--profile", PROFILE], exe=exe).start()

    def choose_and_confirm():
        """The installed shell, its update chosen from the menu and confirmed."""
        shell = start()
        case.report(where=lambda r: r.get("id") == PROFILE)
        choose_update_check(harness.find_window("Zelvik"))
        harness.key(harness.find_window("Zelvik App có phiên bản mới"), "alt+y")
        return shell

    def notice(version):
        """The old version's notice in the profile's log, once it is there."""
        return wait_for(lambda: [line for line in log_text(case.env, PROFILE).splitlines()
                                 if f"Desktop update: Không cài được cập nhật: bản {version}"
                                 in line], f"{version}: the notice in the log",
                        timeout=harness.WAIT)[-1]

    def tries():
        f = app / "TRIAL"
        return f.read_text() if f.exists() else None

    def old_version_tells(label, version, parts):
        """After a roll-back: the old tree in app/, the failed one gone, the
        old version running with the same --profile and holding the lock
        shared, its dialog and its log line."""
        case.report(where=lambda r: r.get("id") == PROFILE)
        box = harness.find_window("Cập nhật Zelvik App")
        text = notice(version)
        for part in parts:
            case.check(part in text, f"{label}: the notice says {part!r}: {text}")
        case.check("đã quay lại bản 1.3.3" in text, f"{label}: the notice names the old version")
        case.equal((app / "VERSION").read_text().strip(), "1.3.3",
                   f"{label}: app/ holds the old tree again")
        case.equal(tries(), None, f"{label}: the old tree is not on trial")
        case.equal(sorted(p.name for p in root.iterdir()), ["app"],
                   f"{label}: the tree that failed is gone")
        running = processes_of(exe)
        case.equal(list(running.values()), [[b"--profile", PROFILE.encode()]],
                   f"{label}: the old version runs with the same --profile")
        case.check(lock_free(install_lock, "-s") and not lock_free(install_lock, "-x"),
                   f"{label}: the old version holds installation.lock shared")
        harness.key(box, "Return")
        for pid in running:
            os.kill(pid, 9)
        wait_for(lambda: not processes_of(exe), f"{label}: the old version ended",
                 timeout=harness.WAIT)

    def dies_on_its_own(label, version, want):
        """The new version runs and ends by itself; its tree stays on trial."""
        wait_for(lambda: not processes_of(exe), f"{label}: the new version ended",
                 timeout=harness.WAIT)
        case.equal((app / "VERSION").read_text().strip(), version,
                   f"{label}: app/ holds the new tree after the start ended")
        case.equal(tries(), want, f"{label}: the tries left")

    for group in groups:
        for label, version, program, hooks, parts in ROWS[group]:
            print(f"--- {group}: {label} ({version})", flush=True)
            if program == "needs_gone":
                program = program_without_its_library(out)
            name, archive, feed = make_release(base, version, out / version, program, hooks)
            serve(name, archive, feed)

            if group == "installer":
                installer = choose_and_confirm()
                # Not communicate(): the restarted process inherits the output pipes.
                code = installer.proc.wait(timeout=harness.WAIT)
                case.equal(code, 0, f"{label}: the installing process ends with 0")
                old_version_tells(label, version, parts)

            elif group == "trial":
                installer = choose_and_confirm()
                case.equal(installer.proc.wait(timeout=harness.WAIT), 0,
                           f"{label}: the installer ends with 0 once the new version is up")
                case.check(f"Desktop update: installed {version}, restarting"
                           in log_text(case.env, PROFILE), f"{label}: the installer's log line")
                dies_on_its_own(label, version, "1\n")
                # The user starts it again: the second try, and it dies again.
                second = start()
                code = second.proc.wait(timeout=harness.WAIT)
                case.check(code != 0, f"{label}: the second start died too ({code})")
                dies_on_its_own(label, version, "0\n")
                # The third start finds no try left: back to the old version.
                # (The dead versions' pages may have reported before they died.)
                drain()
                third = start()
                case.equal(third.proc.wait(timeout=harness.WAIT), 0,
                           f"{label}: the start that went back ends with 0")
                old_version_tells(label, version, parts)

            elif group == "orphan":
                installer = choose_and_confirm()
                # The new version has started (it takes the profile's lock) and
                # stays silent; its installer is killed while it waits.
                wait_for(lambda: processes_of(exe), f"{label}: the new version started",
                         timeout=harness.WAIT)
                time.sleep(2)
                case.check(not lock_free(install_lock, "-s"),
                           f"{label}: the installation is locked while the start is open")
                installer.stop()
                case.check(within(5, lambda: lock_free(install_lock, "-s")),
                           f"{label}: the orphan lets the installation lock go at once")
                # It ends itself once it has been silent too long.
                dies_on_its_own(label, version, "1\n")
                second = start()
                code = second.proc.wait(timeout=harness.WAIT)
                case.equal(code, 1, f"{label}: the second start, silent too, ends itself")
                case.equal(tries(), "0\n", f"{label}: no try left")
                third = start()
                case.equal(third.proc.wait(timeout=harness.WAIT), 0,
                           f"{label}: the start that went back ends with 0")
                old_version_tells(label, version, parts)

            elif group == "slow":
                installer = choose_and_confirm()
                started = time.time()
                case.equal(installer.proc.wait(timeout=harness.WAIT), 0,
                           f"{label}: the installer ends with 0 once the new version is up")
                case.check(time.time() - started > 40,
                           f"{label}: the new version took its 45 s ({time.time() - started:.0f})")
                case.check(f"Desktop update: installed {version}, restarting"
                           in log_text(case.env, PROFILE), f"{label}: the installer's log line")
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.equal((app / "VERSION").read_text().strip(), version,
                           f"{label}: app/ holds the new tree")
                case.equal((root / "app.prev" / "VERSION").read_text().strip(), "1.3.3",
                           f"{label}: app.prev holds the old tree")
                running = processes_of(exe)
                case.equal(list(running.values()), [[b"--profile", PROFILE.encode()]],
                           f"{label}: the new version runs with the same --profile")
                case.check(within(harness.WAIT, lambda: tries() is None),
                           f"{label}: the new tree leaves its trial once it has been up a while")
                case.equal(harness.xdotool("search", "--onlyvisible", "--name",
                                           "Cập nhật Zelvik App").stdout.strip(), "",
                           f"{label}: no message is shown")
                case.check("Không cài được" not in log_text(case.env, PROFILE),
                           f"{label}: no failure in the log")
                for pid in running:
                    os.kill(pid, 9)

case.finish()
