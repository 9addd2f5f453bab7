"""Printer-like peers on loopback addresses for the sweep tests and benches:
port-9100 listeners, Debian's snmpd with a fixed name, a web page with a title,
and a UDP responder that answers from the wrong address."""

import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time


class RawListener:
    """Accepts connections on ADDRESS:PORT and closes each at once."""

    def __init__(self, address, port=9100):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(64)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def close(self):
        self.sock.close()


class Snmpd:
    """Debian's snmpd answering SNMP v1 for community "public" on ADDRESS:161."""

    def __init__(self, address, config_lines):
        self.dir = tempfile.mkdtemp(prefix="zelvik-snmpd-")
        conf = os.path.join(self.dir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(f"agentAddress udp:{address}:161\n")
            f.write("\n".join(config_lines) + "\n")
        env = dict(os.environ, SNMP_PERSISTENT_DIR=self.dir, MIBS="")
        self.proc = subprocess.Popen(
            ["snmpd", "-f", "-C", "-c", conf, "-Lf", os.path.join(self.dir, "log")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Ready once it answers a GET of sysUpTime.
        end = time.time() + 20
        while time.time() < end:
            if self.proc.poll() is not None:
                break
            if subprocess.run(["snmpget", "-v1", "-c", "public", "-t", "0.3", "-r", "0",
                               address, "1.3.6.1.2.1.1.3.0"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        self.close()
        raise RuntimeError(f"snmpd on {address} did not start")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class TitlePage:
    """An HTTP server on ADDRESS:80 whose page carries TITLE_HTML."""

    def __init__(self, address, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 80), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class WrongSenderSnmp:
    """Listens on ADDRESS:161 and answers every request from OTHER, with a
    name that must never be taken."""

    def __init__(self, address, other):
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.bind((address, 161))
        self.tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tx.bind((other, 0))
        self.requests = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        value = b"Spoofed"
        reply = bytes([0x04, len(value)]) + value
        while True:
            try:
                _, peer = self.rx.recvfrom(1500)
            except OSError:
                return
            self.requests += 1
            self.tx.sendto(bytes([0x30, len(reply)]) + reply, peer)

    def close(self):
        self.rx.close()
        self.tx.close()
