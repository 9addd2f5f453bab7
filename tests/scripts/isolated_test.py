"""tests/isolated.sh with the checkout and the build under /tmp, in paths with
spaces: the command, its build tree and the checkout stay where they were,
while /tmp is the test's own (nothing of the machine's /tmp shows, nothing
written there leaks out) and a $TMPDIR under /tmp is there, empty. As the
user running the tests and, when that is root, as an unprivileged one.

Usage: isolated_test.py ISOLATED_SH"""
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

ISOLATED = Path(sys.argv[1]).resolve()
SKIP = 77
failures = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


# What the command sees inside, as JSON on standard output; it leaves a file
# in its /tmp to show whether that one leaks out.
PROBE = r"""
import json, os, sys
checkout, marker = sys.argv[1], sys.argv[2]
tmpdir = os.environ.get("TMPDIR", "")
out = {
    "cwd": os.getcwd(),
    "checkout": os.path.isfile(os.path.join(checkout, "tests", "isolated.sh")),
    "marker": os.path.exists(marker),
    "tmp": sorted(os.listdir("/tmp")),
    "tmpdir": sorted(os.listdir(tmpdir)) if os.path.isdir(tmpdir) else None,
}
with open(os.path.join(tmpdir or "/tmp", "written-inside"), "w") as f:
    f.write("x")
with open("/tmp/zelvik-ports-written-inside.lock", "w") as f:
    f.write("x")
print(json.dumps(out))
"""


def make_tree(top, checkout_rel, build_rel):
    """A checkout holding tests/isolated.sh and a build tree (a CMakeCache.txt)
    whose tests/sub holds the probe program."""
    checkout = top / checkout_rel
    (checkout / "tests").mkdir(parents=True, exist_ok=True)
    shutil.copy(ISOLATED, checkout / "tests" / "isolated.sh")
    build = top / build_rel
    sub = build / "tests" / "sub dir"
    sub.mkdir(parents=True, exist_ok=True)
    (build / "CMakeCache.txt").write_text("# a build tree\n")
    probe = sub / "probe program"
    # A Python that another user can run too.
    python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable
    probe.write_text(f"#!{python}\n{PROBE}")
    probe.chmod(0o755)
    return checkout, build, sub, probe


def run_case(name, top, checkout, build, sub, probe, env_extra, user):
    marker = Path("/tmp") / f"zelvik-isolated-marker-{os.getpid()}"
    marker.write_text("outside")
    tmpdir = top / "tmp dir"
    tmpdir.mkdir(exist_ok=True)
    (tmpdir / "outside file").write_text("x")
    env = dict(os.environ, TMPDIR=str(tmpdir), **env_extra)
    argv = [str(checkout / "tests" / "isolated.sh"), str(probe), str(checkout), str(marker)]
    if user:
        argv = ["runuser", "-u", user, "--", "env", f"TMPDIR={tmpdir}"] + \
            [f"{k}={v}" for k, v in env_extra.items()] + argv
    try:
        p = subprocess.run(argv, cwd=sub, env=env, capture_output=True, text=True, timeout=120)
        what = f"{name}{' as ' + user if user else ''}"
        check(p.returncode == 0, f"{what}: the command ran ({p.returncode}: {p.stderr.strip()[-300:]})")
        if p.returncode != 0:
            return
        seen = json.loads(p.stdout)
        check(seen["cwd"] == str(sub), f"{what}: it runs in its own working directory ({seen['cwd']})")
        check(seen["checkout"], f"{what}: the checkout is there")
        check(not seen["marker"], f"{what}: the machine's /tmp does not show")
        first = str(top.relative_to("/tmp")).split("/")[0]
        check(set(seen["tmp"]) <= {first}, f"{what}: /tmp holds only the way to what it needs ({seen['tmp']})")
        check(seen["tmpdir"] == [], f"{what}: $TMPDIR under /tmp is there, empty ({seen['tmpdir']})")
        check(not (tmpdir / "written-inside").exists() and
              not Path("/tmp/zelvik-ports-written-inside.lock").exists(),
              f"{what}: what it wrote to /tmp stays inside")
    finally:
        marker.unlink(missing_ok=True)
        Path("/tmp/zelvik-ports-written-inside.lock").unlink(missing_ok=True)


def main():
    probe = subprocess.run([str(ISOLATED), "--probe"], capture_output=True)
    if probe.returncode != 0:
        print("no namespaces of its own here: nothing to check")
        return SKIP
    users = [None]
    if os.geteuid() == 0 and shutil.which("runuser"):
        try:
            pwd.getpwnam("nobody")
            users.append("nobody")
        except KeyError:
            pass
    top = Path(tempfile.mkdtemp(prefix="zelvik isolated ", dir="/tmp"))
    try:
        cases = [
            # The build inside the checkout, as scripts/test.sh makes it; the
            # command reads its build tree from its working directory alone.
            ("build in the checkout", "check out", "check out/build test", {}),
            # A build apart (ZELVIK_TEST_BUILD), named to the command as well.
            ("build apart", "check out", "build apart", {"ZELVIK_BUILD_DIR": str(top / "build apart")}),
        ]
        for name, checkout_rel, build_rel, env_extra in cases:
            checkout, build, sub, program = make_tree(top, checkout_rel, build_rel)
            for p in [top, *top.rglob("*")]:
                p.chmod(p.stat().st_mode | stat.S_IRGRP | stat.S_IROTH |
                        (stat.S_IXGRP | stat.S_IXOTH if p.is_dir() else 0))
            for user in users:
                run_case(name, top, checkout, build, sub, program, env_extra, user)
            shutil.rmtree(build)
    finally:
        shutil.rmtree(top, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failed")
        return 1
    return 0


sys.exit(main())
