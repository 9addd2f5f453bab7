"""Sign-in and the Drive picker through the real shell under Xvfb: the web
app's page calls the commands, the desktop's https handler (a script playing
the user's browser with curl) follows the authorization server's redirect to
the shell's loopback callback, and answers the picker page's callback."""
import shlex
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import harness  # noqa: E402

STATE = "e2e-state_7"
SIGN_IN_URL = ("https://127.0.0.1:18444/o/auth?client_id=e2e&redirect_uri="
               "http%3A%2F%2F127.0.0.1%3A47163%2Fcallback&response_type=code&state=" + STATE)
PICKER_URL = "https://127.0.0.1:18444/drive_picker.html?mode=docs&picker_state=old"

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>sign-in</title>
<script src="/common.js"></script></head><body>sign-in<script>
(async function () {
  const signIn = await call("request_auth_code", {signInUrl: "%s"});
  const refused = await call("request_auth_code", {signInUrl: "http://127.0.0.1:18444/o/auth?state=x"});
  const cancelIdle = await call("cancel_auth_code", {});
  const picker = await call("request_drive_picker", {pickerUrl: "%s"});
  const pickerBad = await call("request_drive_picker", {pickerUrl: "https://127.0.0.1:18444/other.html"});
  await report({page: "sign-in", signIn, refused, cancelIdle, picker, pickerBad});
})();
</script></body></html>""" % (SIGN_IN_URL, PICKER_URL)

case = harness.Case(shell_ports=(47163, 47164))
out = case.env.home / "browser"
out.mkdir()
# The https handler of this private desktop: records the address, then plays
# the browser. The picker page's own script is played by answering its
# callback with the picker_state it was given.
(case.env.home / "record-open.sh").write_text(f"""#!/bin/sh
out={shlex.quote(str(out))}
printf '%s\\n' "$1" >> "$out/opened.txt"
case "$1" in
  *drive_picker.html*)
    ps=$(printf '%s' "$1" | sed -n 's/.*[?&]picker_state=\\([0-9a-f]*\\).*/\\1/p')
    curl -s --noproxy '*' -o "$out/picker.html" -w '%{{http_code}}' \\
      "http://127.0.0.1:47164/callback?picker_state=$ps&cancelled=false&selected_ids=e2e-file-1%2Ce2e-file-2" \\
      > "$out/picker.status" ;;
  *)
    target=$(curl -s --noproxy '*' --cacert {shlex.quote(str(harness.CERTS / "ca.pem"))} -o /dev/null -w '%{{redirect_url}}' "$1")
    if [ -n "$target" ]; then
      curl -s --noproxy '*' -o "$out/sign-in.html" -w '%{{http_code}}' "$target" > "$out/sign-in.status"
    fi ;;
esac
""")

case.server.extra_routes["/"] = (200, PAGE, "text/html; charset=utf-8", {})
case.server.extra_routes["/o/auth"] = (
    302, b"", "text/plain",
    {"Location": "http://127.0.0.1:47163/callback?code=4%2F0e2e-code&scope=email&state=" + STATE})

with case:
    r = case.report(timeout=90, where=lambda r: r.get("page") == "sign-in")
    case.equal(r["signIn"], {"ok": {"code": "4/0e2e-code", "error": None}},
               "request_auth_code answers the code of the browser's callback")
    case.equal(list(r["signIn"].get("ok", {}).keys()), ["code", "error"], "AuthCodeResult key order")
    case.check("err" in r["refused"] and "https" in r["refused"]["err"],
               f"an http sign-in address is refused: {r['refused']}")
    case.equal(r["cancelIdle"], {"ok": {"cancelled": True}}, "cancel_auth_code with nothing pending")
    case.equal(r["picker"], {"ok": {"selected_ids": "e2e-file-1,e2e-file-2", "cancelled": False,
                                    "error": None, "error_code": None}},
               "request_drive_picker answers the picker page's selection")
    case.equal(list(r["picker"].get("ok", {}).keys()),
               ["selected_ids", "cancelled", "error", "error_code"], "PickerResult key order")
    case.equal(r["pickerBad"].get("ok", {}).get("error_code"), "picker_url_invalid",
               "another page of the picker host is refused")

    deadline = time.time() + 20
    while time.time() < deadline and not (out / "picker.status").exists():
        time.sleep(0.2)
    opened = (out / "opened.txt").read_text().splitlines() if (out / "opened.txt").exists() else []
    case.equal(opened[:1], [SIGN_IN_URL], "the browser gets the sign-in address exactly as given")
    case.check(len(opened) == 2 and opened[1].startswith(
        "https://127.0.0.1:18444/drive_picker.html?mode=docs&picker_state=")
        and len(opened[1].split("picker_state=")[1]) == 64,
        f"the picker page gets a fresh picker_state: {opened}")
    case.equal((out / "sign-in.status").read_text() if (out / "sign-in.status").exists() else None,
               "200", "the browser's callback is answered 200")
    page = (out / "sign-in.html").read_text(encoding="utf-8") if (out / "sign-in.html").exists() else ""
    case.check("<h2>Đăng nhập thành công</h2>" in page and "zeduduzidizezavid://return" in page,
               "the browser shows the success page with the return link")
    case.equal((out / "picker.status").read_text() if (out / "picker.status").exists() else None,
               "200", "the picker callback is answered 200")

case.finish()
