#!/usr/bin/python3
"""Loopback mocks of the vault backend (script execution API) and of the Viettel
e-invoice API, over TLS with a test CA made here with openssl. Prints
"PORT <n>" once listening. Test control: POST /_control (state keys, among
them "override": fixed results by vault op), GET /_log."""
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
LOCK = threading.Lock()


def make_certs():
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", f"{DIR}/ca.key", "-out", f"{DIR}/ca.pem", "-days", "2", "-subj", "/CN=Zelvik Test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", f"{DIR}/server.key", "-out", f"{DIR}/server.csr", "-subj", "/CN=127.0.0.1")
    with open(f"{DIR}/ext.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", f"{DIR}/server.csr", "-CA", f"{DIR}/ca.pem", "-CAkey", f"{DIR}/ca.key",
        "-CAcreateserial", "-out", f"{DIR}/server.pem", "-days", "2", "-extfile", f"{DIR}/ext.cnf")


def fresh_state():
    return {"owner": "owner@shop.vn", "vault": None, "keys": {}, "grants": {}, "owner_recovery": None,
            "template": None, "legacy": None, "log": [], "fail": [], "delay": {}, "server_now": 1000000,
            "grant_expires": None, "recovery_configured": None,
            "account": {"mst": "0101234567", "password": "pw"}, "token_n": 0, "expires_in": 3600,
            "invoice": None, "override": {}}


STATE = fresh_state()


def ok(**kw):
    return dict(status="success", **kw)


