"""Loopback mock of the push services for tests and benchmarks: the four HTTPS
services (check-in, legacy registration, installations, registrations) on one
port and the MCS connection (TLS) on another, both with the test CA's server
certificate unless told otherwise. Protobuf is written and read here by hand,
apart from the shell's generated code, and payloads are encrypted with Python's
cryptography ("aesgcm"), so the shell is checked against an independent peer.

Every request and connection event is appended to `events` (dicts with a
"kind"); tests wait for them with wait_for(). Scenario knobs are plain
attributes (queues of answers, the login error code, muted pings).
"""
import base64
import http.server
import os
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from pathlib import Path

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = Path(__file__).resolve().parent
CERTS = HERE.parent / "e2e" / "certs"
sys.path.insert(0, str(HERE.parent))
import port_lock  # noqa: E402
# An entry of register3_answers that is never answered while the mock runs.
HANG = object()

HTTPS_PORT = 18452
MCS_PORT = 18453


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


# --- protobuf wire format, by hand ----------------------------------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field_bytes(number, data):
    if isinstance(data, str):
        data = data.encode()
    return varint(number << 3 | 2) + varint(len(data)) + data


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_fixed64(number, value):
    return varint(number << 3 | 1) + struct.pack("<Q", value)


def read_varint(buf, i):
    shift = value = 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def parse_fields(buf):
    """[(number, wire_type, value)] of one message (value: int or bytes)."""
    out, i = [], 0
    while i < len(buf):
        key, i = read_varint(buf, i)
        number, wt = key >> 3, key & 7
        if wt == 0:
            v, i = read_varint(buf, i)
        elif wt == 1:
            v = struct.unpack_from("<Q", buf, i)[0]
            i += 8
        elif wt == 2:
            n, i = read_varint(buf, i)
            v = bytes(buf[i:i + n])
            i += n
        elif wt == 5:
            v = struct.unpack_from("<I", buf, i)[0]
            i += 4
        else:
            raise ValueError("wire type %d" % wt)
        out.append((number, wt, v))
    return out


def frame(tag, body):
    return bytes([tag]) + varint(len(body)) + body


# --- "aesgcm" encryption ----------------------------------------------------------

def hkdf(salt, ikm, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def info(kind, receiver, sender):
    return (b"Content-Encoding: " + kind + b"\0P-256\0" + struct.pack(">H", len(receiver)) +
            receiver + struct.pack(">H", len(sender)) + sender)


def encrypt_aesgcm(p256dh, auth, content, pad=0, pad_byte=0):
    """(sender public key, salt, ciphertext) of one record with `pad` padding bytes."""
    sender = ec.generate_private_key(ec.SECP256R1())
    sender_pub = sender.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    receiver = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), p256dh)
    shared = sender.exchange(ec.ECDH(), receiver)
    salt = os.urandom(16)
    ikm = hkdf(auth, shared, b"Content-Encoding: auth\0", 32)
    key = hkdf(salt, ikm, info(b"aesgcm", p256dh, sender_pub), 16)
    nonce = hkdf(salt, ikm, info(b"nonce", p256dh, sender_pub), 12)
    plain = struct.pack(">H", pad) + bytes([pad_byte]) * pad + content
    return sender_pub, salt, AESGCM(key).encrypt(nonce, plain, None)


def data_stanza(raw=None, app_data=(), persistent_id=None):
    body = b""
    for k, v in app_data:
        body += field_bytes(7, field_bytes(1, k) + field_bytes(2, v))
    if persistent_id is not None:
        body += field_bytes(9, persistent_id)
    if raw is not None:
        body += field_bytes(21, raw)
    return body


# --- the mock ---------------------------------------------------------------------


