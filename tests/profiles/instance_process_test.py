"""Instance lock and focus hand-over across real processes.

Each test uses its own temporary data folder. The probe program runs
acquire_instance on it (see instance_probe.cpp); some tests play the owner
themselves with fcntl.flock and a loopback socket, as an independent peer."""
import fcntl
import hashlib
import json
import os
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

PROBE = os.environ["INSTANCE_PROBE"]
NOT_ANSWERING = "Profile đang khởi động hoặc chưa phản hồi. Hãy thử mở lại sau."


class Owner:
    """A probe process that became (or tried to become) the owner."""

    def __init__(self, folder, *args):
        self.p = subprocess.Popen([PROBE, folder, *args], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.first = self.p.stdout.readline().strip()

    def ask(self, cmd):
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def focus_count(self):
        return int(self.ask("count").split()[1])

    def wait_focus_count(self, n):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            c = self.focus_count()
            if c >= n:
                return c
            time.sleep(0.02)
        return self.focus_count()

    def close(self):
        if self.p.poll() is None:
            try:
                self.p.send_signal(signal.SIGCONT)
                self.p.kill()
            except ProcessLookupError:
                pass
        self.p.wait()
        for f in (self.p.stdin, self.p.stdout):
            try:
                f.close()
            except OSError:
                pass


def second_start(folder):
    out = subprocess.run([PROBE, folder], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=60)
    return out.returncode, out.stdout.strip()


class Base(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zelvik-instance-")
        self.folder = os.path.join(self.root, "com.zelvik.nativeshell")
        self.owners = []

    def tearDown(self):
        for o in self.owners:
            o.close()
        shutil.rmtree(self.root)

    def owner(self, folder=None, *args):
        o = Owner(folder or self.folder, *args)
        self.owners.append(o)
        return o

    def endpoint(self, folder=None):
        with open(os.path.join(folder or self.folder, "instance.json"), "rb") as f:
            return f.read()


class Ownership(Base):
    def test_first_start_publishes_endpoint(self):
        o = self.owner(os.path.join(self.folder, "deeper"))  # parents are created
        self.assertEqual(o.first, "owner")
        folder = os.path.join(self.folder, "deeper")
        self.assertTrue(os.path.isfile(os.path.join(folder, "instance.lock")))
        raw = self.endpoint(folder)
        self.assertRegex(raw, rb'^\{"port":\d+,"nonce":"[0-9a-f]{64}","pid":\d+\}$')
        ep = json.loads(raw)
        self.assertEqual(list(ep), ["port", "nonce", "pid"])
        self.assertEqual(ep["pid"], o.p.pid)
        mode = os.stat(os.path.join(folder, "instance.lock")).st_mode & 0o777
        self.assertEqual(mode & 0o077, 0)
        # The listener is on loopback at the published port.
        with socket.create_connection(("127.0.0.1", ep["port"]), timeout=2):
            pass

    def test_second_start_hands_over_focus(self):
        o = self.owner()
        self.assertEqual(o.first, "owner")
        self.assertEqual(second_start(self.folder), (0, "focused"))
        self.assertEqual(o.wait_focus_count(1), 1)
        self.assertEqual(second_start(self.folder), (0, "focused"))
        self.assertEqual(o.wait_focus_count(2), 2)

    def test_two_profiles_side_by_side(self):
        other = os.path.join(self.root, "com.zelvik.nativeshell.p." + "ab" * 16)
        a, b = self.owner(), self.owner(other)
        self.assertEqual((a.first, b.first), ("owner", "owner"))
        ea, eb = json.loads(self.endpoint()), json.loads(self.endpoint(other))
        self.assertNotEqual(ea["port"], eb["port"])
        self.assertNotEqual(ea["nonce"], eb["nonce"])

    def test_killed_owner_leaves_stale_endpoint_and_next_start_takes_over(self):
        o = self.owner()
        old = json.loads(self.endpoint())
        o.p.kill()
        o.p.wait()
        self.assertTrue(os.path.exists(os.path.join(self.folder, "instance.json")))
        n = self.owner()
        self.assertEqual(n.first, "owner")
        new = json.loads(self.endpoint())
        self.assertNotEqual(new["nonce"], old["nonce"])
        self.assertEqual(new["pid"], n.p.pid)

    def test_owner_exiting_while_second_retries(self):
        # A foreign holder of the lock with no endpoint: the second start
        # retries, and becomes the owner once the holder lets go.
        os.makedirs(self.folder)
        fd = os.open(os.path.join(self.folder, "instance.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        threading.Timer(0.5, os.close, (fd,)).start()
        o = self.owner()
        self.assertEqual(o.first, "owner")

    def test_release_stops_listener_deletes_endpoint_frees_lock(self):
        o = self.owner()
        port = json.loads(self.endpoint())["port"]
        self.assertEqual(o.ask("release"), "released")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "instance.json")))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        n = self.owner()
        self.assertEqual(n.first, "owner")


class Protocol(Base):
    def send(self, port, data, half_close=False):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            s.settimeout(3)
            try:
                return s.recv(16)
            except (socket.timeout, ConnectionResetError):
                return b""

    def test_only_the_exact_line_is_answered(self):
        o = self.owner()
        ep = json.loads(self.endpoint())
        port, nonce = ep["port"], ep["nonce"].encode()
        wrong = secrets.token_hex(32).encode()
        for label, data, half in [
            ("wrong nonce", wrong + b"\n", False),
            ("no line feed, closed", nonce, True),
            ("no line feed, kept open", nonce, False),
            ("CR LF", nonce + b"\r\n", False),
            ("81-byte line", nonce + b"0123456789abcdef\n", False),
            ("upper case", nonce.upper() + b"\n", False),
            ("prefix", nonce[:63] + b"\n", False),
            ("empty line", b"\n", False),
        ]:
            with self.subTest(label):
                self.assertEqual(self.send(port, data, half), b"")
        self.assertEqual(o.focus_count(), 0)
        # The listener still serves after all of these.
        self.assertEqual(self.send(port, nonce + b"\n"), b"ok\n")
        self.assertEqual(o.wait_focus_count(1), 1)
        # Bytes after the line feed do not matter.
        self.assertEqual(self.send(port, nonce + b"\nmore"), b"ok\n")

    def test_client_sends_the_nonce_as_read(self):
        # This test is the owner: an independent listener and lock.
        os.makedirs(self.folder)
        fd = os.open(os.path.join(self.folder, "instance.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(8)
        nonce = secrets.token_hex(32).upper()  # accepted by the client's check
        got = []

        def serve():
            c, _ = srv.accept()
            with c:
                got.append(c.recv(200))
                c.sendall(b"ok\n")

        t = threading.Thread(target=serve)
        t.start()
        try:
            # Written late, as by an owner between taking the lock and publishing.
            def publish():
                with open(os.path.join(self.folder, "instance.json"), "w") as f:
                    f.write('[%d, "%s", %d]\n' % (srv.getsockname()[1], nonce, os.getpid()))
            threading.Timer(0.4, publish).start()
            self.assertEqual(second_start(self.folder), (0, "focused"))
            t.join(5)
            self.assertEqual(got, [nonce.encode() + b"\n"])
        finally:
            srv.close()
            os.close(fd)

    def test_invalid_endpoint_nonce_is_never_sent(self):
        os.makedirs(self.folder)
        fd = os.open(os.path.join(self.folder, "instance.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(8)
        srv.settimeout(0.2)
        with open(os.path.join(self.folder, "instance.json"), "w") as f:
            json.dump({"port": srv.getsockname()[1], "nonce": "g" * 64, "pid": 1}, f)
        p = subprocess.Popen([PROBE, self.folder], stdout=subprocess.PIPE, text=True)
        try:
            with self.assertRaises(socket.timeout):
                srv.accept()
            # Becomes the owner as soon as the lock is free.
            os.close(fd)
            fd = None
            self.assertEqual(p.stdout.readline().strip(), "owner")
        finally:
            p.kill()
            p.wait()
            p.stdout.close()
            srv.close()
            if fd is not None:
                os.close(fd)


class Serving(Base):
    """Connections are served side by side, each read with its own limit."""

    def connections(self, port, n):
        held = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(n)]
        self.addCleanup(lambda: [c.close() for c in held])
        return held

    def test_held_idle_connections_do_not_block_a_hand_over(self):
        o = self.owner()
        port = json.loads(self.endpoint())["port"]
        self.connections(port, 60)
        self.assertEqual(second_start(self.folder), (0, "focused"))
        self.assertEqual(o.wait_focus_count(1), 1)
        # Still so while a second batch is held open.
        self.connections(port, 60)
        self.assertEqual(second_start(self.folder), (0, "focused"))
        self.assertEqual(o.wait_focus_count(2), 2)

    def test_at_the_limit_the_oldest_connection_is_closed(self):
        o = self.owner()
        limit = int(o.ask("limit").split()[1])
        ep = json.loads(self.endpoint())
        held = self.connections(ep["port"], limit)  # oldest first, each accepted in turn
        # Each sends a byte every 100 ms: a line still coming, so none is
        # closed for silence (250 ms per read), only at its 2 s deadline.
        stop = threading.Event()
        self.addCleanup(stop.set)

        def trickle():
            while not stop.wait(0.1):
                for c in held:
                    try:
                        c.send(b"0")
                    except OSError:
                        pass

        threading.Thread(target=trickle, daemon=True).start()
        # One more, with a request: the listener makes room for it by closing
        # the oldest before it reads the request, so the oldest is closed by
        # the time the answer comes.
        with socket.create_connection(("127.0.0.1", ep["port"]), timeout=5) as s:
            s.sendall(ep["nonce"].encode() + b"\n")
            self.assertEqual(s.recv(16), b"ok\n")
        oldest = held[0]
        oldest.settimeout(1.0)  # far less than its deadline
        try:
            while oldest.recv(4096):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            self.fail("the oldest connection is still open with %d others held" % limit)
        self.assertEqual(o.wait_focus_count(1), 1)

    def test_nonce_sent_in_three_pieces_is_answered(self):
        # Each read may take up to 250 ms; these pieces come 200 ms apart.
        o = self.owner()
        ep = json.loads(self.endpoint())
        line = ep["nonce"].encode() + b"\n"
        with socket.create_connection(("127.0.0.1", ep["port"]), timeout=5) as s:
            for piece in (line[:22], line[22:44], line[44:]):
                s.sendall(piece)
                time.sleep(0.2)
            self.assertEqual(s.recv(16), b"ok\n")
        self.assertEqual(o.wait_focus_count(1), 1)

    def test_request_before_the_window_exists_is_carried_out_when_it_appears(self):
        o = self.owner(None, "--late")
        self.assertEqual(o.first, "owner")
        self.assertEqual(second_start(self.folder), (0, "focused"))
        self.assertEqual(second_start(self.folder), (0, "focused"))
        self.assertEqual(o.focus_count(), 0)
        self.assertEqual(o.ask("take"), "taking")
        self.assertEqual(o.focus_count(), 1)  # the two requests merge into one
        self.assertEqual(second_start(self.folder), (0, "focused"))
        self.assertEqual(o.wait_focus_count(2), 2)


class Deadline(Base):
    def test_owner_that_does_not_answer(self):
        o = self.owner()
        os.kill(o.p.pid, signal.SIGSTOP)  # its listener can no longer answer
        code, out = second_start(self.folder)
        self.assertEqual((code, out), (0, "error " + NOT_ANSWERING))

    def test_start_during_install_holds_instance_lock_while_waiting(self):
        # An installer (util-linux flock) holds this installation's lock.
        data = os.path.join(self.root, "data")
        exe = os.path.realpath(PROBE)
        key = hashlib.sha256(exe.encode()).hexdigest()
        updates = os.path.join(data, "com.zelvik.nativeshell.updates", key)
        os.makedirs(updates)
        lock = os.path.join(updates, "installation.lock")
        env = dict(os.environ, XDG_DATA_HOME=data)
        installer = subprocess.Popen(["flock", "-o", "-x", lock, "sh", "-c",
                                      "echo held; exec cat"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(installer.stdout.readline(), "held\n")
            folder = os.path.join(data, "com.zelvik.nativeshell")
            waiting = subprocess.Popen([PROBE, folder, "--install-lock"], env=env,
                                       stdout=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 60
            while (not os.path.exists(os.path.join(folder, "instance.json"))
                   and time.monotonic() < deadline):
                time.sleep(0.01)
            # The waiting start owns the profile: a further start hands over to it.
            self.assertEqual(second_start(folder), (0, "focused"))
            out, _ = waiting.communicate(timeout=30)
            self.assertEqual(out.strip(),
                             "error Zelvik đang cài cập nhật. Hãy mở lại sau khi hoàn tất.")
            self.assertFalse(os.path.exists(os.path.join(folder, "instance.json")))
        finally:
            installer.stdin.close()
            installer.wait()
            installer.stdout.close()


class StrangeFiles(Base):
    """A FIFO where instance.lock or instance.json belongs: refused at once and
    left in place, never waited on."""

    def fifo(self, name):
        os.makedirs(self.folder, exist_ok=True)
        path = os.path.join(self.folder, name)
        os.mkfifo(path)
        return path

    def test_fifo_as_the_lock(self):
        path = self.fifo("instance.lock")
        self.assertEqual(second_start(self.folder),
                         (0, f"error {path} is not a regular file but a FIFO"))
        self.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))

    def test_fifo_as_the_endpoint_of_a_new_owner(self):
        path = self.fifo("instance.json")
        self.assertEqual(second_start(self.folder),
                         (0, f"error Không ghi được {path}: failed to persist temporary file: "
                             f"{path} is not a regular file but a FIFO"))
        self.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))
        self.assertEqual([n for n in os.listdir(self.folder) if n.startswith(".tmp")], [])

    def test_fifo_as_the_endpoint_of_a_running_owner(self):
        # The second start reads instance.json while another holds the lock:
        # each attempt fails at once and is retried until the deadline.
        os.makedirs(self.folder)
        fd = os.open(os.path.join(self.folder, "instance.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            path = self.fifo("instance.json")
            self.assertEqual(second_start(self.folder), (0, "error " + NOT_ANSWERING))
            self.assertTrue(stat.S_ISFIFO(os.stat(path).st_mode))
        finally:
            os.close(fd)


class FullDisk(Base):
    """A start on a full disk says what it could not write."""

    def test_a_full_disk_names_the_file(self):
        # A small file system of the test's own, filled up, in a mount
        # namespace of its own (root may make one).
        script = ('mount -t tmpfs -o size=64k tmpfs "$1" && { cat /dev/zero > "$1/fill"; '
                  'exec "$2" "$1/com.zelvik.nativeshell"; }')
        out = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", self.root, PROBE],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        path = os.path.join(self.folder, "instance.json")
        self.assertEqual((out.returncode, out.stdout.strip()),
                         (0, f"error Không ghi được {path}: No space left on device (os error 28)"),
                         out.stderr)


if __name__ == "__main__":
    unittest.main()
