"""A network printer whose address never answers the connect: a print job and
a connection test through zelvik_print give up within the 3 s connect limit.

The script starts itself again under `unshare -n`, in a network namespace of
its own. There a veth pair is made with one end at 10.77.0.1/24 and a fixed
neighbour entry for 10.77.0.2 whose hardware address no interface has: a SYN
to 10.77.0.2 leaves and is dropped by the other end, with no answer, no reset
and no ICMP error (a blackhole). Nothing outside the namespace is touched."""
import json
import os
import socket
import subprocess
import sys
import time
import unittest

TOOL = None
ADDRESS = "10.77.0.2"
LIMIT = 3.0
# The limit the code promises, with room for a loaded machine and the tool's
# own start; a limit ten times as long would be far past it.
SLACK = 12.0


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def namespace_setup():
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        raise SystemExit(f"not in a network namespace of its own (interfaces {names})")
    ip("link", "set", "lo", "up")
    ip("link", "add", "zb0", "type", "veth", "peer", "name", "zb1")
    ip("addr", "add", "10.77.0.1/24", "dev", "zb0")
    ip("link", "set", "zb0", "up")
    ip("link", "set", "zb1", "up")
    # No address resolution (whose failure would end the connect early with
    # "No route to host"): the frames go to a hardware address nobody has.
    ip("neigh", "replace", ADDRESS, "lladdr", "02:00:00:00:00:02", "dev", "zb0", "nud", "permanent")


class Blackhole(unittest.TestCase):
    def run_tool(self, request):
        start = time.monotonic()
        out = subprocess.run([TOOL], input=json.dumps(request).encode(), capture_output=True,
                             timeout=120)
        elapsed = time.monotonic() - start
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout), elapsed

    def test_the_address_is_a_blackhole(self):
        # The fixture itself: a connect neither succeeds nor fails, it waits.
        with socket.socket() as s:
            s.settimeout(1.0)
            with self.assertRaises(socket.timeout):
                s.connect((ADDRESS, 9100))

    def test_jobs_and_connection_tests_give_up_at_the_limit(self):
        cases = [
            ("print job", {"action": "print", "printer_type": "wifi", "printer_ip": ADDRESS,
                           "printer_port": 9100, "data": "AA=="},
             {"success": False, "message": "Connection failed: Connection timed out (os error 110)"}),
            ("connection test", {"action": "test_connection", "printer_type": "wifi",
                                 "printer_ip": ADDRESS, "printer_port": 9100},
             {"success": False, "message": "WiFi connection failed"}),
        ]
        for label, request, want in cases:
            with self.subTest(label):
                answer, elapsed = self.run_tool(request)
                self.assertEqual({k: answer.get(k) for k in want}, want)
                # It did wait for the connect (nothing failed early) and gave
                # up at the limit.
                self.assertGreaterEqual(elapsed, LIMIT - 0.1, label)
                self.assertLess(elapsed, LIMIT + SLACK, label)


if __name__ == "__main__":
    if "--in-namespace" not in sys.argv:
        os.execvp("unshare", ["unshare", "-n", sys.executable, __file__, "--in-namespace"] + sys.argv[1:])
    sys.argv.remove("--in-namespace")
    TOOL = sys.argv.pop(1)
    namespace_setup()
    unittest.main(verbosity=2)
