"""Heartbeat writes that cannot finish, through zelvik_push_probe, in a network
namespace of this test's own (the script starts itself again under
`unshare -n`): there the loopback
interface is brought up and TCP send buffers are made small, so that a push
server that stops reading fills the connection after a few kilobytes. A server that
floods pings and never reads stalls the acknowledgements; one that answers
every ping but never reads stalls a later ping. Both end the connection with
their own text. Nothing outside the namespace can reach its ports."""
import fcntl
import json
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import push_mock  # noqa: E402
from probe_support import Probe, token_of  # noqa: E402

HTTPS_PORT, UNUSED_MCS_PORT, STALL_PORT = 20001, 20002, 20003


def namespace_setup():
    """Brings up the namespace's loopback interface and shrinks its TCP buffers."""
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        raise SystemExit(f"not in a network namespace of its own (interfaces {names})")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    flags = struct.unpack("16sh", fcntl.ioctl(s, siocgifflags, struct.pack("16sh", b"lo", 0)))[1]
    fcntl.ioctl(s, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))
    s.close()
    # Send buffers of 4 KiB. Receive buffers keep their size: one that is
    # smaller than a loopback segment drops it, and a reader that keeps up
    # would then wait for resends (the server's own buffer is made small).
    Path("/proc/sys/net/ipv4/tcp_wmem").write_text("4096 4096 4096\n")


class StallServer:
    """An MCS server that logs the client in and then never reads again; in
    mode "pings" it floods heartbeat pings, in mode "acks" it sends a
    heartbeat acknowledgement every 2 ms."""

    def __init__(self, mode):
        self.mode = mode
        self.stop = threading.Event()
        self.logged_in = threading.Event()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # The accepted connection inherits the smallest receive buffer: what
        # it does not read soon stops the client's sending.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        self.sock.bind(("127.0.0.1", STALL_PORT))
        self.sock.listen(4)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(push_mock.CERTS / "server.pem", push_mock.CERTS / "server.key")
        self.raws = []
        self.ended = None  # how the connection's thread ended
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                raw, _ = self.sock.accept()
            except OSError:
                return
            self.raws.append(raw)
            threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
            push_mock.read_exact(conn, 1)  # version
            push_mock.read_frame(conn)  # the login request
            resp = push_mock.field_bytes(1, "login-1") + push_mock.field_bytes(2, "jid")
            conn.sendall(bytes([41]) + push_mock.frame(3, resp))
            self.logged_in.set()
            if self.mode == "pings":
                burst = b"\x00\x00" * 4096
                while not self.stop.is_set():
                    conn.sendall(burst)
            else:
                while not self.stop.wait(0.002):
                    conn.sendall(b"\x01\x00")
        except (EOFError, OSError, ssl.SSLError) as e:
            self.ended = repr(e)

    def close(self):
        self.stop.set()
        for s in self.raws + [self.sock]:
            try:
                # shutdown() wakes a thread blocked on the socket; close() alone would not.
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class Stalls(unittest.TestCase):
    def run_case(self, mode, args, text):
        mock = push_mock.PushMock(https_port=HTTPS_PORT, mcs_port=UNUSED_MCS_PORT,
                                  lock_ports=False).start()
        server = StallServer(mode)
        ep = Path(tempfile.mkdtemp(prefix="zelvik-push-stall-")) / "endpoints.json"
        host = "127.0.0.1:%d" % HTTPS_PORT
        ep.write_text(json.dumps({"push_checkin_host": host, "push_register_host": host,
                                  "push_installations_host": host, "push_registrations_host": host,
                                  "push_send_origin": "https://" + host,
                                  "push_mcs_host": "127.0.0.1:%d" % STALL_PORT}))
        p = Probe(args=args + ["--endpoints", str(ep)]).start()
        try:
            p.wait_line(lambda l: token_of(l) is not None, what="token")
            self.assertTrue(server.logged_in.wait(90), "the client logged in")
            try:
                p.wait_log(text)
            except AssertionError:
                print("server thread:", server.ended, file=sys.stderr)
                raise
            p.wait_log("[FCM Desktop] Disconnected, reconnecting in 5s...")
        finally:
            p.cleanup()
            server.close()
            mock.stop()

    def test_acknowledgements_that_cannot_be_written(self):
        self.run_case("pings", ["--idle-ms", "3600000", "--heartbeat-ms", "2000",
                                "--reconnect-ms", "3600000"],
                      "[FCM Desktop] Connection error: TCP error: FCM heartbeat ack timeout")

    def test_a_ping_that_cannot_be_written(self):
        self.run_case("acks", ["--idle-ms", "1", "--heartbeat-ms", "2000",
                               "--reconnect-ms", "3600000"],
                      "[FCM Desktop] Connection error: TCP error: FCM heartbeat write timeout")


if __name__ == "__main__":
    if "--in-namespace" not in sys.argv:
        # Again, in a network namespace of its own (root may make one).
        os.execvp("unshare", ["unshare", "-n", sys.executable, "-W", "ignore", __file__,
                              "--in-namespace"] + sys.argv[1:])
    sys.argv.remove("--in-namespace")
    namespace_setup()
    unittest.main(verbosity=2)
