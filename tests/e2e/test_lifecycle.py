"""Process life: start-up errors in an error box with exit code 0, the focus
hand-over of a second start, the installation lock wait, and the end of the
process when the main window is destroyed."""
import hashlib
import os
import subprocess
import time

import harness


def close_error_box():
    box = harness.find_window("Zelvik")
    harness.key(box, "Return")


with harness.Case(root_page="loaded.html", args=["--profile"]) as case:
    close_error_box()
    code, out, err = case.shell.wait()
    case.equal(code, 0, "an invalid profile option ends with exit code 0")
    case.equal(err.strip().splitlines()[-1] if err.strip() else "", "Zelvik: Thiếu ID sau --profile.",
               "the start-up error goes to standard error")

with harness.Case(root_page="loaded.html") as case:
    case.report(where=lambda r: r.get("page") == "loaded")
    win = harness.find_window("Zelvik")
    # Hide the window (there is no window manager to minimise it): the focus
    # request of a second start must bring it back.
    harness.xdotool("windowunmap", "--sync", win)
    case.check(win not in harness.xdotool("search", "--onlyvisible", "--name", "Zelvik").stdout.split(),
               "the window is hidden before the second start")
    second = harness.Shell(case.env).start()
    code, _, err = second.wait()
    case.equal(code, 0, "a second start of a running profile ends with code 0")
    case.equal(err.strip(), "", "and shows nothing")
    case.check(case.shell.proc.poll() is None, "the first process keeps running")
    deadline = time.time() + harness.WAIT
    while time.time() < deadline and win not in harness.xdotool("search", "--onlyvisible", "--name", "Zelvik").stdout.split():
        time.sleep(0.1)
    case.check(win in harness.xdotool("search", "--onlyvisible", "--name", "Zelvik").stdout.split(),
               "the running profile's window is brought back and shown")

    # Another profile runs side by side. Its folder, made by an earlier
    # version, is readable by everyone and holds a killed writer's leftover.
    other_dir = case.env.data / "com.zelvik.nativeshell.p.0123456789abcdef0123456789abcdef"
    other_dir.mkdir(parents=True)
    os.chmod(other_dir, 0o755)
    (other_dir / ".tmpK1ll3d").write_text("left by a killed writer")
    # That version kept the log and the web cache in the data folder too.
    (other_dir / "logs").mkdir(mode=0o700)
    (other_dir / "logs" / "zelvik.log").write_text("a record of an earlier run\n")
    (other_dir / "webview" / "cache").mkdir(parents=True)
    (other_dir / "webview" / "cache" / "old-entry").write_text("cached")
    other = harness.Shell(case.env, ["--profile", "0123456789abcdef0123456789abcdef"]).start()
    case.report(where=lambda r: r.get("page") == "loaded")
    time.sleep(1)
    case.check(other.proc.poll() is None, "a second profile runs beside the first")
    case.check(not (other_dir / ".tmpK1ll3d").exists(),
               "start-up removes the temporary file a killed writer left")
    case.equal(oct(other_dir.stat().st_mode & 0o777), "0o700", "the profile folder is made private")
    other_log = (case.env.state / "com.zelvik.nativeshell.p.0123456789abcdef0123456789abcdef" /
                 "logs" / "zelvik.log")
    case.check(not (other_dir / "logs").exists() and not (other_dir / "webview" / "cache").exists(),
               "the first start moves the old log folder and removes the old web cache")
    case.check(other_log.exists() and other_log.read_text().startswith("a record of an earlier run\n"),
               "the old log goes on in the state folder")
    other.stop()

    # File > Close Window, from the keyboard: F10 opens the menu bar.
    harness.key(win, "F10")
    time.sleep(0.5)
    harness.xdotool("key", "Down")
    time.sleep(0.3)
    harness.xdotool("key", "Return")
    code, _, err = case.shell.wait()
    case.equal(code, 0, "destroying the main window ends the process with code 0")
    if code != 0:
        print(err[-3000:])

