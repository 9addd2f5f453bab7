"""zelvik_print reads its request from standard input, whether a pipe or a
file, and a raw TCP job arrives at a loopback sink byte for byte as Python's
own base64 decoder reads the request's data."""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

TOOL = None


class Sink:
    """Accepts one connection and keeps every byte sent on it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.data = bytearray()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            while chunk := conn.recv(1 << 20):
                self.data += chunk

    def received(self):
        self.thread.join(30)
        self.sock.close()
        return bytes(self.data)


def request(port, text):
    return json.dumps({"action": "print", "printer_ip": "127.0.0.1", "printer_port": port,
                       "data": text}).encode()


class Tool(unittest.TestCase):
    def run_tool(self, body, from_file):
        if from_file:
            with tempfile.TemporaryFile() as f:
                f.write(body)
                f.seek(0)
                out = subprocess.run([TOOL], stdin=f, capture_output=True, timeout=120)
        else:
            out = subprocess.run([TOOL], input=body, capture_output=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_jobs_arrive_exactly(self):
        cases = [
            ("3 MiB through a pipe", os.urandom(3 << 20), False, None),
            ("3 MiB from a file", os.urandom(3 << 20), True, None),
            ("one byte", b"\x00", False, None),
            # Some JSON writers escape every slash.
            ("escaped slashes", os.urandom(3000), False, lambda t: t.replace("/", "\\/")),
        ]
        for label, job, from_file, rewrite in cases:
            with self.subTest(label):
                sink = Sink()
                text = base64.b64encode(job).decode()
                body = request(sink.port, text)
                if rewrite:
                    body = body.replace(text.encode(), rewrite(text).encode())
                answer = self.run_tool(body, from_file)
                self.assertEqual(answer, {"success": True, "message":
                                          f"Print job sent successfully ({len(job)} bytes)"})
                self.assertEqual(sink.received(), base64.b64decode(text, validate=True))

    def test_bad_base64_after_megabytes_names_its_offset(self):
        text = "A" * (2 << 20) + "AA*A"
        answer = self.run_tool(request(9, text), False)
        self.assertEqual(answer, {"success": False, "message":
                                  f"Invalid base64 data: invalid symbol '*' at offset {2 << 20 | 2}"})


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
