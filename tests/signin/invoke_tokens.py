"""Token commands through zelvik_invoke: the endpoint and the test CA come from
--endpoints, the forms arrive at a loopback HTTPS endpoint and are decoded
there by Python's own form reader."""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
tool = Path(sys.argv[1])
failures = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


with tempfile.TemporaryDirectory(prefix="zelvik-invoke-auth-") as tmp:
    tmp = Path(tmp)
    sh = lambda c: subprocess.run(c, shell=True, cwd=tmp, check=True, capture_output=True)
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
       "-out ca.pem -days 2 -subj '/CN=Zelvik invoke test CA'")
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
       "-out server.csr -subj '/CN=127.0.0.1'")
    (tmp / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
       "-out server.pem -days 2 -extfile ext.cnf")
    (tmp / "responses.json").write_text(json.dumps([
        {"status": 200, "body": '{"access_token":"at-1","expires_in":3599,"id_token":"idt","x":1}'},
        {"status": 400, "body": '{"error":"invalid_grant","error_description":"Bad Request"}'},
        # Nested 50,000 levels deep, well inside the 1 MiB cap: refused, not a crash.
        {"status": 200, "body": '{"access_token":"at","x":' + "[" * 50000 + "]" * 50000 + "}"},
        # One byte that is not UTF-8: the parser's error quotes it.
        {"status": 200, "body_hex": "ff"},
    ]))
    server = subprocess.Popen(
        [sys.executable, str(HERE / "tls_server.py"), "--cert", "server.pem", "--key", "server.key",
         "--mode", "token", "--log", "log.jsonl", "--responses", "responses.json",
         "--parent", str(os.getpid())],
        cwd=tmp, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().split()[1])
        (tmp / "endpoints.json").write_text(json.dumps({
            "oauth_token_url": f"https://127.0.0.1:{port}/token",
            "extra_ca_file": str(tmp / "ca.pem")}))
        home = tmp / "home"
        home.mkdir()
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
                    "XDG_CONFIG_HOME": str(home / "config"), "ASAN_OPTIONS": "detect_leaks=0"})
        calls = [
            {"id": 1, "cmd": "exchange_auth_code",
             "args": {"code": "4/0Ab", "codeVerifier": "ver~1", "clientId": "unknown-client"}},
        ]
        lines = "\n".join(json.dumps(c) for c in calls) + "\n"
        first = subprocess.run([str(tool), "--endpoints", str(tmp / "endpoints.json")], input=lines,
                               env=env, capture_output=True, text=True, timeout=120)
        calls2 = [
            {"id": 2, "cmd": "refresh_token", "args": {"refreshToken": "1//r", "clientId": "c"}},
            {"id": 3, "cmd": "refresh_token", "args": {"refreshToken": 5, "clientId": "c"}},
            {"id": 4, "cmd": "cancel_auth_code", "args": {}},
            {"id": 5, "cmd": "request_drive_picker", "args": {"pickerUrl": "http://x/drive_picker.html"}},
        ]
        second = subprocess.run([str(tool), "--endpoints", str(tmp / "endpoints.json")],
                                input="\n".join(json.dumps(c) for c in calls2) + "\n",
                                env=env, capture_output=True, text=True, timeout=120)
        third = subprocess.run([str(tool), "--endpoints", str(tmp / "endpoints.json")],
                               input=json.dumps({"id": 6, "cmd": "refresh_token",
                                                 "args": {"refreshToken": "1//d", "clientId": "c"}})
                               + "\n", env=env, capture_output=True, text=True, timeout=120)
        fourth = subprocess.run([str(tool), "--endpoints", str(tmp / "endpoints.json")],
                                input=json.dumps({"id": 7, "cmd": "refresh_token",
                                                  "args": {"refreshToken": "1//e", "clientId": "c"}}
                                           ).encode() + b"\n", env=env, capture_output=True,
                                timeout=120)
    finally:
        server.terminate()
        server.wait()

    answers = {}
    check(third.returncode == 0, f"a deeply nested answer does not end the tool: {third.stderr[-2000:]!r}")
    for line in (first.stdout + second.stdout + third.stdout).splitlines():
        a = json.loads(line)
        answers[a.get("id")] = a
    check('"ok":{"access_token":"at-1","id_token":"idt","refresh_token":null,"expires_in":3599,'
          '"error":null,"error_description":null}' in first.stdout,
        f"exchange_auth_code answers the TokenResult in key order: {first.stdout!r} {first.stderr!r}")
    check(answers.get(2, {}).get("ok") == {"access_token": None, "id_token": None, "refresh_token": None,
                                           "expires_in": None, "error": "invalid_grant",
                                           "error_description": "Bad Request"},
          f"an OAuth error answer resolves: {answers.get(2)}")
    err3 = answers.get(3, {}).get("err", "")
    check("refresh_token" in err3 and "refreshToken" in err3, f"a non-text argument is refused: {err3!r}")
    check(answers.get(4, {}).get("ok") == {"cancelled": True}, f"cancel_auth_code: {answers.get(4)}")
    check(answers.get(6, {}).get("err") ==
          "Phản hồi token không hợp lệ: nesting deeper than 128 levels",
          f"a deeply nested answer is refused: {answers.get(6)}")
    check(answers.get(5, {}).get("ok", {}).get("error_code") == "picker_url_invalid",
          f"request_drive_picker refuses an http address: {answers.get(5)}")

    # The answer is valid UTF-8, the byte repaired: the handler's text, not a
    # failure of the dump.
    try:
        a7 = json.loads(fourth.stdout.decode("utf-8"))
    except ValueError:
        a7 = {"unparsed": fourth.stdout.decode("utf-8", "replace")}
    check(fourth.returncode == 0 and a7.get("id") == 7
          and a7.get("err", "").startswith("Phản hồi token không hợp lệ: ")
          and "\ufffd" in a7.get("err", ""),
          f"an answer byte that is not UTF-8 reaches the page repaired: {a7} {fourth.stderr[-800:]!r}")

    log = [json.loads(l) for l in (tmp / "log.jsonl").read_text().splitlines()]
    check([e["pairs"] for e in log] == [
        [["client_id", "unknown-client"], ["code", "4/0Ab"], ["code_verifier", "ver~1"],
         ["redirect_uri", "http://127.0.0.1:47163/callback"], ["grant_type", "authorization_code"]],
        [["client_id", "c"], ["refresh_token", "1//r"], ["grant_type", "refresh_token"]],
        [["client_id", "c"], ["refresh_token", "1//d"], ["grant_type", "refresh_token"]],
        [["client_id", "c"], ["refresh_token", "1//e"], ["grant_type", "refresh_token"]],
    ], f"the forms arrive in order, without a secret for unknown clients: {log}")

sys.exit(1 if failures else 0)