def read_exact(conn, n):
    """Exactly n bytes from conn; EOFError when the peer closes first."""
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_frame(conn):
    """One MCS frame after the version byte: (tag, body)."""
    tag = read_exact(conn, 1)[0]
    shift = length = 0
    while True:
        b = read_exact(conn, 1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return tag, read_exact(conn, length) if length else b""

class PushMock:
    def __init__(self, https_port=HTTPS_PORT, mcs_port=MCS_PORT, https_cert=None, mcs_cert=None,
                 quiet_events=False, mcs_address="127.0.0.1", lock_ports=True):
        self.https_port = https_port
        self.mcs_port = mcs_port
        self.mcs_address = mcs_address
        # False only in a network namespace of the test's own, where no other
        # test run can reach the ports.
        self.lock_ports = lock_ports
        self.released = threading.Event()  # set at stop: frees answers held back with HANG
        self.https_cert = https_cert or (CERTS / "server.pem", CERTS / "server.key")
        self.mcs_cert = mcs_cert or (CERTS / "server.pem", CERTS / "server.key")
        self.quiet_events = quiet_events  # benchmarks: no per-message events
        self.lock = threading.Condition()
        self.events = []
        self.android_id = 4242424242
        self.security_token = 0xFEEDFACECAFEBEEF
        self.checkin_answers = []       # [(status, body bytes)], taken in order, then the good one
        self.register3_answers = []     # [(status, text)], then "token=legacy-N"
        self.installation_answers = []  # [(status, body text)]
        self.registration_answers = []  # [(status, body text)]
        self.login_error = None         # an ErrorInfo code for every login
        self.mute_pings = False         # leave client pings unanswered
        self.registrations = {}         # fcm token -> {"p256dh", "auth"}
        self.counter = 0
        self.conns = []
        self.stopping = False
        self.servers = []

    # events
    def add(self, **event):
        with self.lock:
            event.setdefault("t", time.time())
            self.events.append(event)
            self.lock.notify_all()

    def wait_for(self, pred, timeout=90, what="event", after=0):
        deadline = time.time() + timeout
        with self.lock:
            while True:
                for i, e in enumerate(self.events[after:], start=after):
                    if pred(e):
                        return e
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no %s within %ss; events: %r" %
                                         (what, timeout, [x["kind"] for x in self.events][-30:]))
                self.lock.wait(left)

    def count(self, kind):
        with self.lock:
            return sum(1 for e in self.events if e["kind"] == kind)

    def mark(self):
        with self.lock:
            return len(self.events)

    def next_id(self):
        with self.lock:
            self.counter += 1
            return self.counter

    # lifecycle
    def start(self):
        if self.lock_ports:
            for port in sorted((self.https_port, self.mcs_port)):
                port_lock.hold_port(port)
        try:
            self._start_https()
            self._start_mcs()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        self.stopping = True
        self.released.set()
        for s in self.servers:
            try:
                s.shutdown()
                s.server_close()
            except Exception:
                pass
        try:
            # shutdown() wakes the accepting thread; close() alone leaves it listening.
            self.mcs_sock.shutdown(socket.SHUT_RDWR)
        except Exception:
            pass
        try:
            self.mcs_sock.close()
        except Exception:
            pass
        self.close_connections()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # HTTPS services
    def _start_https(self):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def answer(self, status, body, ctype):
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n)
                path = urllib.parse.urlsplit(self.path).path
                headers = [(k.lower(), v) for k, v in self.headers.items()]
                if path == "/checkin":
                    status, answer, ctype = *owner._checkin(body), "application/x-protobuf"
                elif path == "/c2dm/register3":
                    status, answer, ctype = *owner._register3(body), "text/plain"
                elif path.startswith("/v1/projects/") and path.endswith("/installations"):
                    status, answer, ctype = *owner._installation(body), "application/json"
                elif path.startswith("/v1/projects/") and path.endswith("/registrations"):
                    status, answer, ctype = *owner._registration(body, dict(headers)), "application/json"
                else:
                    status, answer, ctype = 404, "not found", "text/plain"
                owner.add(kind="http", path=path, headers=headers, body=body, status=status)
                self.answer(status, answer, ctype)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        srv = Server(("127.0.0.1", self.https_port), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self.https_cert)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self.servers.append(srv)

    def _checkin(self, body):
        with self.lock:
            if self.checkin_answers:
                return self.checkin_answers.pop(0)
        return 200, field_fixed64(7, self.android_id) + field_fixed64(8, self.security_token)

    def _register3(self, body):
        with self.lock:
            answer = self.register3_answers.pop(0) if self.register3_answers else None
        if answer is HANG:
            self.add(kind="register3_held")
            self.released.wait()  # never answered while the mock runs
            return 503, ""
        if answer is not None:
            return answer
        return 200, "token=legacy-%d\n" % self.next_id()

    def _installation(self, body):
        with self.lock:
            if self.installation_answers:
                return self.installation_answers.pop(0)
        return 200, '{"name":"x","fid":"f","refreshToken":"r","authToken":{"token":"fis-%d","expiresIn":"604800s"}}' % self.next_id()

    def _registration(self, body, headers):
        import json
        with self.lock:
            if self.registration_answers:
                return self.registration_answers.pop(0)
        web = json.loads(body)["web"]
        token = "fcm-token-%d-%s" % (self.next_id(), secrets.token_urlsafe(12))
        with self.lock:
            self.registrations[token] = {"p256dh": unb64u(web["p256dh"]), "auth": unb64u(web["auth"])}
        return 200, json.dumps({"token": token, "pushSet": "p"})

    # MCS
    def _start_mcs(self):
        self.mcs_sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.mcs_sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.mcs_sock.bind((self.mcs_address, self.mcs_port))
        self.mcs_sock.listen(8)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self.mcs_cert)
        self.mcs_ctx = ctx
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                raw, _ = self.mcs_sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            conn = self.mcs_ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.add(kind="tls_failed", error=str(e))
            raw.close()
            return
        record = {"conn": conn, "lock": threading.Lock()}
        try:
            version = read_exact(conn, 1)[0]
            tag, body = read_frame(conn)
            fields = parse_fields(body)
            text = {n: v.decode() for n, wt, v in fields if wt == 2 and n in (1, 2, 3, 4, 5, 6)}
            ids = [v.decode() for n, wt, v in fields if n == 10]
            if self.login_error is not None:
                resp = field_bytes(3, field_varint(1, self.login_error))
            else:
                resp = field_bytes(1, "login-1") + field_bytes(2, "jid") + field_varint(5, 1)
            self.send_to(record, bytes([41]) + frame(3, resp))
            # Listed (and reported) only once the login is answered, so that a
            # test that saw the login may push at once.
            with self.lock:
                self.conns.append(record)
            self.add(kind="login", version=version, tag=tag, body=body, client_id=text.get(1),
                     domain=text.get(2), user=text.get(3), resource=text.get(4),
                     auth_token=text.get(5), device_id=text.get(6), ids=ids)
            while True:
                tag, body = read_frame(conn)
                if tag == 0:
                    self.add(kind="ping", body=body)
                    if not self.mute_pings:
                        self.send_to(record, b"\x01\x00")
                elif tag == 1:
                    self.add(kind="ack", body=body)
                else:
                    self.add(kind="frame", tag=tag, body=body)
        except (EOFError, OSError, ssl.SSLError, IndexError):
            pass
        finally:
            with self.lock:
                if record in self.conns:
                    self.conns.remove(record)
            self.add(kind="mcs_closed")
            try:
                conn.close()
            except OSError:
                pass

    def send_to(self, record, data):
        with record["lock"]:
            record["conn"].sendall(data)

    def connected(self):
        with self.lock:
            return len(self.conns)

    def send_raw(self, data):
        """Writes bytes to the newest connection."""
        with self.lock:
            record = self.conns[-1]
        self.send_to(record, data)

    def close_connections(self, close_frame=False):
        with self.lock:
            conns = list(self.conns)
        for record in conns:
            try:
                if close_frame:
                    self.send_to(record, b"\x04")
                record["conn"].shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def push(self, token, content, persistent_id=None, pad=0, pad_byte=0, quoted=False,
             sealed=None):
        """Encrypts `content` (bytes) to a registered token and sends the data message."""
        keys = self.registrations[token]
        sender, salt, ct = sealed or encrypt_aesgcm(keys["p256dh"], keys["auth"], content, pad, pad_byte)
        q = '"' if quoted else ""
        app = [("crypto-key", "dh=%s%s%s" % (q, b64u(sender), q)),
               ("encryption", "salt=%s%s%s" % (q, b64u(salt), q))]
        self.send_raw(frame(8, data_stanza(ct, app, persistent_id)))
