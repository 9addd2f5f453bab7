"""Locks for the fixed loopback ports and addresses of the test build.

The test build's remote hosts are compiled in (127.0.0.1:18443-18460), the
sign-in and picker ports are fixed (47163, 47164), the push probe tests use
ports of their own (18461-18480) and the printer sweeps own the subnets
127.77.0.0/16. Two test runs on one machine (two checkouts, a benchmark beside
a test run) would bind the same ones. A test holds the lock file of each range
it binds for as long as it runs, so a second run waits for the first instead
of failing with "Address already in use". ctest's RESOURCE_LOCK names keep one
run's own tests apart; these locks keep runs apart. The kernel releases a lock
when its process ends, however it ends. End-to-end tests run in a network and
a /tmp of their own (tests/isolated.sh): there the ports and these lock files
are the test's alone, and the locks cost nothing. So do the unit tests of the
sign-in and picker ports: 47163 and 47164 lie in the kernel's ephemeral range,
where any other test's outgoing connection may hold one as its local port.

A process that needs several ranges takes them in ascending order of name
(the order of RANGES), so two runs can never wait on each other in a circle.
"""
import fcntl
import os
import sys
import threading

LOCK_DIR = "/tmp"
# Name, first port, last port. The name is the lock file's.
RANGES = (
    ("18443-18460", 18443, 18460),  # the test build's compiled-in hosts
    ("18461-18480", 18461, 18480),  # the push probe tests' own endpoints
    ("47163", 47163, 47163),        # the sign-in callback port
    ("47164", 47164, 47164),        # the picker callback port
)
SWEEP_SUBNETS = "sweep-127.77"  # the printer sweep subnets 127.77.0.0/16
# A wait longer than this is a stuck run, not a queue.
WAIT_SECONDS = 1800

_held = {}
_guard = threading.Lock()


def lock_path(name):
    return os.path.join(LOCK_DIR, f"zelvik-ports-{name}.lock")


def range_of(port):
    for name, first, last in RANGES:
        if first <= port <= last:
            return name
    raise ValueError(f"port {port} is in no fixed range of the test build")


def hold(name, wait_seconds=WAIT_SECONDS):
    """Takes the lock named `name` for the rest of this process (again: no-op).
    Waits while another process holds it; raises TimeoutError after
    `wait_seconds`."""
    with _guard:
        if name in _held:
            return
        later = [n for n in _held if _order(n) > _order(name)]
        if later:
            raise RuntimeError(f"port lock {name} taken after {later}: take ranges in ascending order")
        fd = os.open(lock_path(name), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"waiting for {lock_path(name)}: another test run holds these ports", file=sys.stderr,
                  flush=True)
            got = threading.Event()
            failed = []

            def wait():
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX)
                except OSError as e:
                    failed.append(e)
                got.set()

            threading.Thread(target=wait, daemon=True).start()
            if not got.wait(wait_seconds):
                raise TimeoutError(f"{lock_path(name)} still held after {wait_seconds}s")
            if failed:
                os.close(fd)
                raise failed[0]
        _held[name] = fd


def hold_port(port):
    """Takes the lock of the fixed range that holds `port`."""
    hold(range_of(port))


def _order(name):
    names = [n for n, _, _ in RANGES] + [SWEEP_SUBNETS]
    return names.index(name)
