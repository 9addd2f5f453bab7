#!/usr/bin/env python3
"""Launchers pass desktop-file-validate and, started by GIO's own Desktop
Entry reader, run the executable with exactly "--profile ID" (or nothing for
the default profile), whatever characters its path holds."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

writer = sys.argv[1]
work = tempfile.mkdtemp(prefix="zelvik-launcher-")
try:
    odd = os.path.join(work, "dir with space 'q' \"dq\" $HOME `x` back\\slash tầng #1")
    os.makedirs(odd)
    exe = os.path.join(odd, "zelvik shell")
    record = os.path.join(work, "argv.txt")
    with open(exe, "w") as f:
        f.write("#!/usr/bin/env python3\nimport sys\n"
                "open(%r, 'a').write(repr(sys.argv[1:]) + '\\n')\n" % record)
    os.chmod(exe, 0o755)
    out = os.path.join(work, "out")
    os.makedirs(out)
    pid = "0123456789abcdef0123456789abcdef"
    cases = [("Quầy 1 — tầng 2", [pid], ["--profile", pid]),
             ("Zelvik", [], [])]
    for name, extra, expected in cases:
        path = subprocess.check_output([writer, out, name, exe] + extra, text=True).strip()
        assert os.path.basename(path) == name + ".desktop", path
        assert os.stat(path).st_mode & 0o777 == 0o755
        v = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        assert v.returncode == 0 and v.stdout.strip() == "", (v.stdout, v.stderr)
        if os.path.exists(record):
            os.remove(record)
        env = dict(os.environ, GIO_USE_VFS="local")
        subprocess.run(["gio", "launch", path], check=True, env=env, timeout=30)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(record) and open(record).read().endswith("\n"):
                break
            time.sleep(0.05)
        got = open(record).read()
        assert got == repr(expected) + "\n", got
    # A percent sign is written doubled, as the Desktop Entry rules ask. (GIO
    # checks the program before expanding %%, so it is not started here.)
    pct = os.path.join(work, "50% off")
    os.makedirs(pct)
    path = subprocess.check_output([writer, out, "P", os.path.join(pct, "z")], text=True).strip()
    v = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    assert v.returncode == 0 and v.stdout.strip() == "", (v.stdout, v.stderr)
    exec_line = [l for l in open(path) if l.startswith("Exec=")][0]
    assert exec_line == 'Exec="%s/50%%%% off/z"\n' % work, exec_line
    print("ok")
finally:
    shutil.rmtree(work)
