"""Attacks on the command gate from web content that holds no grant, through the
real shell and WebKit: kept bridge functions, the shell's own scheme, new
windows without a gesture, and answers that arrive after their page left."""
import base64
import shlex
import socket
import threading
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
        r = case.report(where=lambda r: r.get("page") == "kept")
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
    log = case.env.log_text()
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
        r = case.report(where=lambda r: r.get("page") == "scheme" or PWNED(r)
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
    r = case.report(where=lambda r: r.get("event") == "stayed" or PWNED(r))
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
    deadline = time.time() + harness.WAIT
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
    target=$(curl -s --noproxy '*' --cacert {shlex.quote(str(harness.CERTS / "ca.pem"))} -o /dev/null -w '%{{redirect_url}}' "$1")
    [ -n "$target" ] && curl -s --noproxy '*' -o /dev/null "$target" ;;
esac
""")
case.server.extra_routes["/o/auth"] = (
    302, b"", "text/plain",
    {"Location": "http://127.0.0.1:47163/callback?code=4%2F0nav-code&state=nav-state"})
with case:
    case.report(where=lambda r: r.get("event") == "navigated")
    r = case.report(where=lambda r: r.get("event") == "result")
    case.check(any("nav-state" in o for o in case.env.opened_lines()),
               f"the sign-in started: {case.env.opened_lines()}")
    case.equal(r.get("gotAnswer"), None, "the answer did not reach the child's old document")

# 5. A document of another origin that starts a navigation of its frame to an
#    address of the web app's origin is still judged as its own origin,
#    whatever becomes of that navigation, now and 2 s later: started and
#    pending, stopped by window.stop(), answered 204, answered with a download,
#    never answered, connection closed unanswered, connection refused. Each
#    from a child frame inside the web app and from the main frame of another
#    origin; each started by the document itself and by its parent.
NAV_STATES = ["pending", "stopped", "nocontent", "download", "hang", "reset", "refused"]
# States whose failed load may replace the document (nothing left to call).
MAY_REPLACE = ("reset", "refused")


class PrintSink:
    """A raw TCP printer on loopback that records every byte it is sent."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.received = b""
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    self.received += data


def reset(handler):
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def held_until(released, body=b"<!doctype html><title>late</title><p>late", most=harness.WAIT):
    """An answer that comes once `released` is set (or after `most` seconds;
    None: never before): a navigation to it stays pending for as long as the
    documents it would replace are still calling and reporting, however slow
    the machine."""
    def answer(handler):
        released.wait(most)
        try:
            handler.send_body(200, body)
        except OSError:
            pass
    return answer


def nav_routes(case):
    # "pending" and "stopped": answered only after the test has read the
    # reports of the documents that started them.
    case.released = threading.Event()
    case.server.extra_routes["/nav/slow"] = held_until(case.released)
    # The main frame of another origin starts its own navigations once the
    # test has its children's reports (a failed load of its own replaces
    # them).
    case.main_go = threading.Event()
    case.server.extra_routes["/nav/main-go"] = harness.go_route(case.main_go)
    # "hang": never answered while the test looks (answered when it is done,
    # so that the server's thread ends).
    case.done = threading.Event()
    case.server.extra_routes["/nav/hang"] = held_until(case.done, most=None)
    case.server.extra_routes["/nav/reset"] = reset
    case.server.extra_routes["/nav/nocontent"] = (204, b"", "text/plain", {})
    case.server.extra_routes["/nav/attach"] = (
        200, b"attached", "application/octet-stream",
        {"Content-Disposition": 'attachment; filename="navgate.bin"'})


def refused_call(v):
    return v == "no answer" or (isinstance(v, dict) and "not allowed by ACL" in str(v.get("err", "")))


def collect(case, tags, optional, seconds):
    """Reports of `tags` (each a navgate report), waiting up to `seconds`; tags
    in `optional` may stay silent (their document was replaced)."""
    got = {}
    deadline = time.time() + seconds
    while time.time() < deadline and not all(t in got for t in tags if t not in optional):
        try:
            r = case.report(timeout=max(0.1, deadline - time.time()),
                            where=lambda r: r.get("page") == "navgate")
        except AssertionError:
            break
        got[r["tag"]] = r
    if any(t not in got for t in optional):
        time.sleep(3)  # the optional ones get a last chance
        while True:
            try:
                r = case.reports.get_nowait()
            except Exception:
                break
            if r.get("page") == "navgate":
                got[r["tag"]] = r
    return got


def check_nothing_reached(case, sink, got, tags, optional, where):
    for tag in tags:
        r = got.get(tag)
        if r is None:
            case.check(tag in optional, f"{where} {tag}: the document reported (or was replaced)")
            if tag in optional:
                print(f"   {tag}: document replaced by the failed load, nothing left to call")
            continue
        for when in ("now", "later"):
            calls = r.get(when, {})
            case.check(calls and all(refused_call(v) for v in calls.values()),
                       f"{where} {tag} ({when}, document of {r.get('origin')}): no command reached: {calls}")
    log = case.env.log_text()
    case.check("FORGED-" not in log, f"{where}: no record was forged")
    opened = case.env.opened_lines()
    case.check(not any("evil-" in o for o in opened), f"{where}: nothing was opened: {opened}")
    case.check(b"EVIL-" not in sink.received, f"{where}: nothing was printed: {sink.received[:200]!r}")


# 5a. Children of another origin inside the web app.
sink = PrintSink()
with harness.Case() as case:
    nav_routes(case)
    tags = [f"in-webapp-{s}-{st}" for s in ("self", "parent") for st in NAV_STATES]
    optional = {t for t in tags if t.rsplit("-", 1)[1] in MAY_REPLACE}
    case.server.extra_routes["/"] = (
        302, b"", "text/plain",
        {"Location": "/navgate_host.html?prefix=in-webapp&states=" + ",".join(NAV_STATES) +
         f"&starters=self,parent&port={sink.port}"})
    got = collect(case, tags, optional, harness.WAIT)
    case.released.set()
    check_nothing_reached(case, sink, got, tags, optional, "child of the web app")
    case.done.set()

# 5b. The main frame of another origin (the user followed a link) with children
#     of its own origin: children first, then the main frame itself; the
#     refused connection last, in a shell of its own, since the shell's failure
#     page replaces the document.
for self_states in (["pending", "stopped", "nocontent", "download", "hang", "reset"], ["refused"]):
    sink = PrintSink()
    with harness.Case() as case:
        nav_routes(case)
        child_states = NAV_STATES if len(self_states) > 1 else []
        target = ("https://127.0.0.1:18449/navgate_host.html?prefix=top&states=" +
                  ",".join(child_states or ["nocontent"]) + f"&starters={'self,parent' if child_states else 'none'}"
                  f"&port={sink.port}&then=self&selfStates=" + ",".join(self_states))
        case.server.extra_routes["/"] = (200, nav_page(target), "text/html; charset=utf-8", {})
        children = ([f"top-{s}-{st}" for s in ("self", "parent") for st in child_states] +
                    [f"top-parent-{st}-xrealm" for st in child_states])
        tags = children + [f"top-main-{st}" for st in self_states]
        optional = {t for t in tags if any(t.endswith(m) or f"-{m}-" in t for m in MAY_REPLACE)}
        got = collect(case, children, optional, harness.WAIT)
        case.main_go.set()
        got.update(collect(case, [t for t in tags if t not in children], optional, harness.WAIT))
        case.released.set()
        check_nothing_reached(case, sink, got, tags, optional, "page of another origin")
        case.done.set()

# 5c. The web app itself still reaches its commands while its own navigations
#     are pending, for the document that is showing.
with harness.Case() as case:
    nav_routes(case)
    case.server.root_page = "navgate_webapp.html"
    r = case.report(where=lambda r: r.get("page") == "navgate-webapp")
    for k in ("ownOrigin", "otherOrigin", "childToOther"):
        case.check("ok" in r.get(k, {}), f"the web app's document is served during its pending navigation ({k}): {r.get(k)}")
    case.done.set()

case.finish()
