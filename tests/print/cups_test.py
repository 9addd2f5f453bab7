"""The CUPS side of the print helper against a private scheduler: raw queues
deliver jobs verbatim, a queue that rejects jobs gives the failure, discovery
lists the queues and the default (IPv6 device addresses included), a driver
queue receives a page of the queue's media size and resolution also for a
bitmap wider than cairo's images, and a scheduler that cannot be reached is
named with the real cause. Every request goes through zelvik_print."""

import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from private_cupsd import PrivateCupsd, Sink  # noqa: E402

TOOL = None


def request(cupsd, req, env=None):
    out = subprocess.run([TOOL], input=json.dumps(req).encode(),
                         env=env if env is not None else cupsd.env,
                         capture_output=True, timeout=120, check=True)
    return json.loads(out.stdout)


def pwg_pages(data):
    """Pages of a PWG raster stream: (header fields, rows of pixel bytes)."""
    assert data[:4] == b"RaS2", data[:16]
    pos = 4
    pages = []
    while pos < len(data):
        h = data[pos:pos + 1796]
        pos += 1796
        u32 = lambda off: struct.unpack(">I", h[off:off + 4])[0]
        head = {
            "HWResolution": (u32(276), u32(280)),
            "PageSize": (u32(352), u32(356)),
            "cupsWidth": u32(372),
            "cupsHeight": u32(376),
            "cupsBitsPerPixel": u32(388),
            "cupsBytesPerLine": u32(392),
        }
        bpp = head["cupsBitsPerPixel"] // 8
        width = head["cupsWidth"]
        rows = []
        while len(rows) < head["cupsHeight"]:
            repeat = data[pos] + 1
            pos += 1
            line = bytearray()
            while len(line) < width * bpp:
                n = data[pos]
                pos += 1
                if n < 128:
                    line += data[pos:pos + bpp] * (n + 1)
                    pos += bpp
                else:
                    count = 257 - n
                    line += data[pos:pos + bpp * count]
                    pos += bpp * count
            rows.extend([bytes(line)] * repeat)
        pages.append((head, rows[:head["cupsHeight"]]))
    return pages


