"""The network sweep through zelvik_print over a loopback /24 subnet: it finds
exactly the port-9100 listeners started here and names them by SNMP (Debian's
snmpd), by their page title, or by address."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback_peers import (ManyListeners, NamelessSnmp, RawListener, Snmpd,  # noqa: E402
                            TitlePage, WrongSenderSnmp)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import port_lock  # noqa: E402

TOOL = None
NET = "127.77.1"


def wait_until(condition, deadline_s=60):
    """True once condition() holds, False when the deadline passes first."""
    end = time.monotonic() + deadline_s
    while not condition():
        if time.monotonic() >= end:
            return False
        time.sleep(0.05)
    return True


def sweep(local, prefix=24, printer_type="wifi"):
    out = subprocess.run([TOOL, "--sweep-local", local, "--sweep-prefix", str(prefix)],
                         input=json.dumps({"action": "discover_printers",
                                           "printer_type": printer_type}).encode(),
                         capture_output=True, timeout=120, check=True)
    return json.loads(out.stdout)


class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = []
        try:
            for host in (3, 4, 20, 40, 200):
                cls.peers.append(RawListener(f"{NET}.{host}"))
            cls.peers.append(RawListener(f"{NET}.77", 9101))  # not a raw printer port
            cls.peers.append(Snmpd(f"{NET}.3", [
                "rocommunity public 127.0.0.0/8",
                'override .1.3.6.1.2.1.25.3.2.1.3.1 octet_str "Model X; firmware 1.0"']))
            # Only the system group is visible: the printer-model object is
            # missing, so the name comes from sysName.
            cls.peers.append(Snmpd(f"{NET}.4", [
                "view sysonly included .1.3.6.1.2.1.1",
                "rocommunity public 127.0.0.0/8 -V sysonly",
                "sysName Kitchen   Printer"]))
            cls.peers.append(Snmpd(f"{NET}.50", ["rocommunity public 127.0.0.0/8"]))
            cls.peers.append(TitlePage(f"{NET}.20",
                                       "<HTML><HEAD><TITLE>Star &amp; Co\n  TSP100</TITLE>"))
            cls.wrong = WrongSenderSnmp(f"{NET}.40", f"{NET}.41")
            cls.peers.append(cls.wrong)
            # Answers whose value is not an OCTET STRING are no name, however
            # readable their content: an INTEGER, an IpAddress, noSuchObject.
            for host, tag in ((60, 0x02), (61, 0x40), (62, 0x80)):
                cls.peers.append(RawListener(f"{NET}.{host}"))
                cls.peers.append(NamelessSnmp([f"{NET}.{host}"], tag, b"Typed Name"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers:
            p.close()

    def test_finds_exactly_the_listeners_with_their_names(self):
        r = sweep(f"{NET}.9")
        self.assertTrue(r["success"])
        printers = r["data"]["printers"]
        self.assertEqual(r["message"], f"Found {len(printers)} printers")
        names = {p["ip"]: p["name"] for p in printers}
        self.assertEqual(names, {
            f"{NET}.3": "Model X",
            f"{NET}.4": "Kitchen Printer",
            f"{NET}.20": "Star & Co TSP100",
            f"{NET}.40": f"Printer at {NET}.40",
            f"{NET}.60": f"Printer at {NET}.60",
            f"{NET}.61": f"Printer at {NET}.61",
            f"{NET}.62": f"Printer at {NET}.62",
            f"{NET}.200": f"Printer at {NET}.200",
        })
        # Groups of 64 hosts run one after another: host 200 comes last.
        self.assertEqual(printers[-1]["ip"], f"{NET}.200")
        self.assertEqual(printers[-1], {"id": f"{NET}.200:9100", "ip": f"{NET}.200",
                                        "name": f"Printer at {NET}.200", "port": 9100,
                                        "type": "wifi"})
        # The answer from the wrong address was sent, and ignored.
        self.assertTrue(wait_until(lambda: self.wrong.requests > 0))

    def test_smaller_subnet_stays_inside_it(self):
        r = sweep(f"{NET}.1", prefix=27)  # hosts 1 to 30
        self.assertEqual(sorted(p["ip"] for p in r["data"]["printers"]),
                         [f"{NET}.20", f"{NET}.3", f"{NET}.4"])

    def test_public_subnet_gives_nothing(self):
        # Refused before any connection is tried (a documentation range).
        for local in ("198.51.100.7", "203.0.113.9"):
            r = sweep(local)
            self.assertEqual(r, {"success": True, "message": "Found 0 printers",
                                 "data": {"printers": []}})


class NameProbes(unittest.TestCase):
    """130 printers with no name over SNMP, whose web servers keep sending
    without ever giving a title: each name probe ends only at its own read
    limit, and every printer is named by its address. (That the probes run
    together is shown by discovery_unit_test, whose probes wait for one
    another: here each probe ends by the clock, so how many overlap depends
    on the machine's speed.)"""

    NET = "127.77.2"
    COUNT = 130

    @classmethod
    def setUpClass(cls):
        hosts = [f"{cls.NET}.{h}" for h in range(1, cls.COUNT + 1)]
        cls.peers = []
        try:
            cls.peers.append(ManyListeners(hosts, 9100))
            cls.snmp = NamelessSnmp(hosts)
            cls.peers.append(cls.snmp)
            cls.pages = ManyListeners(hosts, 80, hold=True)
            cls.peers.append(cls.pages)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in cls.peers:
            p.close()

    def test_probes_end_at_their_limits(self):
        r = sweep(f"{self.NET}.200")
        printers = r["data"]["printers"]
        self.assertEqual(r["message"], f"Found {self.COUNT} printers")
        self.assertEqual(sorted(p["ip"] for p in printers),
                         sorted(f"{self.NET}.{h}" for h in range(1, self.COUNT + 1)))
        self.assertTrue(all(p["name"] == f"Printer at {p['ip']}" for p in printers))
        # The peers may still be reading what the probes sent before they
        # ended: wait for every request to be counted.
        self.assertTrue(wait_until(lambda: self.snmp.requests == 3 * self.COUNT),
                        f"{self.snmp.requests} SNMP requests")
        self.assertTrue(wait_until(lambda: self.pages.accepted == self.COUNT),
                        f"{self.pages.accepted} page connections")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    # The sweep subnets and their fixed ports (9100, 161) are shared with
    # other test runs and the print benchmark.
    port_lock.hold(port_lock.SWEEP_SUBNETS)
    unittest.main(verbosity=2)
