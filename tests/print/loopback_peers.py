"""Printer-like peers on loopback addresses for the sweep tests and benches:
port-9100 listeners, Debian's snmpd with a fixed name, a web page with a title,
a UDP responder that answers from the wrong address, and many listeners served
by one thread that can hold their connections and count them."""

import http.server
import os
import selectors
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
        # shutdown() wakes the thread blocked in accept(); close() alone would
        # leave it there, still listening on the port.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class CountingSink:
    """Reads every connection to its end and remembers how many bytes came."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.sizes = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            total = 0
            with conn:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
                while True:
                    chunk = conn.recv(1 << 20)
                    if not chunk:
                        break
                    total += len(chunk)
            self.sizes.append(total)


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


class ManyListeners:
    """TCP listeners on PORT of each of ADDRESSES, served by one thread. With
    hold=False each connection is closed at once. With hold=True it is kept
    open, fed one byte every INTERVAL seconds (so the peer's reads never run
    dry) until the peer closes it; `most_open` is the largest number of such
    connections open at the same moment."""

    def __init__(self, addresses, port, hold=False, interval=0.3):
        self.hold = hold
        self.interval = interval
        self.sel = selectors.DefaultSelector()
        self.listeners = []
        self.open = set()
        self.most_open = 0
        self.accepted = 0
        self.lock = threading.Lock()
        self.stopping = False
        try:
            for address in addresses:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((address, port))
                s.listen(64)
                s.setblocking(False)
                self.sel.register(s, selectors.EVENT_READ, "listener")
                self.listeners.append(s)
        except BaseException:
            self._close_all()
            raise
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        next_feed = time.monotonic() + self.interval
        while not self.stopping:
            for key, _ in self.sel.select(timeout=self.interval / 3):
                if key.data == "listener":
                    try:
                        conn, _ = key.fileobj.accept()
                    except OSError:
                        continue
                    with self.lock:
                        self.accepted += 1
                    if not self.hold:
                        conn.close()
                        continue
                    conn.setblocking(False)
                    self.sel.register(conn, selectors.EVENT_READ, "conn")
                    with self.lock:
                        self.open.add(conn)
                        self.most_open = max(self.most_open, len(self.open))
                else:
                    try:
                        data = key.fileobj.recv(4096)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        self._drop(key.fileobj)
            if self.hold and time.monotonic() >= next_feed:
                next_feed = time.monotonic() + self.interval
                with self.lock:
                    conns = list(self.open)
                for conn in conns:
                    try:
                        conn.send(b"<")
                    except OSError:
                        self._drop(conn)

    def _drop(self, conn):
        try:
            self.sel.unregister(conn)
        except (KeyError, ValueError):
            pass
        with self.lock:
            self.open.discard(conn)
        conn.close()

    def _close_all(self):
        for s in self.listeners:
            s.close()

    def close(self):
        self.stopping = True
        if hasattr(self, "thread"):
            self.thread.join(5)
        for conn in list(self.open):
            conn.close()
        self._close_all()
        self.sel.close()


class NamelessSnmp:
    """Answers every SNMP request on UDP port 161 of each of ADDRESSES at once,
    from that address, with a value that is no name, so that a name probe
    moves on without waiting: a NULL by default, or a primitive of type TAG
    (not an OCTET STRING) whose content VALUE would read as a name."""

    def __init__(self, addresses, tag=0x05, value=b""):
        value_tlv = bytes([tag, len(value)]) + value
        self.reply = bytes([0x30, len(value_tlv)]) + value_tlv
        self.sel = selectors.DefaultSelector()
        self.socks = []
        self.requests = 0
        self.stopping = False
        try:
            for address in addresses:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((address, 161))
                s.setblocking(False)
                self.sel.register(s, selectors.EVENT_READ)
                self.socks.append(s)
        except BaseException:
            self.close()
            raise
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            for key, _ in self.sel.select(timeout=0.1):
                try:
                    _, peer = key.fileobj.recvfrom(1500)
                    key.fileobj.sendto(self.reply, peer)
                    self.requests += 1
                except OSError:
                    pass

    def close(self):
        self.stopping = True
        if hasattr(self, "thread"):
            self.thread.join(5)
        for s in self.socks:
            s.close()
        self.sel.close()
