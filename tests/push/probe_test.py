"""The push task end to end through zelvik_push_probe against the loopback
mock of the push services: registration, restart, rotation, service errors,
the MCS connection's faults and heartbeats, payloads from independent
encoders (Python cryptography, npm web-push) and the TLS root set."""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import push_mock  # noqa: E402
from probe_support import FAST, Probe, event_detail, token_of  # noqa: E402

HERE = Path(__file__).resolve().parent
FIRST_CHECKIN = bytes.fromhex("22156003" "6a110802120b") + b"63.0.3234.0" + bytes.fromhex("18017003b00100")


def decode_raw(body):
    """protoc --decode_raw of a body (fails on bytes that are not protobuf)."""
    r = subprocess.run(["protoc", "--decode_raw"], input=body, capture_output=True)
    if r.returncode != 0:
        raise AssertionError("protoc --decode_raw refused %s: %s" % (body.hex(), r.stderr))
    return r.stdout.decode()


# The probe tests use ports of their own (through --endpoints), apart from the
# compiled-in ones that every shell started by other tests tries to reach.
PORTS = (18472, 18473)
# A listener that takes connections and never speaks (same port range).
SILENT_MCS_PORT = 18474


def endpoints_file(https_port, mcs_port):
    f = Path(tempfile.mkdtemp(prefix="zelvik-push-ep-")) / "endpoints.json"
    host = "127.0.0.1:%d" % https_port
    f.write_text(json.dumps({"push_checkin_host": host, "push_register_host": host,
                             "push_installations_host": host, "push_registrations_host": host,
                             "push_send_origin": "https://" + host,
                             "push_mcs_host": "localhost:%d" % mcs_port}))
    return str(f)


class PushCase(unittest.TestCase):
    probe_args = FAST

    def setUp(self):
        self.mock = push_mock.PushMock(https_port=PORTS[0], mcs_port=PORTS[1]).start()
        self.endpoints = endpoints_file(*PORTS)
        self.probes = []

    def tearDown(self):
        for p in self.probes:
            p.cleanup()
        self.mock.stop()
        time.sleep(0.1)

    def probe(self, **kw):
        kw.setdefault("args", self.probe_args + ["--endpoints", self.endpoints])
        p = Probe(**kw).start()
        self.probes.append(p)
        return p

    def registered(self, probe, after=0):
        i, line = probe.wait_line(lambda l: token_of(l) is not None, after=after, what="token")
        self.mock.wait_for(lambda e: e["kind"] == "login", what="login")
        return i, token_of(line)

    def assert_no_secret_in_log(self, probe, *secrets):
        text = probe.log()
        for s in secrets:
            self.assertNotIn(s, text)


