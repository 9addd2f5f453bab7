"""The push receiver through the real shell under Xvfb, against the loopback
push mock: the web app's page finds its token in localStorage, receives
desktopFCMNotification events, invoice-access messages are handled (and
logged) as such, rotate_fcm_registration from the page leads to a new token, and a
page of an ungranted origin in the main window gets neither token nor events."""
import json
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE))
import harness  # noqa: E402
import push_mock  # noqa: E402

# The web app's page: reports its token (and every new one), every event, and
# does what an event asks (rotate, go elsewhere).
PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>push</title>
<script src="/common.js"></script></head><body>push<script>
let known = null;
window.addEventListener("desktopFCMNotification", async function (e) {
  await report({page: "event", origin: location.origin, detailType: typeof e.detail, detail: e.detail});
  const d = JSON.parse(e.detail);
  if (d.rotate) { await report({page: "rotated", result: await call("rotate_fcm_registration", {})}); }
  if (d.go) { location.href = d.go; }
});
(async function () {
  for (;;) {
    const t = localStorage.getItem("desktop_fcm_token");
    if (t && t !== known) { known = t; await report({page: "token", origin: location.origin, token: t}); }
    await sleep(100);
  }
})();
</script></body></html>"""

# A page of an ungranted origin shown in the main window.
OTHER = """<!doctype html><html><head><meta charset="utf-8"><title>other</title>
<script src="/common.js"></script></head><body>other<script>
window.addEventListener("desktopFCMNotification", function (e) {
  report({page: "event", origin: location.origin, detail: e.detail});
});
(async function () {
  await sleep(1500);
  await report({page: "other", origin: location.origin, token: localStorage.getItem("desktop_fcm_token")});
})();
</script></body></html>"""

case = harness.Case()
case.server.extra_routes["/"] = (200, PAGE, "text/html; charset=utf-8", {})
case.server.extra_routes["/other.html"] = (200, OTHER, "text/html; charset=utf-8", {})
mock = push_mock.PushMock().start()
try:
    with case:
        r = case.report(timeout=90, where=lambda r: r.get("page") == "token")
        token = r["token"]
        case.check(token.startswith("fcm-token-"), f"the page finds the registration token: {token!r}")
        mock.wait_for(lambda e: e["kind"] == "login", timeout=60)
        time.sleep(0.5)

        mock.push(token, json.dumps({"data": {"kind": "order", "n": 1},
                                     "notification": {"title": "Đơn mới", "body": "B"}}).encode(),
                  persistent_id="0:e1")
        ev = case.report(where=lambda r: r.get("page") == "event")
        want = {"body": "B", "kind": "order", "n": 1, "title": "Đơn mới"}
        case.equal(ev["detailType"], "string", "the event's detail is a string")
        case.equal(ev["detail"], json.dumps(want, separators=(",", ":"), ensure_ascii=False, sort_keys=True),
                   "the detail is the message's compact JSON with the notification's title and body")

        mock.push(token, b'{"data":{"code_message":"invoice_token_grant"}}', persistent_id="0:e2")
        # That both end a Viettel session that exists is shown by the push
        # handler's test with the real session store (no session is made here).
        mock.push(token, b'{"data":{"code_message":"invoice_access_changed"}}', persistent_id="0:e3")
        ev = case.report(where=lambda r: r.get("page") == "event")
        case.equal(json.loads(ev["detail"]), {"code_message": "invoice_access_changed"},
                   "invoice_token_grant is not forwarded, invoice_access_changed is")
        log_dir = case.env.state / "com.zelvik.nativeshell" / "logs"
        text = ""
        deadline = time.time() + 60
        while time.time() < deadline:
            text = "".join(p.read_text(errors="replace") for p in log_dir.glob("zelvik.log*"))
            if text.count("Viettel access changed; invalidating RAM") >= 2:
                break
            time.sleep(0.2)
        case.equal(text.count("[FCM Desktop] Viettel access changed; invalidating RAM and notifying UI"), 2,
                   "both invoice messages end the Viettel session")
        case.check(token not in text and token[:20] not in text, "the log holds no part of the token")

        # Rotation from the page.
        before_rotation = mock.mark()
        mock.push(token, b'{"data":{"rotate":1}}', persistent_id="0:e4")
        rot = case.report(where=lambda r: r.get("page") == "rotated")
        case.equal(rot["result"], {"ok": None}, "rotate_fcm_registration resolves with null")
        r = case.report(timeout=60, where=lambda r: r.get("page") == "token")
        case.check(r["token"] != token and r["token"].startswith("fcm-token-"),
                   f"the page gets a new token after the rotation: {r['token']!r}")
        token = r["token"]
        login = mock.wait_for(lambda e: e["kind"] == "login", timeout=60, after=before_rotation,
                              what="login of the new registration")
        case.equal(login["ids"], [], "the new registration's login reports no received ids")
        time.sleep(0.5)

        # The main window shows a page of an ungranted origin: no token, no events.
        mock.push(token, json.dumps({"data": {"go": "https://127.0.0.1:18449/other.html"}}).encode(),
                  persistent_id="0:e5")
        case.report(where=lambda r: r.get("page") == "event")
        other = case.report(where=lambda r: r.get("page") == "other")
        case.equal((other["origin"], other["token"]), ("https://127.0.0.1:18449", None),
                   "a page of an ungranted origin does not get the token")
        mock.push(token, b'{"data":{"private":"x"}}', persistent_id="0:e6")
        time.sleep(2)
        leaked = []
        while not case.reports.empty():
            x = case.reports.get()
            if x.get("page") == "event":
                leaked.append(x)
        case.equal(leaked, [], "a page of an ungranted origin receives no event")
finally:
    mock.stop()
case.finish()