with harness.Case(root_page="loaded.html") as case:
    case.shell.stop()
    exe = str((harness.build_dir() / "zelvik_app").resolve())
    key = hashlib.sha256(exe.encode()).hexdigest()
    lock_dir = case.env.data / "com.zelvik.nativeshell.updates" / key
    lock_dir.mkdir(parents=True, exist_ok=True)
    # An installer holds the installation lock (flock -o: only flock itself
    # holds it, so ending flock frees it).
    holder = subprocess.Popen(["flock", "-o", "-x", str(lock_dir / "installation.lock"), "sleep", "60"])
    time.sleep(0.5)
    started = time.time()
    shell = harness.Shell(case.env).start()
    box = harness.find_window("Zelvik")
    case.check(time.time() - started >= 4.5, "the start waits about 5 s for the installation lock")
    # While the box is open the profile is free: an installer's scan does not
    # count it as running, and a further start opens it itself.
    profile_dir = case.env.data / "com.zelvik.nativeshell"
    case.check(subprocess.run(["flock", "-n", "-x", str(profile_dir / "instance.lock"), "true"]).returncode == 0,
               "while the box is open the profile's instance lock is free")
    case.check(not (profile_dir / "instance.json").exists(), "and its focus endpoint is gone")
    holder.kill()
    holder.wait()
    second = harness.Shell(case.env).start()
    case.report(where=lambda r: r.get("page") == "loaded")
    case.check(second.proc.poll() is None, "a start during the box opens the profile's window")
    harness.key(box, "Return")
    code, _, err = shell.wait()
    case.equal(code, 0, "an installation in progress ends the start with code 0")
    case.check("Zelvik đang cài cập nhật. Hãy mở lại sau khi hoàn tất." in err,
               f"with the installation text: {err!r}")
    case.check(second.proc.poll() is None, "the second start keeps running after the box closes")
    second.stop()

with harness.Case(root_page="loaded.html") as case:
    case.shell.stop()
    folder = case.env.data / "com.zelvik.nativeshell"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "profile.json").write_text(
        '{\n  "id": "0123456789abcdef0123456789abcdef",\n  "name": "Other",\n  "created_at": 1\n}\n')
    shell = harness.Shell(case.env).start()
    code, _, err = shell.wait()
    case.equal(code, 101, "a failing setup hook ends the process with code 101")
    case.check("Metadata không khớp profile; không mở kho khác thay thế." in err,
               f"its report names the failure: {err[-400:]!r}")
    case.equal(harness.xdotool("search", "--onlyvisible", "--name", "Zelvik").stdout.strip(), "",
               "no error box is left on screen")

# A start-up error with no display named: the text goes to standard error at
# once and alone (nothing to retry, nothing more to say).
with harness.Case(root_page="loaded.html") as case:
    case.shell.stop()
    env = case.env.vars()
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([str(harness.build_dir() / "zelvik_app"), "--profile", "ABC"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, err = proc.communicate(timeout=harness.WAIT)
    case.equal(proc.returncode, 0, "an invalid profile without a display ends with exit code 0")
    case.equal(err.decode(errors="replace").strip().splitlines(),
               ["Zelvik: ID profile phải có đúng 32 ký tự 0-9, a-f."],
               "without a display the start-up error is its text alone on standard error")


def free_display():
    n = 50
    while os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
        n += 1
    return n


def start_display():
    """An X server of the test's own (no access control: local clients only)."""
    n = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "800x600x24", "-nolisten", "tcp",
                             "-noreset"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + harness.WAIT
    while time.time() < deadline and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
        time.sleep(0.05)
    return n, xvfb


# A display that is named but refuses for a moment (a busy X server): the
# start tries it again and still shows its box there. The late display is a
# link to a running server's socket, made 0.5 s after the start has written
# its text, so that it comes up at once.
with harness.Case(root_page="loaded.html") as case:
    case.shell.stop()
    real, xvfb = start_display()
    late = free_display() + 1
    env = {**case.env.vars(), "DISPLAY": f":{late}"}
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([str(harness.build_dir() / "zelvik_app"), "--profile"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    outer = os.environ.get("DISPLAY", "")
    try:
        lines = []
        for line in proc.stderr:
            lines.append(line.decode(errors="replace").rstrip("\n"))
            if lines[-1].startswith("Zelvik:"):
                break
        time.sleep(0.5)
        os.symlink(f"/tmp/.X11-unix/X{real}", f"/tmp/.X11-unix/X{late}")
        os.environ["DISPLAY"] = f":{late}"  # for xdotool
        try:
            close_error_box()
        except AssertionError as e:
            case.check(False, f"the box comes up on the late display: {e}")
        finally:
            os.environ["DISPLAY"] = outer
        lines += proc.stderr.read().decode(errors="replace").splitlines()
        proc.wait(timeout=harness.WAIT)
        case.equal(proc.returncode, 0, "the start on a late display ends with exit code 0")
        case.equal([l for l in lines if l.strip()], ["Zelvik: Thiếu ID sau --profile."],
                   "its text goes to standard error too, and nothing else")
    finally:
        if proc.poll() is None:
            proc.kill()
        xvfb.kill()
        xvfb.wait()

case.finish()