class RegistrationAndDelivery(PushCase):
    def test_first_start_registers_delivers_and_restart_reuses(self):
        p = self.probe()
        i, token = self.registered(p)
        self.assertTrue(p.lines[0].startswith("EVAL try { localStorage.removeItem('desktop_fcm_token')"))

        http = [e for e in self.mock.events if e["kind"] == "http"]
        paths = [e["path"] for e in http]
        self.assertEqual(paths, ["/checkin", "/c2dm/register3", "/v1/projects/project.example/installations",
                                 "/v1/projects/project.example/registrations", "/checkin"])
        self.assertEqual(http[0]["body"], FIRST_CHECKIN, "the first check-in body")
        self.assertEqual(http[0]["body"], bytes.fromhex(http[0]["body"].hex()))
        h = {e["path"]: dict(e["headers"]) for e in http}
        self.assertEqual(h["/checkin"]["content-type"], "application/x-protobuf")
        self.assertEqual(h["/c2dm/register3"]["authorization"],
                         "AidLogin %d:%d" % (self.mock.android_id, self.mock.security_token))
        form = dict(x.split("=", 1) for x in http[1]["body"].decode().split("&"))
        self.assertEqual(form["app"], "org.chromium.linux")
        self.assertEqual(form["device"], str(self.mock.android_id))
        self.assertEqual(len(form["sender"]), 87)
        self.assertRegex(form["X-subtype"], r"^wp%3Apush\.zelv\.example%23[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        inst = h["/v1/projects/project.example/installations"]
        self.assertEqual(inst["x-goog-api-key"], "TestPushApiKeyOfTheZelvikLoopbackMock01")
        self.assertEqual(base64.urlsafe_b64decode(inst["x-firebase-client"] + "="),
                         b'{"heartbeats": [], "version": 2}')
        body = json.loads(http[2]["body"])
        self.assertEqual(list(body), ["appId", "authVersion", "fid", "sdkVersion"])
        self.assertEqual(len(body["fid"]), 23)
        reg = h["/v1/projects/project.example/registrations"]
        self.assertTrue(reg["x-goog-firebase-installations-auth"].startswith("fis-"))
        web = json.loads(http[3]["body"])["web"]
        self.assertEqual(list(web), ["applicationPubKey", "endpoint", "auth", "p256dh"])
        self.assertIsNone(web["applicationPubKey"])
        self.assertRegex(web["endpoint"], r"^https://127\.0\.0\.1:18472/fcm/send/legacy-\d+$")
        # The reconnect check-in carries the identity; every body is protobuf.
        self.assertTrue(http[4]["body"].startswith(b"\x10"))
        self.assertEqual(http[4]["body"][-14:-5], b"\x69" + self.mock.security_token.to_bytes(8, "little"))
        for e in http:
            if e["path"] == "/checkin":
                decode_raw(e["body"])

        login = self.mock.wait_for(lambda e: e["kind"] == "login")
        self.assertEqual(login["version"], 41)
        self.assertEqual(login["tag"], 2)
        self.assertEqual(login["user"], str(self.mock.android_id))
        self.assertEqual(login["device_id"], "android-%x" % self.mock.android_id)
        self.assertEqual(login["auth_token"], str(self.mock.security_token))
        self.assertEqual(login["domain"], "mcs.zel.example")
        self.assertIn("new_vc", decode_raw(login["body"]))
        p.wait_log("[FCM Desktop] MCS login accepted; receiver connected")

        # Delivery, merging of notification fields, the invoice codes.
        mark = p.mark()
        self.mock.push(token, json.dumps({"data": {"x": "1"}, "notification": {"title": "T"}}).encode(),
                       persistent_id="0:a")
        self.mock.push(token, b'{"data":{"code_message":"invoice_token_grant"}}', persistent_id="0:b")
        self.mock.push(token, b'{"code_message":"invoice_access_revoked","n":2}', persistent_id="0:c",
                       quoted=True, pad=7)
        _, line = p.wait_line(lambda l: event_detail(l) is not None, after=mark)
        self.assertEqual(json.loads(event_detail(line)), {"title": "T", "x": "1"})
        _, line = p.wait_line(lambda l: event_detail(l) is not None and "revoked" in l, after=mark)
        self.assertEqual(json.loads(event_detail(line)), {"code_message": "invoice_access_revoked", "n": 2})
        self.assertEqual(p.count(lambda l: l == "VIETTEL_CLEARED"), 2)
        self.assertEqual(p.count(lambda l: event_detail(l) is not None), 2)

        # A restart takes up the stored registration and reports the ids it
        # received (kept beside the registration, at most a second behind).
        ids_file = p.data_dir / "fcm_desktop_received_ids.json"
        deadline = time.time() + 10
        while time.time() < deadline and not (ids_file.exists() and "0:c" in ids_file.read_text()):
            time.sleep(0.05)
        p.stop()
        self.mock.close_connections()
        before = self.mock.mark()
        q = self.probe(data_dir=p.data_dir)
        _, again = self.registered(q)
        self.assertEqual(again, token)
        q.wait_log("[FCM Desktop] Using saved registration")
        login = self.mock.wait_for(lambda e: e["kind"] == "login", after=before)
        self.assertEqual(login["ids"], ["0:a", "0:b", "0:c"])
        self.assertEqual([e["path"] for e in self.mock.events[before:] if e["kind"] == "http"], ["/checkin"])
        mode = os.stat(p.data_dir / "fcm_desktop_registration.json").st_mode & 0o777
        self.assertEqual(mode, 0o600)
        self.assert_no_secret_in_log(q, token, token[:30])

    def test_rotation_makes_a_new_registration_once_per_pending_request(self):
        p = self.probe()
        _, token = self.registered(p)
        mark = p.mark()
        for _ in range(5):
            p.send("rotate")
        _, new_line = p.wait_line(lambda l: token_of(l) not in (None, token), after=mark)
        p.wait_line(lambda l: l == "EVAL try { localStorage.removeItem('desktop_fcm_token'); } catch (e) {}",
                    after=mark)
        self.assertEqual(p.count(lambda l: l == "ROTATE ok"), 5)
        p.wait_log("[FCM Desktop] Rotating rejected registration")
        time.sleep(1.5)
        # Five quick requests: the first rotation, and at most one more for the merged rest.
        self.assertLessEqual(self.mock.count("http") - 5, 2 * 5)
        regs = [e for e in self.mock.events if e["kind"] == "http" and e["path"] == "/c2dm/register3"]
        self.assertLessEqual(len(regs), 3)
        self.assertNotEqual(token_of(new_line), token)
        self.assert_no_secret_in_log(p, token)

    def test_after_a_rotation_the_new_keys_open_messages_and_the_old_ones_do_not(self):
        p = self.probe()
        _, token = self.registered(p)
        p.wait_log("receiver connected")
        mark = p.mark()
        self.mock.push(token, b'{"before":1}', persistent_id="0:r0")
        p.wait_line(lambda l: event_detail(l) == '{"before":1}', after=mark)
        logins = self.mock.mark()
        p.send("rotate")
        _, line = p.wait_line(lambda l: token_of(l) not in (None, token), after=mark)
        new = token_of(line)
        self.mock.wait_for(lambda e: e["kind"] == "login", after=logins, what="login after rotation")
        self.assertNotEqual(self.mock.registrations[new]["p256dh"], self.mock.registrations[token]["p256dh"])
        mark = p.mark()
        # Sealed to the replaced key set, then to the new one, on the new connection.
        self.mock.push(token, b'{"old":1}', persistent_id="0:r1")
        self.mock.push(new, b'{"new":1}', persistent_id="0:r2")
        p.wait_line(lambda l: event_detail(l) == '{"new":1}', after=mark)
        p.wait_log("[FCM Desktop] Skipped a push message: Crypto message decryption error: aes-gcm decrypt")
        self.assertEqual([event_detail(l) for l in p.lines[mark:] if event_detail(l) is not None],
                         ['{"new":1}'])
        self.assertEqual(self.mock.count("login"), 2, "the skipped message keeps the connection")

    def test_walrus_registration_decrypts_both_header_forms(self):
        d = Path(tempfile.mkdtemp(prefix="zelvik-push-walrus-"))
        try:
            (d / "fcm_desktop_registration.json").write_text(json.dumps({
                "registration_version": 2, "fcm_token": "walrus-token",
                "gcm": {"android_id": "7", "security_token": "9"},
                "keys": {"public_key": "BCEkBjzL8Z3C-oi2Q7oE5t2Np-p7osjGLg93qUP0wvqRT21EEWyf0cQDQcakQMqz4hQKYOQ3il2nNZct4HgAUQU",
                         "private_key": "9FWl15_QUQAWDaD3k3l50ZBZQJ4au27F1V4F0uLSD_M",
                         "auth_secret": "R29vIGdvbyBnJyBqb29iIQ"}}))
            p = self.probe(data_dir=d)
            self.registered(p)
            self.mock.registrations["walrus-token"] = {}
            dh = push_mock.unb64u("BNoRDbb84JGm8g5Z5CFxurSqsXWJ11ItfXEWYVLE85Y7CYkDjXsIEc4aqxYaQ1G8BqkXCJ6DPpDrWtdWj_mugHU")
            salt = push_mock.unb64u("lngarbyKfMoi9Z75xYXmkg")
            body = push_mock.unb64u("6nqAQUME8hNqw5J3kl8cpVVJylXKYqZOeseZG8UueKpA")
            self.mock.push("walrus-token", b"", sealed=(dh, salt, body))
            self.mock.push("walrus-token", b"", sealed=(dh, salt, body), quoted=True)
            # "I am the walrus" is no JSON: decrypted, then refused by the handler, twice.
            deadline = time.time() + 90
            while p.log().count("Failed to parse push payload as JSON") < 2 and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(p.log().count("Failed to parse push payload as JSON"), 2)
            self.assertNotIn("Skipped a push message", p.log())
        finally:
            shutil.rmtree(d, ignore_errors=True)


class ServiceErrors(PushCase):
    def test_refused_checkin_and_register3_retries(self):
        self.mock.checkin_answers = [(500, b"")]
        self.mock.register3_answers = [(200, "Error=PHONE_REGISTRATION_ERROR "), (401, "short"),
                                       (200, "error=lower"), (401, "token=token=abc\n")]
        p = self.probe()
        self.registered(p)
        first = [e for e in self.mock.events if e["kind"] == "http"][0]
        self.assertEqual((first["path"], first["status"]), ("/checkin", 500))
        p.wait_log("[FCM Desktop] Registration failed; retrying in 5s: "
                   "Android device check-in API response is missing android id")
        self.assertEqual(p.wait_err(3, "[retry test]"),
                         ["[retry test] attempt 0: PHONE_REGISTRATION_ERROR ",
                          "[retry test] attempt 1: no reasons given",
                          "[retry test] attempt 2: no reasons given"])
        web = json.loads([e for e in self.mock.events if e.get("path", "").endswith("/registrations")][0]["body"])
        self.assertTrue(web["web"]["endpoint"].endswith("/fcm/send/abc"))

    def test_eleven_rejections_and_bad_answers_are_retried_later(self):
        self.mock.register3_answers = [(200, "Error=TOO_MANY")] * 11
        self.mock.installation_answers = [(400, '{"error":{"code":400}}')]
        p = self.probe()
        self.registered(p)
        p.wait_log("[FCM Desktop] Registration failed; retrying in 5s: "
                   "GCM registration API rejected request: TOO_MANY")
        p.wait_log("[FCM Desktop] Registration failed; retrying in 5s: "
                   "Firebase installation API response error: missing field `authToken`")
        self.assertEqual(len(p.wait_err(11, "[retry test]")), 11)


    def test_answers_that_are_not_utf8_fail_the_registration_and_it_is_retried(self):
        # Neither a token nor a reason of such bytes goes any further: each
        # answer ends that registration, and the task registers again later.
        self.mock.register3_answers = [(200, b"token=\xff\xfeabc\n"), (200, b"Error=\xffREASON")]
        p = self.probe()
        _, token = self.registered(p)
        failure = ("[FCM Desktop] Registration failed; retrying in 5s: "
                   "GCM registration API response error: response body is not valid UTF-8")
        self.assertEqual(p.log().count(failure), 2, p.log()[-3000:])
        self.assertNotIn("Push task failed", p.log())
        self.assertEqual(p.wait_err(1, "[retry test]", timeout=0), [])
        regs = [e for e in self.mock.events if e.get("path", "").endswith("/registrations")]
        self.assertEqual(len(regs), 1)
        self.assertRegex(json.loads(regs[0]["body"])["web"]["endpoint"], r"/fcm/send/legacy-\d+$")
        self.assertIn(token, self.mock.registrations)
        mark = p.mark()
        p.send("rotate")
        p.wait_line(lambda l: l == "ROTATE ok", after=mark)


class WaitsAndBounds(PushCase):
    def test_a_rotation_cuts_the_retry_wait_short(self):
        # A failed registration waits far longer than the test may take;
        # only the rotation starts the next one.
        self.mock.checkin_answers = [(500, b"")]
        p = self.probe(args=["--retry-ms", "3600000", "--reconnect-ms", "200",
                             "--endpoints", self.endpoints])
        p.wait_log("[FCM Desktop] Registration failed; retrying in 5s: ")
        mark = p.mark()
        p.send("rotate")
        p.wait_line(lambda l: l == "ROTATE ok", after=mark)
        # The rotation clears the page's token, then registers at once.
        i, _ = p.wait_line(lambda l: l == "EVAL try { localStorage.removeItem('desktop_fcm_token'); } "
                           "catch (e) {}", after=mark, what="clear")
        p.wait_line(lambda l: token_of(l) is not None, after=i, what="token after the rotation")

    def test_a_register3_answer_that_never_comes_is_bounded(self):
        self.mock.register3_answers = [push_mock.HANG]
        p = self.probe(args=FAST + ["--register3-ms", "2000", "--endpoints", self.endpoints])
        self.mock.wait_for(lambda e: e["kind"] == "register3_held", what="held register3")
        p.wait_log("[FCM Desktop] Registration failed; retrying in 5s: "
                   "GCM registration API request error: ")
        # The next attempt is answered and the task goes on.
        p.wait_line(lambda l: token_of(l) is not None, what="token")

    def test_a_connect_phase_that_never_ends_is_bounded(self):
        # The MCS host accepts the TCP connection (the kernel does) but never
        # answers the TLS handshake.
        silent = socket.socket()
        silent.bind(("127.0.0.1", SILENT_MCS_PORT))
        silent.listen(8)
        try:
            ep = endpoints_file(PORTS[0], SILENT_MCS_PORT)
            p = self.probe(args=FAST + ["--connect-ms", "2000", "--endpoints", ep])
            p.wait_line(lambda l: token_of(l) is not None, what="token")
            p.wait_log("[FCM Desktop] Connection error: TCP error: FCM connection timeout")
            p.wait_log("[FCM Desktop] Disconnected, reconnecting in 5s...")
        finally:
            silent.close()

    def test_a_server_name_the_certificate_does_not_hold_is_refused(self):
        # 127.0.0.2 is loopback too, but the server's certificate names only
        # localhost and 127.0.0.1.
        self.mock.stop()
        self.mock = push_mock.PushMock(https_port=PORTS[0], mcs_port=PORTS[1],
                                       mcs_address="127.0.0.2").start()
        ep = Path(endpoints_file(*PORTS))
        hosts = json.loads(ep.read_text())
        hosts["push_mcs_host"] = "127.0.0.2:%d" % PORTS[1]
        ep.write_text(json.dumps(hosts))
        p = self.probe(args=FAST + ["--endpoints", str(ep)])
        p.wait_line(lambda l: token_of(l) is not None, what="token")
        p.wait_log("[FCM Desktop] Connection error: TCP error: certificate verify failed")
        self.mock.wait_for(lambda e: e["kind"] == "tls_failed", what="refused handshake")
        self.assertEqual(self.mock.count("login"), 0)

    def test_an_invalid_server_name_is_refused_before_any_connection(self):
        ep = Path(endpoints_file(*PORTS))
        hosts = json.loads(ep.read_text())
        hosts["push_mcs_host"] = "mcs_host.invalid-:%d" % PORTS[1]
        ep.write_text(json.dumps(hosts))
        p = self.probe(args=FAST + ["--endpoints", str(ep)])
        p.wait_line(lambda l: token_of(l) is not None, what="token")
        p.wait_log("[FCM Desktop] Connection error: name resolution API unable to resolve google talk "
                   "host name")
        self.assertEqual(self.mock.count("login"), 0)


class McsFaults(PushCase):
    def test_frame_split_after_0x80_then_delivery(self):
        p = self.probe()
        _, token = self.registered(p)
        p.wait_log("receiver connected")
        self.mock.send_raw(b"\x07\x80")
        time.sleep(0.3)
        self.mock.send_raw(b"\x01" + b"z" * 128)
        mark = p.mark()
        self.mock.push(token, b'{"after":"split"}', persistent_id="0:s")
        _, line = p.wait_line(lambda l: event_detail(l) is not None, after=mark)
        self.assertEqual(json.loads(event_detail(line)), {"after": "split"})
        self.assertEqual(self.mock.count("login"), 1)

    def test_oversized_frame_refused_login_and_close_lead_to_reconnects(self):
        p = self.probe()
        self.registered(p)
        p.wait_log("receiver connected")
        mark = self.mock.mark()
        self.mock.send_raw(b"\x07" + push_mock.varint((1 << 20) + 1))
        p.wait_log("[FCM Desktop] Connection error: TCP error: MCS frame too large (1048577 bytes)")
        self.mock.wait_for(lambda e: e["kind"] == "login", after=mark, what="reconnect")

        # The server ends the stream: no warning, a reconnect.
        time.sleep(0.3)
        warnings = p.log().count("Connection error")
        mark = self.mock.mark()
        self.mock.close_connections(close_frame=True)
        self.mock.wait_for(lambda e: e["kind"] == "login", after=mark, what="reconnect")
        p.wait_log("[FCM Desktop] Disconnected, reconnecting in 5s...")
        self.assertEqual(p.log().count("Connection error"), warnings)

        self.mock.login_error = 401
        self.mock.close_connections()
        p.wait_log("[FCM Desktop] Connection error: MCS login API rejected request: code 401")

    def test_server_ping_is_acknowledged(self):
        p = self.probe()
        self.registered(p)
        p.wait_log("receiver connected")
        mark = self.mock.mark()
        self.mock.send_raw(b"\x00\x02\x08\x01")
        ack = self.mock.wait_for(lambda e: e["kind"] == "ack", after=mark, what="ack")
        self.assertEqual(ack["body"], b"")


class Heartbeats(PushCase):
    probe_args = ["--idle-ms", "400", "--heartbeat-ms", "4000", "--reconnect-ms", "200",
                  "--retry-ms", "200"]

    def test_idle_connection_pings_and_ends_without_an_answer(self):
        p = self.probe()
        self.registered(p)
        # Answered pings keep the connection.
        self.mock.wait_for(lambda e: e["kind"] == "ping", what="ping")
        mark = self.mock.mark()
        self.mock.wait_for(lambda e: e["kind"] == "ping", after=mark, what="second ping")
        self.assertEqual(self.mock.count("login"), 1)
        # Unanswered, the connection ends and the task reconnects.
        self.mock.mute_pings = True
        p.wait_log("[FCM Desktop] Connection error: TCP error: FCM heartbeat response timeout")
        p.wait_log("[FCM Desktop] Disconnected, reconnecting in 5s...")
        self.mock.mute_pings = False
        deadline = time.time() + 90
        while self.mock.count("login") < 2 and time.time() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(self.mock.count("login"), 2)


class Payloads(PushCase):
    def webpush_encrypt(self, token, payloads):
        keys = self.mock.registrations[token]
        req = {"p256dh": push_mock.b64u(keys["p256dh"]), "auth": push_mock.b64u(keys["auth"]),
               "payloads": [base64.b64encode(x).decode() for x in payloads]}
        r = subprocess.run(["node", str(HERE / "webpush" / "encrypt.js")], input=json.dumps(req).encode(),
                           capture_output=True)
        if r.returncode != 0:
            missing = b"Cannot find module 'web-push'" in r.stderr
            self.fail(("the npm package web-push is not installed in %s/node_modules: run scripts/setup.sh"
                       % (HERE / "webpush")) if missing else
                      "webpush/encrypt.js failed: %s" % r.stderr.decode(errors="replace"))
        return [(push_mock.unb64u(o["dh"]), push_mock.unb64u(o["salt"]), push_mock.unb64u(o["ciphertext"]))
                for o in json.loads(r.stdout)]

    def test_webpush_and_padded_payloads(self):
        p = self.probe()
        _, token = self.registered(p)
        p.wait_log("receiver connected")
        big = json.dumps("w" * 4091).encode()
        self.assertEqual(len(big), 4093)
        sealed = self.webpush_encrypt(token, [b"", b"1", big, big + b" "])
        mark = p.mark()
        for n, s in enumerate(sealed):
            self.mock.push(token, b"", sealed=s, persistent_id="0:w%d" % n)
        self.mock.push(token, b'{"pad":5}', pad=5, persistent_id="0:p5")
        self.mock.push(token, b'{"pad":"dirty"}', pad=4, pad_byte=1, persistent_id="0:pd")
        self.mock.push(token, b'{"last":true}', persistent_id="0:last")
        _, last = p.wait_line(lambda l: event_detail(l) == '{"last":true}', after=mark)
        details = [event_detail(l) for l in p.lines[mark:] if event_detail(l) is not None]
        self.assertEqual(details, ["1", big.decode(), '{"pad":5}', '{"last":true}'])
        log = p.log()
        self.assertIn("[FCM Desktop] Skipped a push message: Crypto message decryption error: block too short", log)
        self.assertIn("Crypto message decryption error: multiple records not supported", log)
        self.assertIn("Crypto message decryption error: decrypt padding", log)
        self.assertEqual(self.mock.count("login"), 1, "skipped messages keep the connection")
        # The skipped ids are recorded like the delivered ones.
        self.mock.close_connections()
        mark = self.mock.mark()
        login = self.mock.wait_for(lambda e: e["kind"] == "login", after=mark)
        self.assertEqual(login["ids"], ["0:w0", "0:w1", "0:w2", "0:w3", "0:p5", "0:pd", "0:last"])


class TrustAndEndpoints(unittest.TestCase):
    def make_other_ca(self, d):
        sh = lambda c: subprocess.run(c, shell=True, cwd=d, check=True, capture_output=True)
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
           "-subj '/CN=Another test CA'")
        sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost'")
        Path(d, "ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
           "-out server.pem -days 2 -extfile ext")

    def test_mcs_outside_the_root_set_is_refused_whatever_the_environment(self):
        d = tempfile.mkdtemp(prefix="zelvik-push-ca-")
        self.make_other_ca(d)
        mock = push_mock.PushMock(https_port=PORTS[0], mcs_port=PORTS[1],
                                  mcs_cert=(Path(d, "server.pem"), Path(d, "server.key"))).start()
        p = Probe(args=FAST + ["--endpoints", endpoints_file(*PORTS)],
                  env={"SSL_CERT_FILE": str(Path(d, "ca.pem")), "SSL_CERT_DIR": d}).start()
        try:
            p.wait_line(lambda l: token_of(l) is not None)
            p.wait_log("[FCM Desktop] Connection error: TCP error: certificate verify failed")
            self.assertEqual(mock.count("login"), 0)
        finally:
            p.cleanup()
            mock.stop()
            shutil.rmtree(d, ignore_errors=True)

    def test_endpoints_file_moves_the_hosts_and_adds_a_ca(self):
        d = tempfile.mkdtemp(prefix="zelvik-push-ep-")
        self.make_other_ca(d)
        cert = (Path(d, "server.pem"), Path(d, "server.key"))
        mock = push_mock.PushMock(https_port=18462, mcs_port=18463, https_cert=cert, mcs_cert=cert).start()
        ep = Path(d, "endpoints.json")
        ep.write_text(json.dumps({
            "push_checkin_host": "127.0.0.1:18462", "push_register_host": "127.0.0.1:18462",
            "push_installations_host": "localhost:18462", "push_registrations_host": "127.0.0.1:18462",
            "push_send_origin": "https://send.test", "push_mcs_host": "127.0.0.1:18463",
            "extra_ca_file": str(Path(d, "ca.pem"))}))
        p = Probe(args=FAST + ["--endpoints", str(ep)]).start()
        try:
            p.wait_line(lambda l: token_of(l) is not None)
            mock.wait_for(lambda e: e["kind"] == "login")
            web = json.loads([e for e in mock.events if e.get("path", "").endswith("/registrations")][0]["body"])
            self.assertTrue(web["web"]["endpoint"].startswith("https://send.test/fcm/send/"))
        finally:
            p.cleanup()
            mock.stop()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
