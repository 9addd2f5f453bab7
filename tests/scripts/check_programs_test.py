"""scripts/check-test-programs.sh against lists made for each case: it passes
only when every program is present and comes from a Debian package that the
package lists name (or that a named package depends on), and every npm module
that a test peer folder depends on is installed there; otherwise it names the
program and the package, or the module and the folder."""
import json
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]
failures = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


# (label, programs list, package list, passes, texts the report must hold)
CASES = [
    ("present and named, or depended on by a named package",
     "flock util-linux\n/usr/bin/python3 python3-minimal\ndbus-run-session dbus-daemon\n",
     "python3\ndbus\n", True, []),
    ("a hard link that the package's install scripts made",
     "/usr/lib/cups/backend/socket cups\n", "cups\n", True, []),
    ("installed by hand, not named", "snmpget snmp\n", "snmpd\n", False,
     ["snmpget", "snmp,", "does not name"]),
    ("missing program", "zelvik-no-such-program zelvik-no-such-package\n", "curl\n", False,
     ["zelvik-no-such-program is missing", "zelvik-no-such-package"]),
    ("shadowed by a program from no package", "python3 python3-minimal\n", "python3\n", False,
     ["python3 (", "comes from no Debian package", "python3-minimal"]),
    ("wrong package in the list", "lpadmin cups\n", "cups\ncups-client\n", False,
     ["lpadmin", "cups-client, not cups"]),
    ("a line without its package", "curl\n", "curl\n", False, ["no package given for curl"]),
]
# (label, npm peer folder: None, "installed", "missing" or "unreadable", passes, texts)
NPM_CASES = [
    ("npm peer with its module installed", "installed", True, []),
    ("npm peer without its module", "missing", False,
     ["npm module zelvik-peer-module", "peer/folder", "scripts/setup.sh"]),
    ("npm peer whose package.json is not JSON", "unreadable", False,
     ["package.json cannot be read as JSON"]),
]


def make_npm_peer(root, state):
    """A test peer folder as scripts/setup.sh leaves it (root/peer/folder)."""
    folder = os.path.join(root, "peer", "folder")
    os.makedirs(folder)
    with open(os.path.join(folder, "package.json"), "w") as f:
        if state == "unreadable":
            f.write("{not json")
        else:
            json.dump({"name": "peer", "private": True,
                       "dependencies": {"zelvik-peer-module": "1.0.0"}}, f)
    with open(os.path.join(folder, "package-lock.json"), "w") as f:
        json.dump({"name": "peer", "lockfileVersion": 3}, f)
    if state == "installed":
        module = os.path.join(folder, "node_modules", "zelvik-peer-module")
        os.makedirs(module)
        with open(os.path.join(module, "package.json"), "w") as f:
            json.dump({"name": "zelvik-peer-module", "version": "1.0.0", "main": "index.js"}, f)
        with open(os.path.join(module, "index.js"), "w") as f:
            f.write("module.exports = 1;\n")


with tempfile.TemporaryDirectory(prefix="zelvik-check-programs-") as tmp:
    shadow = os.path.join(tmp, "bin")
    os.mkdir(shadow)
    with open(os.path.join(shadow, "python3"), "w") as f:
        f.write("#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n")
    os.chmod(os.path.join(shadow, "python3"), 0o755)
    all_cases = [c + (None,) for c in CASES] + [
        (label, "flock util-linux\n", "util-linux\n", passes, texts, state)
        for label, state, passes, texts in NPM_CASES]
    for i, (label, programs, packages, passes, texts, npm) in enumerate(all_cases):
        case_dir = os.path.join(tmp, str(i))
        os.makedirs(os.path.join(case_dir, "packages"))
        npm_root = os.path.join(case_dir, "npm")
        os.makedirs(npm_root)
        if npm:
            make_npm_peer(npm_root, npm)
        with open(os.path.join(case_dir, "programs.txt"), "w") as f:
            f.write("# program package\n" + programs)
        with open(os.path.join(case_dir, "packages", "a.txt"), "w") as f:
            f.write(packages)
        env = dict(os.environ)
        env.update({"ZELVIK_TEST_PROGRAMS": os.path.join(case_dir, "programs.txt"),
                    "ZELVIK_PACKAGE_LISTS": os.path.join(case_dir, "packages"),
                    "ZELVIK_NPM_PEERS": npm_root,
                    "PATH": shadow + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        out = subprocess.run(["bash", CHECK], env=env, capture_output=True, text=True, timeout=120)
        check((out.returncode == 0) == passes, f"{label}: exit {out.returncode}: {out.stderr!r}")
        for t in texts:
            check(t in out.stderr, f"{label}: the report holds {t!r}")

sys.exit(1 if failures else 0)
