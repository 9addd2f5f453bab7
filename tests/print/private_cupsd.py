"""A private CUPS scheduler for tests: its own folder, its own port on
127.0.0.1, no browsing, no authentication; stopped and removed on exit."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sink:
    """A TCP listener on 127.0.0.1 that keeps every byte of each connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.jobs = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = bytearray()
            with conn:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            with self.lock:
                self.jobs.append(bytes(data))

    def wait_job(self, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            with self.lock:
                if self.jobs:
                    return self.jobs.pop(0)
            time.sleep(0.05)
        raise TimeoutError("no job reached the sink")

    def close(self):
        # shutdown() wakes the thread blocked in accept(); close() alone would
        # leave it there, still listening on the port.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class PrivateCupsd:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zelvik-cupsd-")
        os.chmod(self.dir, 0o755)
        self.port = free_port()
        self.server = f"127.0.0.1:{self.port}"
        for sub in ("spool", "tmp", "cache", "state", "log", "ppd"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        os.chmod(os.path.join(self.dir, "tmp"), 0o1777)
        d = self.dir
        with open(os.path.join(d, "cupsd.conf"), "w") as f:
            f.write(f"""Listen 127.0.0.1:{self.port}
LogLevel info
Browsing Off
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
MaxJobs 0
PreserveJobHistory No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
""")
        with open(os.path.join(d, "cups-files.conf"), "w") as f:
            f.write(f"""ServerRoot {d}
RequestRoot {d}/spool
TempDir {d}/tmp
CacheDir {d}/cache
StateDir {d}/state
ErrorLog {d}/log/error_log
AccessLog {d}/log/access_log
PageLog {d}/log/page_log
ServerBin /usr/lib/cups
Printcap {d}/printcap
DataDir /usr/share/cups
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
""")
        self.env = dict(os.environ)
        self.env.update({"CUPS_SERVER": self.server, "HOME": d})
        for k in ("LPDEST", "PRINTER"):
            self.env.pop(k, None)
        self.proc = subprocess.Popen(
            ["cupsd", "-f", "-c", f"{d}/cupsd.conf", "-s", f"{d}/cups-files.conf"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 20
        while time.time() < end:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        self.stop()
        raise RuntimeError("private cupsd did not start:\n" + self.error_log())

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "log", "error_log")) as f:
                return f.read()
        except OSError:
            return ""

    def admin(self, *args):
        subprocess.run(["lpadmin", "-h", self.server, *args], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def run(self, *args):
        return subprocess.run(list(args), env=self.env, check=True, capture_output=True,
                              text=True).stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
