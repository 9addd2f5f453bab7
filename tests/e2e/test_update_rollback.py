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
  starts the old version from app.prev/ (which tells the user) and watches
  it: once it has been up for the trial's time and has ended, the old tree
  goes back into app/ and the new one is removed.
- orphan: the installer is killed while a silent new version starts; the
  orphan lets the installation lock go at once, ends itself at its silence
  bound, and the trial rolls the tree back as above.
- slow: a new version whose start takes 45 s but reports its steps is kept,
  and leaves its trial once it has been up for a while.
- judge: a tree on trial installed by the install script and put in each
  state by hand. Two starts at once with one try left, the first held right
  after its try: the second finds none left but runs the version without
  going back under the first. No try left and app.prev/ does not start (its
  program is garbage; it exits 1): the tree that was on trial is kept, off
  trial, and the start says that both failed, in Vietnamese, in a box of its
  own, then opens its window.
- proof: the old version has to prove itself as the new one does. One that
  hangs in its start (the judging start shows that it is going back
  meanwhile) is ended at the start bound, one that is up and exits 1 s later
  fails too: either way the tree that was on trial is kept, off trial, and
  the start says that both failed before its window. An app.prev that is a
  link to a tree outside the installation counts as missing: the tree on
  trial is kept and nothing runs from the link.
- killed: a proof cut short is begun again. Everything is killed during a
  roll-back (the judging start once it knows that app.prev/'s program,
  /bin/false, failed; 1 s into the proof of an old version that crashes 5 s
  after its window): the next start proves the old version again, which
  fails again, and says that both failed before its window. The judging
  start alone is killed while the old version runs on: the install script
  refuses and removes nothing, a start of another profile runs the old
  version from app.prev/ too, and once everything is killed the next start
  proves the old version again and it goes back into app/.
- power: a new version that dies a second after its window, with
  everything killed at a random moment of the judgement, ten times: each
  time the next start (or the one after it) shows a window of the old
  version, and the failed version is never kept; the last proof runs to its
  end and the old tree goes back into app/.
- again: the user closes the window of a version on trial before its trial's
  time: the try is given back and the trial goes on, so when the version
  dies at its later starts it is still rolled back. The old version tells
  why in a box of its own; once it is back in app/ its scheduled check does
  not offer the failed version again (nor download it), while the menu's
  check still asks.
- fatal: a start of a tree on trial that shows its fatal start-up text keeps
  it up past the silence bound, until the user closes it; two starts that
  end at that box give their tries back, so the next normal start keeps the
  release; a start whose application cannot be built (its web-process
  extension is gone) keeps its try.
- power_reset: the power group's kills, with an X server that resets whenever
  its last client leaves (and refuses a connection meanwhile): a refused
  connection never makes the old version count as failed.
- display: what the old version's surroundings do to it during its proof is
  no failure of its own: its display taken away (the X server killed), its
  connection refused at its start (a stale authority cookie), a shutdown (the
  display gone, then SIGTERM to every process), a SIGHUP of the session:
  each time the journal stays, nothing is recorded failed, and the next
  start, with a display, proves the old version again and it goes back.
- disk: a start that cannot write what the trial needs (a full or a
  read-only installation at the try, the record and the journal) runs the
  old version from app.prev/ in its own place, writing nothing, and says why
  once in Vietnamese; once the disk allows, the trial goes on. An updates
  folder that was read-only before installation.lock was ever made keeps no
  start from its window. (Its mounts need a mount namespace of the test's own:
  without one the group says that it is skipped.)
- twostarts: two starts at once beside "proved": the first puts the old tree
  back, the second, started from the tree that is removed meanwhile, runs
  app/'s program and shows no English box; two starts at once beside an
  untold "both failed" show its box once; a start without a display leaves
  the notice to the next one; a start beside a roll-back hands the old
  version's lock across its exec, and the old version keeps it from the
  engine's processes.
- kept: no record is final while the old tree stands beside: once both
  versions are recorded failed, a start of the kept version that ends early
  sends the next start back to the old version, which proves itself this
  time and goes back into app/; where it fails again, that happens once per
  boot.
