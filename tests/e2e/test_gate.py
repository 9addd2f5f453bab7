"""Attacks on the command gate from web content that holds no grant, through the
real shell and WebKit: kept bridge functions, the shell's own scheme, new
windows without a gesture, and answers that arrive after their page left."""
import base64
import time

import harness

PWNED = lambda r: str(r.get("page", "")).startswith("pwned")  # noqa: E731
PIXEL = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def nav_page(target):
    return ('<!doctype html><meta charset="utf-8"><title>go</title><script>'
            f'location.href = {target!r};</script>')


# 1. A bridge function kept from an earlier document of a frame never reaches a
#    command, whatever document the frame shows now.
with harness.Case() as case:
    case.server.extra_routes["/"] = (200, nav_page("https://127.0.0.1:18449/kept.html"),
                                     "text/html; charset=utf-8", {})
    case.server.extra_routes["/pixel.png"] = (200, PIXEL, "image/png", {})
    results = {}
    while True:
        r = case.report(timeout=120, where=lambda r: r.get("page") == "kept")
        if r["variant"] == "done":
            break
        results[r["variant"]] = r
    for name in ("sandboxed-404", "sandboxed-same-origin", "sandboxed-scripts", "scripted-webapp",
                 "image", "same-origin"):
        r = results.get(name, {})
        answers = {k: r.get(k) for k in ("profile", "log", "status", "fullscreen", "signIn")}
        case.check(r and all(v == "no answer" for v in answers.values()),
                   f"{name}: a kept function reaches no command: {answers}")
    # A frame whose load fails keeps its document, so the function is still its
    # own: judged as the ungranted page it belongs to.
    r = results.get("error-page", {})
    answers = {k: r.get(k) for k in ("profile", "log", "status", "fullscreen", "signIn")}
    case.check(r and all(v == "no answer" or "not allowed by ACL" in str(v.get("err", ""))
                         for v in answers.values()),
               f"error-page: a kept function reaches no command: {answers}")
    live = results.get("cross-realm", {})
    case.equal(live.get("profile"), {"err": "Command profile_info not allowed by ACL"},
               "a live function of an ungranted child is judged as that child")
    log_file = case.env.data / "com.zelvik.nativeshell" / "logs" / "zelvik.log"
    log = log_file.read_text() if log_file.exists() else ""
    case.check("KEPT-" not in log, "no log line was forged through a kept function")
    case.check(not any("evil-auth" in o for o in case.env.opened_lines()),
               f"the system browser never got the attacker's address: {case.env.opened_lines()}")

# 2. The shell's own scheme: a web page cannot navigate to it, and markup in
#    such an address never runs (top-level, without a gesture).
for step in ("markup", "missing", "local"):
    with harness.Case() as case:
        case.server.extra_routes["/"] = (
            200, nav_page(f"https://127.0.0.1:18449/scheme.html?step={step}"),
            "text/html; charset=utf-8", {})
        r = case.report(timeout=90, where=lambda r: r.get("page") == "scheme" or PWNED(r)
                        or r.get("page") == "local")
        case.check(r.get("page") == "scheme" and r.get("stayed", "").startswith("https://127.0.0.1:18449/"),
                   f"{step}: the ungranted page stays where it is: {r}")
        case.check(case.no_report(1, lambda r: PWNED(r) or r.get("page") == "local"),
                   f"{step}: no local page and no script of the address ran")

# ... and an ungranted frame inside the web app, with one click.
with harness.Case(root_page="click_top.html") as case:
    case.report(where=lambda r: r.get("event") == "ready")
    win = harness.find_window("Zelvik")
    harness.click(win, 300, 300)
    r = case.report(timeout=60, where=lambda r: r.get("event") == "stayed" or PWNED(r))
    case.check(r.get("event") == "stayed" and r.get("where", "").startswith("https://localhost:18443/"),
               f"a clicked link to the shell's scheme leaves the web app in place: {r}")
    case.check(case.no_report(1, PWNED), "no script of the address ran")

# 3. New windows from an ungranted frame: only with a user gesture, and only for
#    http, https, mailto and tel.
with harness.Case(root_page="open_host.html") as case:
    case.report(where=lambda r: r.get("page") == "open-frame" and r.get("event") == "ready")
    time.sleep(1.5)
    case.check(not any("nogesture" in o for o in case.env.opened_lines()),
               f"no address is opened without a gesture: {case.env.opened_lines()}")
    win = harness.find_window("Zelvik")
    for n in (1, 2, 3):
        harness.click(win, 300, 300)
        case.report(where=lambda r, n=n: r.get("event") == "clicked" and r.get("clicks") == n)
    deadline = time.time() + 15
    while time.time() < deadline and not any(o.startswith("mailto:") for o in case.env.opened_lines()):
        time.sleep(0.2)
    opened = case.env.opened_lines()
    case.check("https://127.0.0.1:18449/gesture-https" in opened,
               f"an https address opened after a click goes to the browser: {opened}")
    case.check("mailto:gesture@example.invalid" in opened, f"so does a mailto address: {opened}")
    case.check(not any(o.startswith("ftp:") for o in opened), f"an ftp address never opens: {opened}")
    case.check(not any("nogesture" in o for o in opened), f"still nothing without a gesture: {opened}")

# 4. An answer never reaches a document that its frame has left.
case = harness.Case(root_page="signin_nav.html", shell_ports=(47163,))
record = case.env.home / "record-open.sh"
record.write_text(f"""#!/bin/sh
printf '%s\\n' "$1" >> "{case.env.opened}"
case "$1" in
  *nav-state*)
    sleep 3
    target=$(curl -s --noproxy '*' --cacert {harness.CERTS / "ca.pem"} -o /dev/null -w '%{{redirect_url}}' "$1")
    [ -n "$target" ] && curl -s --noproxy '*' -o /dev/null "$target" ;;
esac
""")
case.server.extra_routes["/o/auth"] = (
    302, b"", "text/plain",
    {"Location": "http://127.0.0.1:47163/callback?code=4%2F0nav-code&state=nav-state"})
with case:
    case.report(where=lambda r: r.get("event") == "navigated")
    r = case.report(timeout=60, where=lambda r: r.get("event") == "result")
    case.check(any("nav-state" in o for o in case.env.opened_lines()),
               f"the sign-in started: {case.env.opened_lines()}")
    case.equal(r.get("gotAnswer"), None, "the answer did not reach the child's old document")

case.finish()