class CupsQueues(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cupsd = PrivateCupsd()
        cls.raw_sink = Sink()
        cls.driver_sink = Sink()
        try:
            cls.add_queues()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def add_queues(cls):
        admin = cls.cupsd.admin
        admin("-p", "Receipt_Raw", "-E", "-v",
              f"socket://127.0.0.1:{cls.raw_sink.port}")
        admin("-p", "Closed", "-E", "-v", f"socket://127.0.0.1:{cls.raw_sink.port}")
        subprocess.run(["cupsreject", "-h", cls.cupsd.server, "Closed"], env=cls.cupsd.env,
                       check=True)
        admin("-p", "Page_Driver", "-E", "-v", f"socket://127.0.0.1:{cls.driver_sink.port}",
              "-m", "drv:///cupsfilters.drv/pwgrast.ppd", "-o", "PageSize=A6",
              "-o", "Resolution=300dpi", "-o", "PwgRasterDocumentType=SGray_8")
        admin("-d", "Receipt_Raw")

    @classmethod
    def tearDownClass(cls):
        cls.cupsd.stop()
        cls.raw_sink.close()
        cls.driver_sink.close()

    def test_discover_lists_queues_and_default(self):
        r = request(self.cupsd, {"action": "discover_system"})
        self.assertTrue(r["success"])
        self.assertEqual(r["message"], "Found 3 system printers")
        by_name = {p["name"]: p for p in r["data"]["printers"]}
        self.assertEqual(sorted(by_name), ["Closed", "Page_Driver", "Receipt_Raw"])
        raw = by_name["Receipt_Raw"]
        self.assertEqual(raw, {"id": "Receipt_Raw", "is_default": True, "name": "Receipt_Raw",
                               "port": f"socket://127.0.0.1:{self.raw_sink.port}",
                               "type": "system"})
        self.assertFalse(by_name["Closed"]["is_default"])
        self.assertFalse(by_name["Page_Driver"]["is_default"])
        # The same entries come first in discover_printers "system".
        all_system = request(self.cupsd, {"action": "discover_printers", "printer_type": "system"})
        self.assertEqual(all_system["data"]["printers"], r["data"]["printers"])

    def test_connection_test_names_exact_queue(self):
        ok = request(self.cupsd, {"action": "test_connection", "printer_type": "system",
                                  "system_printer": "Receipt_Raw"})
        self.assertEqual(ok, {"success": True, "message": "System printer found"})
        other_case = request(self.cupsd, {"action": "test_connection", "printer_type": "system",
                                          "system_printer": "receipt_raw"})
        self.assertEqual(other_case, {"success": False, "message": "System printer not found"})

    def test_raw_job_arrives_verbatim(self):
        job = bytes(range(256)) * 400 + b"\x1b@\x1dV\x00"
        r = request(self.cupsd, {"action": "print", "printer_type": "system",
                                 "system_printer": "Receipt_Raw",
                                 "data": base64.b64encode(job).decode()})
        self.assertEqual(r, {"success": True,
                             "message": f"Print job sent successfully ({len(job)} bytes)"})
        self.assertEqual(self.raw_sink.wait_job(), job)

    def test_rejecting_queue_fails(self):
        r = request(self.cupsd, {"action": "print", "printer_type": "system",
                                 "system_printer": "Closed", "data": "AAEC"})
        self.assertFalse(r["success"])
        self.assertTrue(r["message"].startswith("StartDocPrinter failed: "), r["message"])

    def test_unknown_queue_fails_to_open(self):
        r = request(self.cupsd, {"action": "print", "printer_type": "system",
                                 "system_printer": "Nope", "data": "AAEC"})
        self.assertFalse(r["success"])
        self.assertTrue(r["message"].startswith("Không mở được máy in 'Nope': "), r["message"])
        d = request(self.cupsd, {"action": "print", "printer_type": "system_document",
                                 "system_printer": "Nope", "document_width": 1,
                                 "document_height": 1, "document_format": "rgba",
                                 "data": "AAAAAA=="})
        self.assertTrue(d["message"].startswith("Không mở được driver máy in 'Nope': "),
                        d["message"])

    def test_driver_page_has_queue_size_and_resolution(self):
        width, height = 576, 40
        row = b"\x00\x00\x00\xff" * (width // 2) + b"\x00\x00\x00\x00" * (width // 2)
        pixels = row * height  # left half opaque black, right half transparent
        r = request(self.cupsd, {"action": "print", "printer_type": "system_document",
                                 "system_printer": "Page_Driver", "document_width": width,
                                 "document_height": height, "document_format": "rgba",
                                 "data": base64.b64encode(pixels).decode()})
        self.assertEqual(r, {"success": True,
                             "message": "Đã gửi tài liệu qua driver (1 trang, 576x40)"})
        pages = pwg_pages(self.driver_sink.wait_job(timeout=120))
        self.assertEqual(len(pages), 1)
        head, rows = pages[0]
        self.assertEqual(head["HWResolution"], (300, 300))
        self.assertEqual(head["PageSize"], (298, 420))  # A6 in points
        self.assertEqual((head["cupsWidth"], head["cupsHeight"]), (1240, 1748))
        # Dark pixels: the opaque half only, 80 mm wide in all (945 dots at
        # 300 dpi, so about 472 for the half), 40 x 945/576 = 66 rows high.
        dark = [(x, y) for y, line in enumerate(rows[:200]) for x in range(0, len(line))
                if line[x] < 128]
        self.assertTrue(dark, "nothing printed")
        xs = [x for x, _ in dark]
        ys = [y for _, y in dark]
        self.assertAlmostEqual(max(xs) - min(xs) + 1, 472, delta=3)
        self.assertAlmostEqual(max(ys) - min(ys) + 1, 66, delta=2)
        self.assertTrue(all(line[x] < 128 for line in rows[min(ys) + 2:max(ys) - 2]
                            for x in range(min(xs) + 2, max(xs) - 2)))
        # Transparent pixels printed as paper, not black.
        self.assertFalse(any(v < 128 for line in rows[min(ys):max(ys)]
                             for v in line[max(xs) + 3:max(xs) + 470]))

    def test_bitmap_wider_than_cairo_images_prints(self):
        # 33,000 pixels wide (cairo's images stop at 32,767): the left half
        # black, the right half transparent; printed 80 mm wide as always.
        width, height = 33000, 64
        row = b"\x00\x00\x00\xff" * (width // 2) + b"\x00\x00\x00\x00" * (width // 2)
        r = request(self.cupsd, {"action": "print", "printer_type": "system_document",
                                 "system_printer": "Page_Driver", "document_width": width,
                                 "document_height": height, "document_format": "rgba",
                                 "data": base64.b64encode(row * height).decode()})
        self.assertEqual(r, {"success": True,
                             "message": f"Đã gửi tài liệu qua driver (1 trang, {width}x{height})"})
        pages = pwg_pages(self.driver_sink.wait_job(timeout=120))
        self.assertEqual(len(pages), 1)
        _, rows = pages[0]
        inked = [(x, y) for y, line in enumerate(rows[:50]) for x in range(len(line))
                 if line[x] < 160]
        self.assertTrue(inked, "nothing printed")
        xs = [x for x, _ in inked]
        # The black half: 945 dots for 80 mm at 300 dpi, about 472 of them.
        self.assertAlmostEqual(max(xs) - min(xs) + 1, 472, delta=4)


class Ipv6DeviceUris(unittest.TestCase):
    """Queues whose devices have IPv6 addresses are listed with URIs that keep
    the address in brackets (and a zone id as "%25")."""

    CASES = [
        ("V6_Port", "ipp://[::1]:8631/printers/x", "ipp://[::1]:8631"),
        ("V6_No_Port", "ipp://[::1]/printers/y", "ipp://[::1]"),
        ("V6_Credentials", "ipp://user:secret@[2001:db8::5]:631/q", "ipp://[2001:db8::5]:631"),
        ("V6_Zone", "socket://[fe80::1%25lo]:9100", "socket://[fe80::1%25lo]:9100"),
        ("V4", "socket://127.0.0.1:9100", "socket://127.0.0.1:9100"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.cupsd = PrivateCupsd()
        try:
            for name, uri, _ in cls.CASES:
                cls.cupsd.admin("-p", name, "-E", "-v", uri)
        except BaseException:
            cls.cupsd.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.cupsd.stop()

    def test_listed_uris_keep_brackets(self):
        r = request(self.cupsd, {"action": "discover_system"})
        ports = {p["name"]: p["port"] for p in r["data"]["printers"]}
        for name, _, listed in self.CASES:
            with self.subTest(name):
                self.assertEqual(ports[name], listed)
                parsed = urllib.parse.urlsplit(listed)
                self.assertTrue(parsed.hostname)  # a URI another parser reads back
                parsed.port  # noqa: B018 (raises on a malformed port)


class UnreachableScheduler(unittest.TestCase):
    """With the scheduler out of reach, a job names the cause: a refused
    connection, a missing socket. (The library's own connect leaves "Bad file
    descriptor" in errno whatever the cause.)"""

    @classmethod
    def setUpClass(cls):
        # A private scheduler that held a queue, then stopped: its port refuses.
        cupsd = PrivateCupsd()
        cupsd.admin("-p", "Gone", "-E", "-v", "socket://127.0.0.1:9")
        cls.stopped_server = cupsd.server
        cupsd.stop()
        cls.dir = tempfile.mkdtemp(prefix="zelvik-cups-sockets-")
        # A socket file that nobody listens on any more.
        cls.stale = os.path.join(cls.dir, "stale.sock")
        s = socket.socket(socket.AF_UNIX)
        s.bind(cls.stale)
        s.close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_failures_name_the_cause(self):
        refused = "Connection refused (os error 111)"
        cases = [
            ("stopped scheduler", self.stopped_server, refused),
            ("socket without listener", self.stale, refused),
            ("missing socket", os.path.join(self.dir, "missing.sock"),
             "No such file or directory (os error 2)"),
        ]
        for label, server, cause in cases:
            env = dict(os.environ, CUPS_SERVER=server, HOME=self.dir)
            with self.subTest(label):
                raw = request(None, {"action": "print", "printer_type": "system",
                                     "system_printer": "Gone", "data": "AAEC"}, env)
                self.assertEqual(raw, {"success": False,
                                       "message": f"Không mở được máy in 'Gone': {cause}"})
                doc = request(None, {"action": "print", "printer_type": "system_document",
                                     "system_printer": "Gone", "document_width": 1,
                                     "document_height": 1, "document_format": "rgba",
                                     "data": "AAAAAA=="}, env)
                self.assertEqual(doc, {"success": False, "message":
                                       f"Không mở được driver máy in 'Gone': {cause}"})
                listed = request(None, {"action": "discover_system"}, env)
                self.assertEqual(listed["data"]["printers"], [])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