Test builds shorten the bounds: 20 s of silence, 90 s in all, up for 10 s."""
import base64
import fcntl
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness
from update_support import (BUILD, FEED, FEED_PORT, KEY, PROFILE_B, ROOT, choose_update_check,
                            lock_free,
                            log_text, processes_of, release, wait_for)

PROFILE = "a" * 32
SILENCE = 20  # the installer's silence bound in test builds
WHOLE = 90  # the whole-start bound in test builds
GOOD_AFTER = 10  # up this long, a tree leaves its trial (test builds)
ROUNDS = 10  # random kills of the power group
ROUNDS_RESET = 5  # and with the X server's reset on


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


class OwnDisplay:
    """An X server of the row's own, the display of the shell and of xdotool
    while it runs: it resets whenever its last client leaves (`reset`), and
    checks the cookies of the authority file `auth` when one is given; the
    shell and xdotool read theirs from `client_auth` (XAUTHORITY)."""

    def __init__(self, reset=False, auth=None, client_auth=None):
        r, w = os.pipe()
        args = ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"]
        if not reset:
            args.append("-noreset")
        if auth:
            args += ["-auth", str(auth)]
        self.proc = subprocess.Popen(args, pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 32)
            if not chunk:
                break
            number += chunk
        os.close(r)
        assert number.strip(), "Xvfb did not start"
        self.display = ":" + number.decode().strip()
        self.saved = {k: os.environ.get(k) for k in ("DISPLAY", "XAUTHORITY")}
        os.environ["DISPLAY"] = self.display
        if client_auth:
            os.environ["XAUTHORITY"] = str(client_auth)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.kill()
        for k, v in self.saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def xauth(file, display, cookie):
    subprocess.run(["xauth", "-f", str(file), "add", display, ".", cookie], check=True,
                   capture_output=True)


def program_that_waits(work):
    """An x86-64 program that waits for its end, holding what it inherited."""
    (work / "waits.c").write_text("#include <unistd.h>\nint main(void) { for (;;) pause(); }\n")
    subprocess.run(["gcc", "-o", str(work / "waits"), str(work / "waits.c")], check=True)
    return work / "waits"


def mount_full(path, scratch):
    """`path` becomes a small tmpfs holding a copy of what it held, filled up:
    nothing more can be written there. Returns the undo."""
    scratch.mkdir(parents=True, exist_ok=True)
    size = int(subprocess.run(["du", "-sb", str(path)], capture_output=True, text=True,
                              check=True).stdout.split()[0]) + 4 * 1024 * 1024
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "zelvik-full", str(scratch)],
                   check=True)
    subprocess.run(["cp", "-a", f"{path}/.", str(scratch)], check=True)
    subprocess.run(f"cat /dev/zero > '{scratch}/fill'", shell=True, stderr=subprocess.DEVNULL)
    subprocess.run(["mount", "--bind", str(scratch), str(path)], check=True)

    def undo():
        subprocess.run(["umount", str(path)], check=True)
        subprocess.run(["umount", str(scratch)], check=True)
    return undo


def mount_read_only(path):
    """`path` read-only (a bind mount over itself). Returns the undo."""
    subprocess.run(["mount", "--bind", str(path), str(path)], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", str(path)], check=True)
    return lambda: subprocess.run(["umount", str(path)], check=True)


TRIAL_WHY = f"2 lần mở gần nhất của bản này đều dừng trước khi chạy được {GOOD_AFTER} giây"


def trial_text(version):
    return f"bản {version} không khởi động được nên Zelvik đã quay lại bản 1.3.3 ({TRIAL_WHY})"


def both_failed(version, why):
    """The start's text when the old version did not prove itself either."""
    return (f"Zelvik: Không cài được cập nhật: bản {version} không khởi động được ({TRIAL_WHY}) "
            f"và bản 1.3.3 trước đó cũng không khởi động được ({why}) nên Zelvik giữ lại bản "
            f"{version}")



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
    "judge": [
        ("two starts at once with one try left", "1.3.11", None, None, []),
        ("app.prev's program is garbage", "1.3.12", None, None,
         ["và bản 1.3.3 trước đó cũng không khởi động được (thư mục của bản này không còn đủ "
          "tệp để chạy)"]),
        ("app.prev's program exits 1", "1.3.13", None, None,
         ["và bản 1.3.3 trước đó cũng không khởi động được (thoát với mã 1)"]),
    ],
    # (name, version, program or None, hooks of the OLD version, its failure)
    "proof": [
        ("the old version hangs in its start", "1.3.16", None, {"silent_for": 3600},
         f"không mở được cửa sổ trong {WHOLE} giây"),
        ("the old version is up and exits 1 s later", "1.3.17", None, {"exit_after_up": 1},
         f"thoát với mã 1 trước khi chạy được {GOOD_AFTER} giây"),
        ("app.prev is a link to a tree outside", "1.3.18", None, None, None),
    ],
    # (name, version, program or None, hooks of the OLD version, the old program)
    "killed": [
        ("the judging start killed once the old version failed", "1.3.19", None, None,
         "/bin/false"),
        ("killed 1 s into the proof of an old version that crashes", "1.3.20", None,
         {"crash_after_up": 5}, None),
        ("the watching start killed alone while the old version runs", "1.3.21", None, {},
         None),
    ],
    # (name, version, program or None, hooks of the NEW version, parts)
    "power": [
        ("killed at a random moment of the judgement, ten times", "1.3.23", None,
         {"exit_after_up": 1}, []),
    ],
    "again": [
        ("closed early, then dies at its later starts", "1.3.14", None, None,
         [trial_text("1.3.14")]),
    ],
    "fatal": [
        ("a start on trial shows its fatal text", "1.3.15", None, None, []),
        ("two starts end at the fatal box, then a normal start", "1.3.22", None, None, []),
        ("a start whose application cannot be built", "1.3.24", None, None, []),
        ("a refused argument at the judgement judges nothing", "1.3.25", None, None, []),
    ],
    "power_reset": [
        ("killed at a random moment of the judgement, the X server resetting", "1.3.26", None,
         {"exit_after_up": 1}, []),
    ],
    "display": [
        ("the display lost, refused, shut down or hung up on during the proof", "1.3.27", None,
         None, []),
    ],
    "disk": [
        ("a full or read-only installation at each write", "1.3.28", None, None, []),
    ],
    "twostarts": [
        ("two starts at once, a start without a display, the old version's lock", "1.3.29",
         None, None, []),
    ],
    "kept": [
        ("the kept version ends early: back to the old version, once per boot", "1.3.30", None,
         {"exit_after_up": 1}, []),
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
    prev_exe = root / "app.prev" / "zelvik_app"
    key = hashlib.sha256(str(exe).encode()).hexdigest()
    install_lock = case.env.data / "com.zelvik.nativeshell.updates" / key / "installation.lock"
    # The key of the old version's own updates folder while it runs from app.prev/.
    prev_key = hashlib.sha256(str(prev_exe).encode()).hexdigest()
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

    def version_in(tree):
        """The VERSION of a tree, or None when there is none."""
        f = root / tree / "VERSION"
        return f.read_text().strip() if f.exists() else None

    def install(archive):
        """The install script, as the user runs it (no copy may run)."""
        wait_for(lambda: not processes_of(exe), "no copy runs before the install script",
                 timeout=harness.WAIT)
        r = subprocess.run([str(ROOT / "scripts" / "install-user.sh"), str(archive), str(pub)],
                           env=case.env.vars(), capture_output=True, text=True)
        case.equal(r.returncode, 0, f"install script: {r.stderr}")

    def on_trial(version, archive, count):
        """app/ holds `version` on trial with `count` tries, app.prev/ 1.3.3."""
        install(old)
        install(archive)
        (app / "TRIAL").write_text(count)

    def set_aside(version):
        """Keeps both trees as installed aside (hard links); the function it
        returns puts them back, with `tries` in TRIAL and no record, so that
        each part of a row starts from the same state whatever the part
        before it did."""
        aside = out / f"aside-{version}"
        shutil.rmtree(aside, ignore_errors=True)
        aside.mkdir()
        for tree in ("app", "app.prev"):
            subprocess.run(["cp", "-al", str(root / tree), str(aside / tree)], check=True)
        for marker in ("TRIAL", "ROLLBACK"):
            (aside / "app" / marker).unlink(missing_ok=True)

        def restore(tries):
            stop_all()
            for tree in ["app", "app.prev"] + [p.name for p in root.glob("app.old-*")]:
                shutil.rmtree(root / tree, ignore_errors=True)
            for tree in ("app", "app.prev"):
                subprocess.run(["cp", "-al", str(aside / tree), str(root / tree)], check=True)
            (app / "TRIAL").write_text(tries)
            (install_lock.parent / "failed-version.json").unlink(missing_ok=True)
            shutil.rmtree(install_lock.parent.parent / prev_key, ignore_errors=True)
        return restore

    def close_main_window(win):
        """File > Close Window, from the keyboard: a clean exit."""
        harness.key(win, "F10")
        time.sleep(0.5)
        harness.xdotool("key", "Down")
        time.sleep(0.3)
        harness.xdotool("key", "Return")

    def stop_all():
        """Kills every copy, from either tree (as a power cut would), until
        none is left: a copy that was being started while the others were
        listed (the old version a start had just spawned) is killed as soon
        as it runs its own program."""
        def none_left():
            pids = list(processes_of(exe)) + list(processes_of(prev_exe))
            for pid in pids:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            return not pids
        wait_for(none_left, "every copy ended", timeout=harness.WAIT)

    def journal():
        f = app / "ROLLBACK"
        return f.read_text() if f.exists() else None

    def the_record():
        f = install_lock.parent / "failed-version.json"
        return json.loads(f.read_text()) if f.exists() else {}

    def failed_kept(version):
        """The tree that failed its trial is kept in app/: no journal, off
        trial or watched with one try, the record saying that both failed."""
        return (version_in("app") == version and journal() is None and tries() in (None, "1\n")
                and the_record().get("both_failed") is True)

    def windows_of(pid):
        r = harness.xdotool("search", "--onlyvisible", "--pid", str(pid))
        return [w for w in r.stdout.split() if w]

    def written_so_far(shell):
        """What `shell` has written on standard error and nobody read yet,
        without waiting for it to end."""
        fd = shell.proc.stderr.fileno()
        os.set_blocking(fd, False)
        chunks = []
        while True:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        os.set_blocking(fd, True)
        return b"".join(chunks).decode(errors="replace")

    def found_state(shells):
        """The state a round left, for a failure: the trees, the journal, the
        tries, the record, the processes of either tree with their windows,
        every window shown, the log's last lines and what each start in
        `shells` wrote."""
        record = install_lock.parent / "failed-version.json"
        lines = [f"app {version_in('app')!r}, app.prev {version_in('app.prev')!r}, "
                 f"root {sorted(p.name for p in root.iterdir())}",
                 f"journal {journal()!r}, tries {tries()!r}, "
                 f"record {record.read_text() if record.exists() else None!r}",
                 f"installation.lock free: shared {lock_free(install_lock, '-s')}, "
                 f"exclusive {lock_free(install_lock, '-x')}"]
        for what, of in (("app/", exe), ("app.prev/", prev_exe)):
            for pid, args in processes_of(of).items():
                try:
                    status = Path(f"/proc/{pid}/status").read_text()
                    st = [l for l in status.splitlines() if l.startswith("State:")]
                    wchan = Path(f"/proc/{pid}/wchan").read_text()
                except OSError:
                    st, wchan = ["gone"], ""
                lines.append(f"process {pid} of {what} {args}: {st} {wchan}, "
                             f"windows {windows_of(pid)}")
        for w in harness.xdotool("search", "--onlyvisible", "--name", ".").stdout.split():
            name = harness.xdotool("getwindowname", w).stdout.strip()
            pid = harness.xdotool("getwindowpid", w).stdout.strip()
            lines.append(f"window {w} {name!r} of pid {pid}")
        lines.append("log: " + "\n".join(log_text(case.env, PROFILE).splitlines()[-15:]))
        for label, shell in shells:
            lines.append(f"{label} (pid {shell.proc.pid}, {shell.proc.poll()}) wrote: "
                         f"{written_so_far(shell)[-4000:]}")
        return "\n".join(lines)

    def fatal_box(label, shell):
        """The start's fatal box; when it does not come, the start's state and
        what it wrote go with the failure."""
        try:
            return harness.find_window("^Zelvik$")
        except AssertionError:
            code = shell.proc.poll()
            shell.proc.kill()
            _, err = shell.proc.communicate(timeout=harness.WAIT)
            raise AssertionError(f"{label}: no box (the start {'ran' if code is None else code}; "
                                 f"tries {tries()!r}; it wrote: {err[-3000:]!r})") from None

    def box_of(label, shell, title="Cập nhật Zelvik App"):
        """The box titled `title` that the start `shell` itself shows (an old
        version's box has the same title); when it does not come, the start's
        state and what it wrote go with the failure."""
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and shell.proc.poll() is None:
            found = harness.xdotool("search", "--onlyvisible", "--name", title).stdout.split()
            for w in found:
                if harness.xdotool("getwindowpid", w).stdout.strip() == str(shell.proc.pid):
                    return w
            time.sleep(0.2)
        code = shell.proc.poll()
        shell.proc.kill()
        _, err = shell.proc.communicate(timeout=harness.WAIT)
        raise AssertionError(f"{label}: no box (the start {'ran' if code is None else code}; "
                             f"tries {tries()!r}; journal {journal()!r}; it wrote: "
                             f"{err[-3000:]!r})")

    def both_failed_then_window(label, shell):
        """The start says that both versions failed in a box of its own; once
        the box is closed it goes on to its window, from app/. Returns the
        text it wrote on standard error (read once every copy is stopped)."""
        box = box_of(label, shell)
        # The old version that failed may have reported before it died.
        drain()
        harness.key(box, "Return")
        case.report(where=lambda r: r.get("id") == PROFILE)
        case.check(shell.proc.pid in processes_of(exe) and windows_of(shell.proc.pid),
                   f"{label}: the start goes on to its window, from app/")
        # What the judgement said before the log was open is in the log.
        case.check("Desktop update: the old version 1.3.3" in log_text(case.env, PROFILE),
                   f"{label}: the judgement's reason is in the log")
        stop_all()
        _, _, err = shell.wait()
        said = [line for line in err.splitlines()
                if line.startswith("Zelvik: Không cài được cập nhật:")]
        return said[-1] if said else err[-2000:]

    def kept_and_starts(label, version, stale=None):
        """The tree that was on trial is in app/, off trial, with no journal,
        the old tree beside it; the next start shows its window (and removes
        the `stale` temporary file a killed record write left)."""
        case.equal(version_in("app"), version, f"{label}: the tree that was on trial is kept")
        case.equal(tries(), "1\n", f"{label}: watched with one try, the old tree beside it")
        case.equal(journal(), None, f"{label}: the roll-back is over")
        case.equal(version_in("app.prev"), "1.3.3", f"{label}: the old tree stays beside it")
        record = install_lock.parent / "failed-version.json"
        told = json.loads(record.read_text()) if record.exists() else {}
        case.equal((told.get("version"), told.get("told")), (version, True),
                   f"{label}: the failed version is remembered, told")
        case.check(not (install_lock.parent.parent / prev_key).exists(),
                   f"{label}: the old version's own updates folder is gone")
        drain()
        again = start()
        case.report(where=lambda r: r.get("id") == PROFILE)
        case.equal(list(processes_of(exe).values()), [[b"--profile", PROFILE.encode()]],
                   f"{label}: the next start shows the kept version's window")
        if stale:
            case.check(within(harness.WAIT, lambda: not stale.exists()),
                       f"{label}: a start removes the record's stale temporary file")
        stop_all()
        again.proc.wait(timeout=harness.WAIT)

    def old_version_proves(label, version, parts, judge):
        """After a trial ran out: the old version runs from app.prev/ with the
        same --profile and tells why, while app/ keeps the tree on trial and
        the journal and the judging start holds installation.lock shared;
        once it has been up for the trial's time it is proved, and once it
        has ended the judging start puts it back into app/, removes the
        failed tree and ends with 0."""
        case.report(where=lambda r: r.get("id") == PROFILE)
        box = harness.find_window("Cập nhật Zelvik App")
        text = notice(version)
        for part in parts:
            case.check(part in text, f"{label}: the notice says {part!r}: {text}")
        case.check("đã quay lại bản 1.3.3" in text, f"{label}: the notice names the old version")
        running = processes_of(prev_exe)
        case.equal(list(running.values()), [[b"--profile", PROFILE.encode()]],
                   f"{label}: the old version runs from app.prev/ with the same --profile")
        case.equal(version_in("app"), version,
                   f"{label}: app/ keeps the tree on trial while the old version proves itself")
        case.check(journal() in ("proving\n", "proved\n"),
                   f"{label}: the journal of the roll-back is in app/ ({journal()!r})")
        # (turned shared once it has read "up" and closed its window)
        case.check(within(harness.WAIT, lambda: lock_free(install_lock, "-s")) and
                   not lock_free(install_lock, "-x"),
                   f"{label}: the judging start holds installation.lock shared")
        case.check(within(harness.WAIT, lambda: journal() == "proved\n"),
                   f"{label}: the old version is proved once it has been up {GOOD_AFTER} s")
        # The failed tree leaves its trial right after the journal says so.
        case.check(within(harness.WAIT, lambda: tries() is None),
                   f"{label}: the failed tree is off trial")
        case.equal(version_in("app"), version, f"{label}: and still in app/ while the old one runs")
        harness.key(box, "Return")
        for pid in running:
            os.kill(pid, 9)
        case.equal(judge.proc.wait(timeout=harness.WAIT), 0,
                   f"{label}: the judging start ends with 0 once the old version has ended")
        case.equal(version_in("app"), "1.3.3", f"{label}: app/ holds the old tree again")
        case.equal(tries(), None, f"{label}: the old tree is not on trial")
        case.equal(sorted(p.name for p in root.iterdir()), ["app"],
                   f"{label}: the tree that failed is gone")
        record = install_lock.parent / "failed-version.json"
        told = json.loads(record.read_text()) if record.exists() else {}
        case.equal((told.get("version"), told.get("told")), (version, True),
                   f"{label}: the failed version is remembered, its notice shown")
        case.check(lock_free(install_lock, "-x"), f"{label}: nothing holds the installation")
        case.check(not (install_lock.parent.parent / prev_key).exists(),
                   f"{label}: the old version's own updates folder is gone with it")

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
        record = install_lock.parent / "failed-version.json"
        told = json.loads(record.read_text()) if record.exists() else {}
        case.equal((told.get("version"), told.get("told")), (version, True),
                   f"{label}: the failed version is remembered, its notice shown")
        harness.key(box, "Return")
        for pid in running:
            os.kill(pid, 9)
        wait_for(lambda: not processes_of(exe), f"{label}: the old version ended",
                 timeout=harness.WAIT)

    def nothing_told_then_stop(label, logged, shell):
        """No roll-back was told since the log held `logged` characters; then
        every copy is stopped and `shell` waited for."""
        case.check("Không cài được" not in log_text(case.env, PROFILE)[logged:],
                   f"{label}: no roll-back was told")
        stop_all()
        shell.proc.wait(timeout=harness.WAIT)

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
            # The proof and killed groups' hooks are the old version's.
            old_hooks = hooks if group in ("proof", "killed") else None
            name, archive, feed = make_release(base, version, out / version, program,
                                               None if old_hooks is not None else hooks)
            archive_path = out / version / name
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
                old_version_proves(label, version, parts, third)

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
                # At once: while the orphan still runs, long before its own
                # silence bound ends it (a loaded machine may be slow to
                # bring it to its watch, which sees the installer gone).
                case.check(within(SILENCE, lambda: processes_of(exe)
                                  and lock_free(install_lock, "-s")),
                           f"{label}: the orphan lets the installation lock go at once")
                # It ends itself once it has been silent too long.
                dies_on_its_own(label, version, "1\n")
                second = start()
                code = second.proc.wait(timeout=harness.WAIT)
                case.equal(code, 1, f"{label}: the second start, silent too, ends itself")
                case.equal(tries(), "0\n", f"{label}: no try left")
                drain()
                third = start()
                old_version_proves(label, version, parts, third)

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

            elif group == "judge" and label.startswith("two starts"):
                on_trial(version, archive_path, "1\n")
                drain()
                # The first start is held right after its try, before its
                # window; the second finds no try left.
                first = harness.Shell(case.env, ["--profile", PROFILE], exe=exe,
                                      extra_env={"ZELVIK_TEST_TRIAL_PAUSE": "8"}).start()
                case.check(within(harness.WAIT, lambda: tries() == "0\n"),
                           f"{label}: the first start took the last try")
                second = start()
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.equal(version_in("app"), version,
                           f"{label}: app/ still holds the tree of the running start")
                case.equal(version_in("app.prev"), "1.3.3",
                           f"{label}: app.prev/ still holds the old tree")
                # One of the two hands its focus to the other and ends with 0.
                case.check(within(harness.WAIT, lambda: len(processes_of(exe)) == 1),
                           f"{label}: one of the two starts hands over and ends")
                case.check(first.proc.poll() in (None, 0) and second.proc.poll() in (None, 0),
                           f"{label}: neither start died ({first.proc.poll()}, "
                           f"{second.proc.poll()})")
                case.equal(version_in("app"), version,
                           f"{label}: app/ holds the same tree once both went on")
                case.check("Không cài được" not in log_text(case.env, PROFILE),
                           f"{label}: no roll-back was told")
                stop_all()

            elif group == "judge":
                on_trial(version, archive_path, "0\n")
                broken = root / "app.prev" / "zelvik_app"
                broken.unlink()
                if "garbage" in label:
                    broken.write_bytes(os.urandom(4096))
                else:
                    shutil.copyfile("/bin/false", broken)
                broken.chmod(0o755)
                drain()
                shell = start()
                text = both_failed_then_window(label, shell)
                case.check(text.startswith(f"Zelvik: Không cài được cập nhật: bản {version} "
                                           f"không khởi động được ({TRIAL_WHY})"),
                           f"{label}: the box says the update failed: {text}")
                for part in parts + [f"nên Zelvik giữ lại bản {version}"]:
                    case.check(part in text, f"{label}: the box says {part!r}: {text}")
                case.equal(version_in("app"), version,
                           f"{label}: the tree that was on trial is kept in app/")
                # Watched with one try while a tree that can run stands beside
                # it; off trial beside one that cannot.
                case.equal(tries(), None if "garbage" in label else "1\n",
                           f"{label}: the kept tree's trial")
                case.check((root / "app.prev" / "VERSION").exists(),
                           f"{label}: the old tree stays beside it")
                # The next start runs the kept version.
                again = start()
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.equal(list(processes_of(exe).values()), [[b"--profile", PROFILE.encode()]],
                           f"{label}: the kept version starts")
                stop_all()
                again.proc.wait(timeout=harness.WAIT)

            elif group == "again":
                on_trial(version, archive_path, "1\n")
                drain()
                shell = start()
                case.report(where=lambda r: r.get("id") == PROFILE)
                close_main_window(harness.find_window("Zelvik"))
                case.equal(shell.proc.wait(timeout=harness.WAIT), 0,
                           f"{label}: closing the window ends the process with 0")
                case.equal(tries(), "1\n",
                           f"{label}: a clean exit before the trial's time gives its try back "
                           f"and the tree stays on trial")
                # From now on the version dies a second after its window.
                (app / "START_HOOKS").write_text("exit_after_up=1\n")
                dies = start()
                case.check(dies.proc.wait(timeout=harness.WAIT) != 0,
                           f"{label}: the next start dies")
                case.equal(tries(), "0\n", f"{label}: it took the last try")
                drain()
                back = start()
                # The old version tells why and proves itself; once it is
                # back in app/, its scheduled check (30 s after its start)
                # does not offer the failed version again.
                old_version_proves(label, version, parts, back)
                drain()
                start()
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.equal(list(processes_of(exe).values()), [[b"--profile", PROFILE.encode()]],
                           f"{label}: the old version starts from app/")
                wait_for(lambda: f"Desktop update: {version} is not offered again"
                         in log_text(case.env, PROFILE),
                         f"{label}: the scheduled check passes the failed version over",
                         timeout=harness.WAIT)
                downloads = [p for port, p in case.server.requests
                             if port == FEED_PORT and p.endswith(name)]
                case.equal(downloads, [], f"{label}: the failed version is not downloaded again")
                case.equal(harness.xdotool("search", "--onlyvisible", "--name",
                                           "Zelvik App có phiên bản mới").stdout.strip(), "",
                           f"{label}: the scheduled check asks nothing")
                # The menu's check still offers it.
                choose_update_check(harness.find_window("Zelvik"))
                question = harness.find_window("Zelvik App có phiên bản mới")
                harness.key(question, "alt+n")
                case.equal(version_in("app"), "1.3.3",
                           f"{label}: declined, nothing changes")
                stop_all()

            elif group == "proof" and old_hooks:
                on_trial(version, archive_path, "0\n")
                (root / "app.prev" / "START_HOOKS").write_text(
                    "".join(f"{k}={v}\n" for k, v in old_hooks.items()))
                drain()
                shell = start()
                if "silent_for" in old_hooks:
                    # While the old version starts, the start shows that it is
                    # going back.
                    try:
                        harness.find_window("Đang mở lại bản 1.3.3")
                    except AssertionError as e:
                        raise AssertionError(
                            f"{label}: {e}\n{found_state([('the judging start', shell)])}"
                        ) from None
                    case.equal(journal(), "proving\n",
                               f"{label}: the journal says the old version is being proved")
                    case.equal(version_in("app"), version,
                               f"{label}: app/ keeps the tree on trial meanwhile")
                text = both_failed_then_window(label, shell)
                case.check(text.startswith(both_failed(version, parts)),
                           f"{label}: the box says that both failed and why: {text}")
                kept_and_starts(label, version)

            elif group == "proof":
                on_trial(version, archive_path, "0\n")
                # The old tree moved out of the installation, a link in its place.
                outside = out / f"outside-{version}"
                shutil.move(str(root / "app.prev"), str(outside))
                (root / "app.prev").symlink_to(outside)
                drain()
                shell = start()
                # The start says that there is nothing to go back to, once,
                # then goes on to its window.
                box = box_of(label, shell)
                harness.key(box, "Return")
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.check(f"không còn bản trước để quay lại nên Zelvik giữ lại bản {version}"
                           in log_text(case.env, PROFILE), f"{label}: the box said why")
                case.equal(list(processes_of(exe).values()), [[b"--profile", PROFILE.encode()]],
                           f"{label}: the tree on trial runs, from app/")
                case.equal(processes_of(outside / "zelvik_app"), {},
                           f"{label}: nothing runs from the link")
                case.equal(version_in("app"), version, f"{label}: app/ keeps the tree on trial")
                case.equal(tries(), None, f"{label}: its trial ends: there is nothing to go back to")
                case.equal(journal(), None, f"{label}: no roll-back was begun")
                case.check((root / "app.prev").is_symlink(), f"{label}: the link is left alone")
                case.equal((outside / "VERSION").read_text().strip(), "1.3.3",
                           f"{label}: and so is the tree it points to")
                updates = install_lock.parent.parent
                for other in (outside / "zelvik_app", prev_exe):
                    case.check(not (updates / hashlib.sha256(str(other).encode()).hexdigest())
                               .exists(), f"{label}: no updates folder for {other}")
                stop_all()
                shell.proc.wait(timeout=harness.WAIT)
                drain()
                logged = len(log_text(case.env, PROFILE))
                again = start()
                case.report(where=lambda r: r.get("id") == PROFILE)
                nothing_told_then_stop(label, logged, again)

            elif group == "killed" and label.startswith("the watching start killed alone"):
                on_trial(version, archive_path, "0\n")
                drain()
                judge = start()
                # The old version is up: its proof runs, watched by the judge.
                old_pid = wait_for(lambda: [p for p in processes_of(prev_exe) if windows_of(p)],
                                   f"{label}: the old version's window", timeout=harness.WAIT)[0]
                # The judge has seen it up (and its notice is told).
                record = install_lock.parent / "failed-version.json"
                wait_for(lambda: record.exists() and json.loads(record.read_text()).get("told"),
                         f"{label}: the judge sees the old version up", timeout=harness.WAIT)
                judge.proc.kill()
                judge.proc.wait(timeout=harness.WAIT)
                case.equal(journal(), "proving\n", f"{label}: the journal says a proof is on")
                case.check(old_pid in processes_of(prev_exe),
                           f"{label}: the old version runs on without its watcher")
                # The install script keeps its hands off the tree it runs from.
                before = sorted(str(p.relative_to(root)) for p in root.rglob("*"))
                r = subprocess.run([str(ROOT / "scripts" / "install-user.sh"), str(archive_path),
                                    str(pub)], env=case.env.vars(), capture_output=True, text=True)
                case.check(r.returncode == 1 and "earlier Zelvik version is running from"
                           in r.stderr, f"{label}: the install script refuses: {r.stderr}")
                case.check(sorted(str(p.relative_to(root)) for p in root.rglob("*")) == before,
                           f"{label}: and removes nothing")
                case.check(old_pid in processes_of(prev_exe), f"{label}: the old version runs on")
                # A start of another profile meanwhile runs the old version
                # too, from app.prev/ (the tree in app/ failed its trial).
                other = harness.Shell(case.env, ["--profile", PROFILE_B], exe=exe).start()
                case.report(where=lambda r: r.get("id") == PROFILE_B)
                case.check(other.proc.pid in processes_of(prev_exe),
                           f"{label}: a start beside the roll-back runs the old version")
                case.equal(version_in("app"), version, f"{label}: app/ is left as it was")
                # A power cut; the next start proves the old version again
                # (its notice was told), and it goes back into app/.
                stop_all()
                other.proc.wait(timeout=harness.WAIT)
                drain()
                again = start()
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.check(within(harness.WAIT, lambda: journal() == "proved\n"),
                           f"{label}: the old version, proved again, once up {GOOD_AFTER} s")
                case.equal(harness.xdotool("search", "--onlyvisible", "--name",
                                           "Cập nhật Zelvik App").stdout.strip(), "",
                           f"{label}: the notice is not shown twice")
                for pid in processes_of(prev_exe):
                    os.kill(pid, 9)
                case.equal(again.proc.wait(timeout=harness.WAIT), 0,
                           f"{label}: the judging start ends once the old version has ended")
                case.equal(version_in("app"), "1.3.3", f"{label}: app/ holds the old tree again")
                case.equal(sorted(p.name for p in root.iterdir()), ["app"],
                           f"{label}: the tree that failed is gone")
                case.check(not (install_lock.parent.parent / prev_key).exists(),
                           f"{label}: the old version's own updates folder is gone")

            elif group == "killed":
                on_trial(version, archive_path, "0\n")
                prev = root / "app.prev"
                if parts:
                    (prev / "zelvik_app").unlink()
                    shutil.copyfile(parts, prev / "zelvik_app")
                    (prev / "zelvik_app").chmod(0o755)
                if old_hooks:
                    (prev / "START_HOOKS").write_text(
                        "".join(f"{k}={v}\n" for k, v in old_hooks.items()))
                drain()
                if parts:
                    # The judging start is killed once it knows that the old
                    # version failed, before it has changed anything.
                    judge = harness.Shell(case.env, ["--profile", PROFILE], exe=exe,
                                          extra_env={"ZELVIK_TEST_TRIAL_KILL": "old-failed"})
                    judge.start()
                    case.equal(judge.proc.wait(timeout=harness.WAIT), -9,
                               f"{label}: the judging start was killed")
                    why = "thoát với mã 1"
                else:
                    judge = start()
                    # Its window is up: the proof runs (the crash comes 5 s later).
                    wait_for(lambda: [p for p in processes_of(prev_exe) if windows_of(p)],
                             f"{label}: the old version's window", timeout=harness.WAIT)
                    stop_all()
                    why = f"bị lỗi và tắt đột ngột trước khi chạy được {GOOD_AFTER} giây"
                judge.proc.wait(timeout=harness.WAIT)
                case.equal(version_in("app"), version,
                           f"{label}: app/ holds the tree on trial after the kill")
                case.equal(journal(), "proving\n", f"{label}: the journal says a proof was on")
                case.equal(version_in("app.prev"), "1.3.3", f"{label}: the old tree is beside it")
                # The next start begins the proof again; the old version fails
                # again, and the start says so before its window.
                first = start()
                text = both_failed_then_window(label, first)
                case.check(text.startswith(both_failed(version, why)),
                           f"{label}: the next start says that both failed: {text}")
                # And the one after it shows its window.
                kept_and_starts(label, version)

            elif group in ("power", "power_reset"):
                # power_reset: an X server of the row's own that resets whenever its
                # last client leaves (the test's xdotool often is).
                own = OwnDisplay(reset=True) if group == "power_reset" else None
                on_trial(version, archive_path, "0\n")
                # Both trees as installed, kept aside: each round starts from
                # links to them (nothing in a tree is written in place).
                aside = out / f"aside-{version}"
                aside.mkdir()
                for tree in ("app", "app.prev"):
                    subprocess.run(["cp", "-al", str(root / tree), str(aside / tree)], check=True)
                (aside / "app" / "TRIAL").unlink()
                seed = int(os.environ.get("ZELVIK_TEST_SEED") or time.time_ns() % 1000000)
                print(f"power: seed {seed} (ZELVIK_TEST_SEED)", flush=True)
                rng = random.Random(seed)
                rounds = ROUNDS if group == "power" else ROUNDS_RESET
                for n in range(1, rounds + 1):
                    for tree in ["app", "app.prev"] + [p.name for p in root.glob("app.old-*")]:
                        shutil.rmtree(root / tree, ignore_errors=True)
                    for tree in ("app", "app.prev"):
                        subprocess.run(["cp", "-al", str(aside / tree), str(root / tree)],
                                       check=True)
                    (app / "TRIAL").write_text("0\n")
                    drain()
                    judge = start()
                    at = rng.uniform(0.2, 20)
                    time.sleep(at)
                    cut = f"round {n}, killed {at:.1f} s into the judgement (journal " \
                          f"{journal()!r}, tries {tries()!r})"
                    stop_all()
                    judge.proc.wait(timeout=harness.WAIT)
                    case.check(not failed_kept(version),
                               f"{cut}: the failed version is not kept")
                    # The next start (or the one after it) shows a window of
                    # the old version: from app.prev/, or from app/ once it
                    # is back there.
                    def old_window():
                        pids = list(processes_of(prev_exe))
                        if version_in("app") == "1.3.3":
                            pids += list(processes_of(exe))
                        up = [p for p in pids if windows_of(p)]
                        if up:
                            return up[0]
                        return "ended" if nxt.proc.poll() is not None and not pids else None

                    starts = [("the judging start", judge)]
                    for _ in range(2):
                        drain()
                        nxt = start()
                        starts.append((f"start {len(starts)} after the kill", nxt))
                        began = time.time()
                        try:
                            shown = wait_for(old_window, f"{cut}: a window",
                                             timeout=harness.WAIT)
                        except AssertionError as e:
                            raise AssertionError(f"{e}\n{found_state(starts)}") from None
                        print(f"{cut}: {shown} after {time.time() - began:.1f} s", flush=True)
                        if shown != "ended":
                            break
                    case.check(shown != "ended",
                               f"{cut}: the next start or the one after shows the old version")
                    case.check(not failed_kept(version),
                               f"{cut}: the failed version is not kept after it")
                    if n < rounds:
                        stop_all()
                        nxt.proc.wait(timeout=harness.WAIT)
                # The last proof runs to its end: the old tree goes back into
                # app/ once the old version has ended.
                if version_in("app") != "1.3.3":
                    case.check(within(harness.WAIT, lambda: journal() == "proved\n"),
                               "power: the old version is proved")
                    for pid in processes_of(prev_exe):
                        os.kill(pid, 9)
                    nxt.proc.wait(timeout=harness.WAIT)
                wait_for(lambda: version_in("app") == "1.3.3" and
                         sorted(p.name for p in root.iterdir()) == ["app"],
                         "power: the old tree back in app/, the failed one gone",
                         timeout=harness.WAIT)
                case.check(not the_record().get("both_failed"),
                           f"{group}: the old version was never recorded failed")
                stop_all()
                if own:
                    own.close()

            elif group == "fatal" and label.startswith("a refused argument"):
                on_trial(version, archive_path, "0\n")
                (install_lock.parent / "failed-version.json").unlink(missing_ok=True)
                # A mistyped launcher: a wrong id, no id, the option twice.
                for args, why in ((["--profile", "xyz"], "ID profile phải có đúng 32 ký tự"),
                                  (["--profile"], "Thiếu ID sau --profile."),
                                  (["--profile", PROFILE, "--profile", PROFILE],
                                   "Chỉ được chọn một profile.")):
                    what = f"{label} ({' '.join(args)})"
                    shell = harness.Shell(case.env, args, exe=exe).start()
                    box = fatal_box(what, shell)
                    case.equal(processes_of(prev_exe), {}, f"{what}: no old version is started")
                    harness.key(box, "Return")
                    code, _, err = shell.wait()
                    case.equal(code, 0, f"{what}: it ends with 0 once its box is closed")
                    case.check(f"Zelvik: {why}" in err, f"{what}: the box says why: {err[-500:]}")
                    case.equal(tries(), "0\n", f"{what}: no try is taken")
                    case.equal(journal(), None, f"{what}: nothing is judged")
                    case.equal(the_record(), {}, f"{what}: nothing is recorded")
                    case.check(not (install_lock.parent.parent / prev_key).exists(),
                               f"{what}: no old version's folder")

            elif group == "display":
                on_trial(version, archive_path, "0\n")
                restore = set_aside(version)
                # An X server of the row's own, with an authority file of its own
                # (the server reads it again whenever it changes), and the
                # clients' file, whose cookie can go stale while the server runs on.
                server_auth = out / "xserver-authority"
                auth = out / "xauthority"
                cookie = "0123456789abcdef0123456789abcdef"
                xauth(server_auth, ":0", cookie)
                own = OwnDisplay(auth=server_auth, client_auth=auth)
                xauth(auth, own.display, cookie)

                def old_window_up(what):
                    return wait_for(lambda: [p for p in processes_of(prev_exe) if windows_of(p)],
                                    f"{what}: the old version's window", timeout=harness.WAIT)[0]

                def cut_short(what, judge):
                    """The proof was cut short: nothing failed, the journal stays."""
                    try:
                        code = judge.proc.wait(timeout=harness.WAIT)
                    except subprocess.TimeoutExpired:
                        raise AssertionError(f"{what}: the judging start does not end\n"
                                             f"{found_state([('the judge', judge)])}") from None
                    _, _, err = judge.wait()
                    # (With 0, or as its display or the session ended it.)
                    print(f"{what}: the judging start ended ({code}): {err[-1500:]}", flush=True)
                    case.equal(journal(), "proving\n", f"{what}: the journal stays")
                    case.equal(tries(), "0\n", f"{what}: the tree on trial as it was")
                    case.equal(version_in("app"), version, f"{what}: app/ keeps it")
                    case.equal(version_in("app.prev"), "1.3.3", f"{what}: the old tree beside it")
                    case.check(not the_record().get("both_failed"),
                               f"{what}: the old version is not recorded failed: "
                               f"{the_record()} {err[-1500:]}")
                    wait_for(lambda: not processes_of(prev_exe), f"{what}: the old version ended",
                             timeout=harness.WAIT)

                # The row's X server, replaced once it was taken away.
                server = [own]

                def new_display():
                    server[0].close()
                    server[0] = OwnDisplay(auth=server_auth, client_auth=auth)
                    xauth(auth, server[0].display, cookie)

                what = f"{label}: the display taken away during the proof"
                restore("0\n")
                drain()
                judge = start()
                old_window_up(what)
                server[0].kill()
                cut_short(what, judge)
                new_display()

                what = f"{label}: the old version's connection refused at its start"
                restore("0\n")
                drain()
                go = out / "go"
                judge = harness.Shell(case.env, ["--profile", PROFILE], exe=exe, extra_env={
                    "ZELVIK_TEST_TRIAL_PAUSE_AT": f"journal-written:{harness.WAIT}",
                    "ZELVIK_TEST_TRIAL_GO": str(go)}).start()
                wait_for(lambda: "paused at journal-written" in written_so_far(judge),
                         f"{what}: the judging start holds its display", timeout=harness.WAIT)
                # The cookie goes stale: held connections live on, new ones are refused.
                xauth(auth, server[0].display, "f" * 32)
                go.touch()
                cut_short(what, judge)
                xauth(auth, server[0].display, cookie)

                for delay in (0.02, 0.5):
                    what = f"{label}: a shutdown, SIGTERM {delay} s after the display went"
                    restore("0\n")
                    drain()
                    judge = start()
                    old_window_up(what)
                    server[0].kill()
                    time.sleep(delay)
                    for pid in list(processes_of(exe)) + list(processes_of(prev_exe)):
                        try:
                            os.kill(pid, signal.SIGTERM)
                        except ProcessLookupError:
                            pass
                    cut_short(what, judge)
                    new_display()

                what = f"{label}: the session hangs up on the old version"
                restore("0\n")
                drain()
                judge = start()
                os.kill(old_window_up(what), signal.SIGHUP)
                cut_short(what, judge)

                # With its display, the next start proves the old version again,
                # and it goes back into app/.
                what = f"{label}: the next start"
                drain()
                judge = start()
                old_window_up(what)
                case.check(within(harness.WAIT, lambda: journal() == "proved\n"),
                           f"{what}: the old version proves itself")
                for pid in processes_of(prev_exe):
                    os.kill(pid, 9)
                case.equal(judge.proc.wait(timeout=harness.WAIT), 0, f"{what}: the judge ends")
                case.equal(version_in("app"), "1.3.3", f"{what}: the old tree is back in app/")
                stop_all()
                server[0].close()

            elif group == "disk" and os.environ.get("ZELVIK_ISOLATED") != "yes":
                # Its mounts belong in a mount namespace of the test's own.
                print("disk: skipped: no mount namespace of its own here", flush=True)

            elif group == "disk":
                on_trial(version, archive_path, "2\n")
                restore = set_aside(version)
                updates = install_lock.parent
                scratch = out / "scratch"
                told = case.env.home / "run" / f"com.zelvik.nativeshell.write-refused.{key}"

                def refused_start(what, box_shown=True):
                    """The start runs the old version in its own place, says
                    why on standard error, and in a box when `box_shown`."""
                    drain()
                    shell = start()
                    if box_shown:
                        harness.key(box_of(what, shell), "Return")
                    case.report(where=lambda r: r.get("id") == PROFILE)
                    case.check(shell.proc.pid in processes_of(prev_exe),
                               f"{what}: the old version runs in the start's place")
                    stop_all()
                    _, _, err = shell.wait()
                    case.check("Zelvik: Zelvik chưa ghi được vào thư mục cài đặt (ổ đĩa đầy hoặc chỉ "
                               f"cho đọc) nên lần mở này chạy bản 1.3.3. Bản {version} sẽ được thử "
                               "tiếp khi ghi được." in err, f"{what}: it says why: {err[-2000:]}")
                    case.check("what the trial needs cannot be written" in err,
                               f"{what}: and the reason, on standard error")

                for what, kind, where, count in (
                        ("full at the try", "full", app, "2\n"),
                        ("full at the record", "full", updates, "0\n"),
                        ("full at the journal", "full", app, "0\n"),
                        ("read-only at the try", "ro", root, "2\n"),
                        ("read-only at the record", "ro", updates, "0\n"),
                        ("read-only at the journal", "ro", root, "0\n")):
                    what = f"{label}: {what}"
                    restore(count)
                    told.unlink(missing_ok=True)
                    undo = mount_full(where, scratch) if kind == "full" else mount_read_only(where)
                    try:
                        refused_start(what)
                        if "full at the try" in what:
                            refused_start(f"{what}, again: told once", box_shown=False)
                        case.equal(tries(), count, f"{what}: no try taken")
                        case.equal(journal(), None, f"{what}: no journal")
                        case.check(not the_record().get("both_failed"), f"{what}: nothing failed")
                    finally:
                        undo()
                # The disk allows again: the trial goes on.
                what = f"{label}: the disk allows again"
                restore("2\n")
                drain()
                shell = start()
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.check(shell.proc.pid in processes_of(exe), f"{what}: the release runs")
                case.equal(tries(), "1\n", f"{what}: and takes a try")
                stop_all()
                shell.proc.wait(timeout=harness.WAIT)
                (app / "TRIAL").write_text("0\n")
                drain()
                judge = start()
                case.check(within(harness.WAIT, lambda: journal() == "proved\n"),
                           f"{what}: the judgement goes back to the old version")
                for pid in processes_of(prev_exe):
                    os.kill(pid, 9)
                case.equal(judge.proc.wait(timeout=harness.WAIT), 0, f"{what}: the judge ends")
                case.equal(version_in("app"), "1.3.3", f"{what}: the old tree is back in app/")
                # An updates folder that was read-only before installation.lock
                # was ever made: the version in app/ runs all the same.
                what = f"{label}: a read-only updates folder without installation.lock"
                for f in updates.iterdir():
                    f.unlink()
                undo = mount_read_only(updates)
                try:
                    drain()
                    shell = start()
                    case.report(where=lambda r: r.get("id") == PROFILE)
                    case.check(shell.proc.pid in processes_of(exe), f"{what}: app/ runs")
                    stop_all()
                    _, _, err = shell.wait()
                    case.check("runs without installation.lock" in err,
                               f"{what}: it says so: {err[-1500:]}")
                finally:
                    undo()

            elif group == "twostarts":
                what = f"{label}: two starts at once beside \"proved\""
                on_trial(version, archive_path, "0\n")
                (app / "ROLLBACK").write_text("proved\n")
                drain()
                # The second is held before it looks at anything; the first puts
                # the old tree back and removes the tree the second runs from.
                second = harness.Shell(case.env, ["--profile", PROFILE_B], exe=exe,
                                       extra_env={"ZELVIK_TEST_START_PAUSE": "12"}).start()
                first = start()
                wait_for(lambda: version_in("app") == "1.3.3" and
                         sorted(p.name for p in root.iterdir()) == ["app"],
                         f"{what}: the first start puts the old tree back", timeout=harness.WAIT)
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.report(where=lambda r: r.get("id") == PROFILE_B)
                case.check(second.proc.pid in processes_of(exe),
                           f"{what}: the second runs app/'s program, not its removed one")
                case.equal(harness.xdotool("search", "--onlyvisible", "--name", "^Zelvik$")
                           .stdout.strip(), "", f"{what}: no box")
                stop_all()
                _, _, err = second.wait()
                case.check("os error" not in err, f"{what}: no OS text: {err[-1500:]}")
                first.proc.wait(timeout=harness.WAIT)

                what = f"{label}: two starts at once beside an untold \"both failed\""
                install(archive_path)
                notice_text = f"Không cài được cập nhật: bản {version} cả hai"
                untold = {"version": version, "notice": notice_text, "told": False,
                          "both_failed": True}
                (install_lock.parent / "failed-version.json").write_text(json.dumps(untold))
                drain()
                a = start()
                box = box_of(what, a)
                b = harness.Shell(case.env, ["--profile", PROFILE_B], exe=exe).start()
                case.report(where=lambda r: r.get("id") == PROFILE_B)
                boxes = harness.xdotool("search", "--onlyvisible", "--name",
                                        "Cập nhật Zelvik App").stdout.split()
                case.equal(boxes, [box], f"{what}: one box")
                harness.key(box, "Return")
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.equal(the_record().get("told"), True, f"{what}: told once its box closed")
                stop_all()
                a.proc.wait(timeout=harness.WAIT)
                b.proc.wait(timeout=harness.WAIT)

                what = f"{label}: a start without a display"
                (install_lock.parent / "failed-version.json").write_text(json.dumps(untold))
                shell = harness.Shell(case.env, ["--profile", PROFILE], exe=exe,
                                      extra_env={"DISPLAY": ""}).start()
                _, _, err = shell.wait()
                case.check(notice_text in err, f"{what}: the notice on standard error: {err[-800:]}")
                case.equal(the_record().get("told"), False, f"{what}: left to the next start")
                drain()
                shell = start()
                harness.key(box_of(what, shell), "Return")
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.equal(the_record().get("told"), True, f"{what}: told by the next start")
                stop_all()
                shell.proc.wait(timeout=harness.WAIT)

                what = f"{label}: a start beside a roll-back"
                (install_lock.parent / "failed-version.json").unlink()
                (app / "TRIAL").write_text("0\n")
                (app / "ROLLBACK").write_text("proving\n")
                prev_lock = install_lock.parent.parent / prev_key / "installation.lock"
                # Another window of the installation runs: the roll-back cannot be
                # finished, and the start runs the old version in its place.
                other = open(install_lock, "rb")
                fcntl.flock(other, fcntl.LOCK_SH)
                try:
                    # An old program that takes no lock of its own: it holds the
                    # one its start handed across the exec.
                    real = out / f"real-{version}"
                    prev_exe.rename(real)
                    shutil.copyfile(program_that_waits(out), prev_exe)
                    prev_exe.chmod(0o755)
                    shell = start()
                    wait_for(lambda: shell.proc.pid in processes_of(prev_exe),
                             f"{what}: the old version runs in the start's place",
                             timeout=harness.WAIT)
                    case.check(not lock_free(prev_lock, "-x"),
                               f"{what}: its lock is held across the exec")
                    stop_all()
                    shell.proc.wait(timeout=harness.WAIT)
                    prev_exe.unlink()
                    real.rename(prev_exe)
                    # The real old version keeps that lock from its engine's processes.
                    drain()
                    shell = start()
                    case.report(where=lambda r: r.get("id") == PROFILE)
                    case.check(shell.proc.pid in processes_of(prev_exe),
                               f"{what}: the old version runs")

                    def holders():
                        found = []
                        for p in Path("/proc").iterdir():
                            if not p.name.isdigit():
                                continue
                            try:
                                if any(os.readlink(fd) == str(prev_lock)
                                       for fd in (p / "fd").iterdir()):
                                    found.append(int(p.name))
                            except OSError:
                                pass
                        return found
                    case.equal(holders(), [shell.proc.pid],
                               f"{what}: only the old version holds its lock, not the engine's "
                               "processes")
                    stop_all()
                    shell.proc.wait(timeout=harness.WAIT)
                finally:
                    other.close()

            elif group == "kept":
                with open("/proc/sys/kernel/random/boot_id") as f:
                    boot_id = f.read().strip()
                prev_program = root / "app.prev" / "zelvik_app"
                real = out / f"real-{version}"

                def old_fails():
                    prev_program.rename(real)
                    shutil.copyfile("/bin/false", prev_program)
                    prev_program.chmod(0o755)

                def old_runs_again():
                    prev_program.unlink()
                    real.rename(prev_program)

                def kept_start_ends(what, box=False):
                    """A start of the kept version (it ends a second after its
                    window); `box`: it says that both failed first."""
                    drain()
                    shell = start()
                    if box:
                        harness.key(box_of(what, shell), "Return")
                    pid = shell.proc.pid

                    def main_window():
                        if shell.proc.poll() is not None:
                            return "ended"
                        if pid not in processes_of(exe):
                            return None
                        names = [harness.xdotool("getwindowname", w).stdout.strip()
                                 for w in windows_of(pid)]
                        return "window" if any(n and "Cập nhật" not in n for n in names) else None
                    case.equal(wait_for(main_window, f"{what}: its window", timeout=harness.WAIT),
                               "window", f"{what}: app/ runs and shows its window")
                    code, _, err = shell.wait()
                    case.equal(code, 1, f"{what}: and ends early")
                    return err

                # Both fail: the kept tree is watched with one try.
                what = f"{label}: both failed"
                on_trial(version, archive_path, "0\n")
                old_fails()
                kept_start_ends(what, box=True)
                case.equal(tries(), "1\n", f"{what}: the kept tree is watched")
                # What made the old version fail is gone; the kept version ends
                # early again: the next start goes back to the old version, which
                # tells why, proves itself and goes back into app/.
                old_runs_again()
                kept_start_ends(f"{label}: a later start")
                case.equal(tries(), "0\n", f"{label}: its try is used up")
                drain()
                back = start()
                old_version_proves(f"{label}: back to the old version", version,
                                   [f"bản {version} vẫn không khởi động được"], back)

                # Once per boot: the old version fails again after going back.
                what = f"{label}: once per boot"
                (install_lock.parent / "failed-version.json").unlink(missing_ok=True)
                on_trial(version, archive_path, "0\n")
                old_fails()
                kept_start_ends(f"{what}: both failed", box=True)
                kept_start_ends(f"{what}: a later start")
                kept_start_ends(f"{what}: back to the old version, which fails again", box=True)
                case.equal(the_record().get("went_back_boot"), boot_id,
                           f"{what}: the boot that went back is remembered")
                case.equal(tries(), "1\n", f"{what}: watched again")
                kept_start_ends(f"{what}: a later start")
                err = kept_start_ends(f"{what}: no second time in this boot")
                case.check("went back once this boot already" in err,
                           f"{what}: it says so: {err[-1000:]}")
                case.equal(journal(), None, f"{what}: nothing judged")
                old_runs_again()

            elif group == "fatal" and "cannot be built" in label:
                on_trial(version, archive_path, "2\n")
                # Without its web-process extension the application cannot be
                # built: the version's own failure, so the try stays taken.
                (app / "webext" / "libzelvik_webext.so").unlink()
                shell = start()
                box = fatal_box(label, shell)
                harness.key(box, "Return")
                code, _, err = shell.wait()
                case.equal(code, 0, f"{label}: it ends with 0 once the box is closed")
                case.check("Không mở được Zelvik: web process extension not found" in err,
                           f"{label}: the box says why: {err[-500:]}")
                case.equal(tries(), "1\n", f"{label}: the start keeps its try")

            elif group == "fatal" and label.startswith("two starts"):
                on_trial(version, archive_path, "2\n")
                for n in (1, 2):
                    shell = harness.Shell(case.env, ["--profile", "xyz"], exe=exe).start()
                    box = fatal_box(f"{label}: fatal start {n}", shell)
                    harness.key(box, "Return")
                    code, _, err = shell.wait()
                    case.equal(code, 0, f"{label}: fatal start {n} ends with 0 once its box closes")
                    case.check("ID profile phải có đúng 32 ký tự 0-9, a-f." in err,
                               f"{label}: fatal start {n} showed the profile's text")
                    case.equal(tries(), "2\n", f"{label}: fatal start {n} gave its try back")
                drain()
                logged = len(log_text(case.env, PROFILE))
                shell = start()
                case.report(where=lambda r: r.get("id") == PROFILE)
                case.equal(journal(), None, f"{label}: the normal start judges nothing")
                case.equal(processes_of(prev_exe), {},
                           f"{label}: the window is the release's own (nothing runs from app.prev/)")
                case.check(within(harness.WAIT, lambda: tries() is None),
                           f"{label}: the normal start keeps the release once it has been up")
                case.equal(version_in("app"), version, f"{label}: app/ holds the release")
                case.equal(version_in("app.prev"), "1.3.3", f"{label}: the old tree is beside it")
                nothing_told_then_stop(label, logged, shell)

            elif group == "fatal":
                on_trial(version, archive_path, "2\n")
                # "--profile" without its id: the start's own fatal text.
                shell = harness.Shell(case.env, ["--profile"], exe=exe).start()
                box = fatal_box(label, shell)
                time.sleep(SILENCE + 10)
                case.equal(shell.proc.poll(), None,
                           f"{label}: the start is not ended while its text is shown")
                harness.key(box, "Return")
                code, _, err = shell.wait()
                case.equal(code, 0, f"{label}: it ends with 0 once the box is closed")
                case.check("reported no step" not in err, f"{label}: its watch did not end it")

case.finish()
