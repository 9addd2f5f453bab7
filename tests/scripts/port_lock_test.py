"""tests/port_lock.py and tests/port_lock.h, in a private lock folder: a second
holder of a range waits until the first process ends (the Python and the C++
side lock the same files), ports map to their ranges, and ranges taken out of
order are refused."""
import queue
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TESTS))
import port_lock  # noqa: E402

CXX_HOLDER = sys.argv[1] if len(sys.argv) > 1 else None
failures = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


def python_holder(lock_dir, name, then=""):
    """A process that takes `name`, prints "held", then waits for a line."""
    code = (f"import sys; sys.path.insert(0, {str(TESTS)!r}); import port_lock\n"
            f"port_lock.LOCK_DIR = {lock_dir!r}\n"
            f"port_lock.hold({name!r}); print('held', flush=True); {then}\n"
            "sys.stdin.readline()\n")
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def cxx_holder(lock_dir, name):
    return subprocess.Popen([CXX_HOLDER, lock_dir, name], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def wait_stderr_line(p, text, timeout=60):
    """Reads p's standard error until a line holding `text`, its end, or the deadline."""
    lines = queue.Queue()

    def read():
        for line in p.stderr:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    deadline = time.time() + timeout
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.time()))
        except queue.Empty:
            return False
        if line is None:
            return False
        if text in line:
            return True


def queue_case(label, first, second):
    """`second` must wait while `first` holds the range and go on when it ends."""
    with tempfile.TemporaryDirectory() as d:
        a = first(d, "18443-18460")
        check(a.stdout.readline().strip() == "held", f"{label}: the first holder takes the lock")
        b = second(d, "18443-18460")
        check(wait_stderr_line(b, "another test run holds these ports"),
              f"{label}: the second holder says it waits")
        check(b.poll() is None, f"{label}: the second holder is still waiting")
        a.communicate("\n", timeout=30)
        check(b.stdout.readline().strip() == "held", f"{label}: the second holder goes on once the first ends")
        b.communicate("\n", timeout=30)


queue_case("python after python", python_holder, python_holder)
if CXX_HOLDER:
    queue_case("c++ after python", python_holder, cxx_holder)
    queue_case("python after c++", cxx_holder, python_holder)

# Ports map to their ranges; a port outside every range is a mistake.
for port, want in ((18443, "18443-18460"), (18453, "18443-18460"), (18460, "18443-18460"),
                   (18462, "18461-18480"), (18473, "18461-18480"), (47163, "47163"), (47164, "47164")):
    check(port_lock.range_of(port) == want, f"port {port} is in range {want}")
for port in (18442, 18481, 47162, 47165):
    try:
        port_lock.range_of(port)
        check(False, f"port {port} is in no range")
    except ValueError:
        check(True, f"port {port} is in no range")

# Two ranges are taken in ascending order only.
with tempfile.TemporaryDirectory() as d:
    p = python_holder(d, "47163", then="port_lock.hold('18443-18460')")
    out, err = p.communicate("\n", timeout=30)
    check(p.returncode != 0 and "take ranges in ascending order" in err,
          f"a lower range after a higher one is refused: {err.strip()[-200:]!r}")
    p = python_holder(d, "18443-18460", then="port_lock.hold('47163'); port_lock.hold('47163'); print('both')")
    out, err = p.communicate("\n", timeout=30)
    check(p.returncode == 0 and out.split() == ["held", "both"],
          f"ascending order, and a second take of one range, pass: {out!r} {err!r}")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
