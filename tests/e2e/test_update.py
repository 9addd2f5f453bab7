"""Self-update of an installed shell under Xvfb: a release made by the release
script is installed for the user by the install script, a second release is
served by a loopback HTTPS feed, and the update is chosen from the Data menu
and confirmed from the keyboard. With another profile running the install is
refused and the shared installation lock stays; declined, nothing changes and
the update stays pending; alone and confirmed, app/ is replaced,
app.prev keeps the old tree, the new executable starts with the same
--profile and the old process ends with 0. A copy run from the build tree
never contacts the feed."""
import hashlib
import json
import os
import subprocess
import tempfile
from pathlib import Path

import harness
from update_support import (BUILD, FEED_PORT, PROFILE_A, PROFILE_B, ROOT, choose_update_check,
                            icon_sizes, lock_free, log_text, processes_of, release, wait_for)


with harness.Case(root_page="update.html") as case:
    case.shell.stop()
    out = Path(tempfile.mkdtemp(prefix="zelvik-releases-", dir=case.env.home))
    old = release("1.3.3", out / "old")
    new = release("1.3.4", out / "new")
    case.equal(new.name, "zelvik-1.3.4-linux-x86_64.tar.zst", "release archive name")
    pub = BUILD / "update-test-keys" / "test.pub"
    case.equal(subprocess.run(["minisign", "-Vm", str(new), "-p", str(pub)],
                              capture_output=True).returncode, 0, "minisign -Vm accepts the release")
    feed = json.loads((out / "new" / "latest.json").read_text())
    case.equal(sorted(feed["platforms"]), ["linux-x86_64-tar"], "feed entry platform key")

    # The per-user install of the old release, with its launcher.
    env_vars = case.env.vars()
    r = subprocess.run([str(ROOT / "scripts" / "install-user.sh"), str(old), str(pub)],
                       env=env_vars, capture_output=True, text=True)
    case.equal(r.returncode, 0, f"install script: {r.stderr}")
    root = case.env.data / "zelvik"
    exe = root / "app" / "zelvik_app"
    launcher = case.env.data / "applications" / "com.zelvik.nativeshell.desktop"
    case.equal(subprocess.run(["desktop-file-validate", str(launcher)]).returncode, 0,
               "the launcher passes desktop-file-validate")
    case.check(f"Exec={exe}" in launcher.read_text(), "the launcher starts the installed tree")
    case.check((case.env.data / "icons/hicolor/128x128/apps/com.zelvik.nativeshell.png").exists(),
               "the themed icon is installed")

    archive = new.read_bytes()
    case.server.extra_routes = {
        "/linux/x86_64/latest.json": (200, (out / "new" / "latest.json").read_bytes(),
                                      "application/json", {}),
        "/linux/x86_64/" + new.name: (200, archive, "application/octet-stream", {}),
    }
    case.server.start(FEED_PORT)

    def feed_requests():
        return [p for port, p in case.server.requests if port == FEED_PORT]

    # The build tree's copy is not installed: the menu check says so and asks nothing.
    dev = harness.Shell(case.env, ["--profile", "c" * 32]).start()
    case.report(where=lambda r: r.get("id") == "c" * 32)
    choose_update_check(harness.find_window("Zelvik"))
    box = harness.find_window("Cập nhật Zelvik App")
    harness.key(box, "Return")
    case.equal(feed_requests(), [], "a copy outside the install layout never asks the feed")
    dev.stop()

    # Two profiles of the installed tree: the install is refused.
    a = harness.Shell(case.env, ["--profile", PROFILE_A], exe=exe).start()
    case.report(where=lambda r: r.get("id") == PROFILE_A)
    b = harness.Shell(case.env, ["--profile", PROFILE_B], exe=exe).start()
    case.report(where=lambda r: r.get("id") == PROFILE_B)
    wins = harness.xdotool("search", "--onlyvisible", "--name", "Zelvik").stdout.split()
    win_a = [w for w in wins if PROFILE_A[:8] in harness.xdotool("getwindowname", w).stdout][0]
    # With the icons installed, windows and dialogs take the theme icon, in
    # its several sizes (the compiled-in icon has only 32x32).
    case.check({(48, 48), (64, 64)} <= icon_sizes(win_a), "the window shows the theme icon")
    choose_update_check(win_a)
    question = harness.find_window("Zelvik App có phiên bản mới")
    case.check({(48, 48), (64, 64)} <= icon_sizes(question), "the dialog shows the theme icon")
    harness.key(question, "alt+y")
    box = harness.find_window("Cập nhật Zelvik App")
    wait_for(lambda: "Hãy đóng các cửa sổ/profile Zelvik khác trước khi cài cập nhật." in
             log_text(case.env, PROFILE_A), "the refusal in the log")
    harness.key(box, "Return")
    case.equal(len(feed_requests()), 2, "the feed and the download were asked once each")
    key = hashlib.sha256(str(exe).encode()).hexdigest()
    install_lock = case.env.data / "com.zelvik.nativeshell.updates" / key / "installation.lock"
    b.stop()
    case.check(a.proc.poll() is None, "the first profile keeps running")
    case.check(not lock_free(install_lock, "-x") and lock_free(install_lock, "-s"),
               "its installation lock is shared again")
    case.equal((root / "app" / "VERSION").read_text().strip(), "1.3.3", "nothing was installed")

    # Alone now. Answered No: nothing changes, and the update stays pending.
    download_lock = install_lock.parent / "download.lock"
    choose_update_check(win_a)
    question = harness.find_window("Zelvik App có phiên bản mới")
    harness.key(question, "alt+n")
    wait_for(lambda: lock_free(download_lock, "-x"), "the check to end after No")
    case.check(question not in harness.xdotool("search", "--onlyvisible", "--name",
                                               "Zelvik App có phiên bản mới").stdout.split(),
               "No closes the question")
    case.check(a.proc.poll() is None, "after No the profile keeps running")
    case.check(not lock_free(install_lock, "-x") and lock_free(install_lock, "-s"),
               "after No the installation lock stays shared")
    case.equal((root / "app" / "VERSION").read_text().strip(), "1.3.3", "after No nothing is installed")
    case.equal(harness.xdotool("search", "--onlyvisible", "--name", "Cập nhật Zelvik App").stdout.strip(),
               "", "after No no message is shown")

    # Then Yes: the pending update is offered again without asking the feed.
    choose_update_check(win_a)
    question = harness.find_window("Zelvik App có phiên bản mới")
    harness.key(question, "alt+y")
    # Not communicate(): the new process inherits the old one's output pipes.
    code = a.proc.wait(timeout=60)
    case.equal(code, 0, "the old process ends with 0")
    case.equal(len(feed_requests()), 2, "the pending update was reused")
    r = case.report(where=lambda r: r.get("id") == PROFILE_A)
    case.equal((root / "app" / "VERSION").read_text().strip(), "1.3.4", "app/ holds the new tree")
    case.equal((root / "app.prev" / "VERSION").read_text().strip(), "1.3.3",
               "app.prev holds the old tree")
    running = processes_of(exe)
    case.equal(list(running.values()), [[b"--profile", PROFILE_A.encode()]],
               "the new executable runs with the same --profile")
    case.check(lock_free(install_lock, "-s"), "the installation lock is open to new processes")
    for pid in running:
        os.kill(pid, 9)
    case.check(sorted(p.name for p in root.iterdir()) == ["app", "app.prev"],
               "no staging folder is left")

case.finish()