def vault_op(caller, payload):
    s = STATE
    op = payload.get("op")
    dev = payload.get("device") or {}
    iid = dev.get("installation_id") if isinstance(dev, dict) else None
    is_owner = caller == s["owner"]
    rev = s["vault"]["revision"] if s["vault"] else None
    if op in s["override"]:  # a fixed answer set by the test
        return s["override"][op]
    if op == "owner-state":
        return ok(owner=s["owner"], caller=caller, revision=rev)
    if op == "register":
        return ok(registered=iid)
    if op == "session":
        if s["vault"] is None:
            state = "migration_required" if s["legacy"] else "not_configured"
            return ok(state=state, owner=s["owner"], caller=caller)
        g = s["grants"].get(iid)
        if g and g["revision"] == rev and g["email"] == caller:
            return ok(state="ready", owner=s["owner"], caller=caller, revision=rev,
                      grant={"installation_id": iid, "public_key": g["public_key"], "email": g["email"],
                             "grant_id": g["grant_id"],
                             "expires_at": s["grant_expires"] if s["grant_expires"] is not None else g["expires_at"]},
                      server_now=s["server_now"],
                      owner_recovery_configured=s["recovery_configured"] if s["recovery_configured"] is not None
                      else s["owner_recovery"] is not None,
                      data=s["vault"]["data"], wrapped=s["keys"][iid], template=s["template"])
        if is_owner and s["owner_recovery"]:
            return ok(state="owner_recovery_required", owner=s["owner"], caller=caller)
        return ok(state="not_configured", owner=s["owner"], caller=caller)
    if op == "owner-recovery":
        return ok(owner=s["owner"], caller=caller, revision=rev, owner_recovery=s["owner_recovery"],
                  data=s["vault"]["data"], expected_version=7)
    if op == "grant":
        if not is_owner:
            return {"status": "error", "error": {"message": "OWNER_REQUIRED"}}
        if payload["revision"] != rev:
            return {"status": "error", "msg": "VIETTEL_GRANT_CONFLICT"}
        s["keys"][iid] = payload["wrapped"]
        s["grants"][iid] = {"email": payload["email"], "grant_id": payload["grant_id"], "revision": rev,
                            "expires_at": payload["expires_at"], "public_key": dev["public_key"]}
        return ok(granted=iid, expected_version=payload["expected_version"])
    if op == "save":
        if not is_owner:
            return {"status": "error", "msg": "OWNER_REQUIRED"}
        if payload["previous_revision"] != rev:
            return {"status": "error", "msg": "VIETTEL_REVISION_CONFLICT"}
        v = payload["vault"]
        s["vault"] = {"revision": v["revision"], "data": v["data"]}
        s["keys"] = dict(v["keys"])
        s["grants"] = {iid: {"email": caller, "grant_id": v["revision"], "revision": v["revision"],
                             "expires_at": 0, "public_key": dev["public_key"]}}
        s["owner_recovery"] = payload["owner_recovery"]
        s["template"] = payload["template"]
        s["legacy"] = None
        return ok()
    if op == "legacy":
        lg = s["legacy"] or {}
        return ok(owner=s["owner"], caller=caller, **lg)
    if op == "owner-recovery-setup":
        s["owner_recovery"] = payload["owner_recovery"]
        return ok()
    if op in ("revoke", "disable", "devices"):
        return ok(op=op, echo=payload)
    return {"status": "error", "msg": "UNKNOWN_OP"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, ctype="application/json", headers=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_log":
            with LOCK:
                self.reply(200, json.dumps(STATE["log"]))
        else:
            self.reply(404, "{}")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        global STATE
        if self.path == "/_control":
            cmd = json.loads(raw)
            with LOCK:
                if cmd.pop("reset", False):
                    STATE = fresh_state()
                for k, v in cmd.items():
                    STATE[k] = v
            return self.reply(200, "{}")
        entry = {"path": self.path, "raw": raw.decode("utf-8", "replace"),
                 "authorization": self.headers.get("Authorization"), "cookie": self.headers.get("Cookie"),
                 "content_type": self.headers.get("Content-Type")}
        kind = "login" if self.path == "/auth/login" else "invoice" if self.path.startswith("/services/") else "vault"
        if kind == "vault":
            entry["op"] = json.loads(raw)["parameters"][0]["payload"].get("op")
        with LOCK:
            STATE["log"].append(entry)
            fail = STATE["fail"].pop(0) if STATE["fail"] and STATE["fail"][0].get("kind", "vault") == kind else None
            delay = STATE["delay"].get(entry.get("op") or kind, 0)
        if delay:
            time.sleep(delay / 1000)
        if fail:
            f = fail["what"]
            if f == "stall":
                time.sleep(fail.get("seconds", 5))
                return self.reply(200, "{}")
            if f == "redirect":
                return self.reply(302, "{}", headers=[("Location", "https://127.0.0.1:1/elsewhere")])
            if f == "status":
                return self.reply(fail["code"], "{}")
            if f == "head-only":
                # The head of an error answer declaring a body that never comes.
                self.send_response(fail["code"])
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.flush()
                try:
                    while self.rfile.read(1):
                        pass
                except OSError:
                    pass
                self.close_connection = True
                return
            if f == "html":
                return self.reply(200, "<html><body>Sign in</body></html>", "text/html")
            if f == "body":
                return self.reply(200, fail["body"])
        if kind == "login":
            body = json.loads(raw)
            with LOCK:
                acct = STATE["account"]
                if body.get("username") != acct["mst"] or body.get("password") != acct["password"]:
                    return self.reply(401, '{"error":"bad"}')
                STATE["token_n"] += 1
                tok = f"viettel-token-{STATE['token_n']}"
                return self.reply(200, json.dumps({"access_token": tok, "expires_in": STATE["expires_in"]}))
        if kind == "invoice":
            with LOCK:
                inv = STATE["invoice"]
            if inv:
                return self.reply(inv["code"], inv["body"].encode("latin-1"), "text/html")
            return self.reply(200, json.dumps({"path": self.path, "received": json.loads(raw)}))
        req = json.loads(raw)
        token = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
        caller = token.removeprefix("tok:").encode("latin-1").decode("utf-8")
        with LOCK:
            try:
                result = vault_op(caller, req["parameters"][0]["payload"])
            except Exception as e:  # a malformed operation is a backend error
                result = {"status": "error", "msg": "MOCK_FAILURE " + repr(e)}
        self.reply(200, json.dumps({"done": True, "response": {"result": result}}))


def main():
    make_certs()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{DIR}/server.pem", f"{DIR}/server.key")
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(f"PORT {srv.server_address[1]}", flush=True)
    # Ends with the test: standard input closes when the test process exits.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
