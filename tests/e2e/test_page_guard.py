"""What the shell puts into a page reaches only the document it is meant for,
and no frame can stall the shell: push events and the token while the main
frame moves to another origin (with and without a frame flooding refused
calls), framework events of a framed web app, command names a page cannot send,
and downloads judged by the document that started them. Each row checks what
must arrive and what must not."""
import html
import json
import sys
import threading
import time
from pathlib import Path

import harness

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "push"))
import push_mock  # noqa: E402

APP = "https://localhost:18443"
OTHER = "https://127.0.0.1:18449"
HTML = "text/html; charset=utf-8"


def page(body, title="guard"):
    return (200, f'<!doctype html><html><head><meta charset="utf-8"><title>{title}</title>'
                 f'<script src="https://localhost:18443/common.js"></script></head>'
                 f'<body style="margin:0;height:100vh">{body}</body></html>', HTML, {})


def attachment(name):
    return (200, b"file\n", "text/plain", {"Content-Disposition": f'attachment; filename="{name}"'})


def nav_page(target):
    return (200, f'<!doctype html><meta charset="utf-8"><title>go</title>'
                 f'<script>location.href = {json.dumps(target)};</script>', HTML, {})


# A frame of another origin that keeps two refused 1 MiB calls in flight, and
# lets its own event loop turn between rounds.
FLOOD = page("""<script>
(async function () {
  while (!window.__ZELVIK__) { await sleep(20); }
  const big = "x".repeat(1 << 20);
  for (;;) {
    await Promise.all([call("profile_info", {big: big}), call("get_viettel_status", {big: big})]);
    await new Promise(function (r) { setTimeout(r, 0); });
  }
})();
</script>""", "flood")

# The web app counts every push event; the page of another origin that the
# user reaches by a link reports any event or token it sees, at once.
PUSH_APP = """<a id="go" href="https://127.0.0.1:18449/other_push.html"
  style="position:absolute;left:0;top:0;width:100%;height:100%">other</a>{frame}
<script>
const seen = new Set();
let dup = 0;
addEventListener("desktopFCMNotification", function (e) {{
  const n = JSON.parse(e.detail).n;
  if (seen.has(n)) {{ dup++; }}
  seen.add(n);
}});
(async function () {{
  // The link that covers the page is there: a click on the page follows it.
  report({{page: "push-app-shown"}});
  let last = -1;
  for (;;) {{
    const token = localStorage.getItem("desktop_fcm_token");
    if (seen.size !== last && token) {{
      last = seen.size;
      await report({{page: "app", count: last, dup: dup, token: token}});
    }}
    await sleep(100);
  }}
}})();
</script>"""
PUSH_OTHER = (200, """<!doctype html><html><head><meta charset="utf-8"><title>other</title><script>
var leaks = 0;
function tell(what) {
  navigator.sendBeacon("https://localhost:18443/report", JSON.stringify(what));
}
addEventListener("desktopFCMNotification", function (e) {
  leaks++;
  tell({page: "leak", detail: e.detail});
});
</script><script src="https://localhost:18443/common.js"></script></head><body>other<script>
(async function () {
  for (;;) {
    tell({page: "other", leaks: leaks, token: localStorage.getItem("desktop_fcm_token")});
    await sleep(300);
  }
})();
</script></body></html>""", HTML, {})

# --- 1. Push events and the token while the main frame goes to another origin.
for flooded in (False, True):
    what = "with a flooding frame" if flooded else "alone"
    case = harness.Case()
    frame = ('<iframe src="https://127.0.0.1:18449/flood.html" '
             'style="position:absolute;right:0;bottom:0;width:10px;height:10px"></iframe>') if flooded else ""
    case.server.extra_routes["/"] = page(PUSH_APP.format(frame=frame), "push")
    case.server.extra_routes["/other_push.html"] = PUSH_OTHER
    case.server.extra_routes["/flood.html"] = FLOOD
    mock = push_mock.PushMock().start()
    try:
        with case:
            r = case.report(where=lambda r: r.get("page") == "app")
            token = r["token"]
            mock.wait_for(lambda e: e["kind"] == "login", timeout=harness.WAIT)
            # Every event sent while the web app is shown reaches it, once.
            for n in range(1000):
                mock.push(token, json.dumps({"data": {"n": n}}).encode(), persistent_id=f"0:a{n}")
            r = case.report(where=lambda r: r.get("page") == "app" and r["count"] >= 1000)
            case.equal((r["count"], r["dup"]), (1000, 0),
                       f"{what}: the web app gets each of 1,000 events once")
            # More events while the main frame goes to the other origin.
            sent = threading.Event()

            def send_more():
                for n in range(1000, 2000):
                    mock.push(token, json.dumps({"data": {"n": n}}).encode(), persistent_id=f"0:b{n}")
                    if n == 1050:
                        harness.click(harness.find_window("Zelvik"), 300, 300)
                sent.set()

            t = threading.Thread(target=send_more)
            t.start()
            r = case.report(where=lambda r: r.get("page") in ("other", "leak"))
            t.join(timeout=2 * harness.WAIT)
            case.check(sent.is_set(), f"{what}: the second 1,000 events were sent")
            time.sleep(3)
            reports = [r]
            while not case.reports.empty():
                reports.append(case.reports.get())
            leaks = [x for x in reports if x.get("page") == "leak"]
            others = [x for x in reports if x.get("page") == "other"]
            case.equal(leaks, [], f"{what}: the page of another origin receives no event")
            case.check(others and all(x["leaks"] == 0 and x["token"] is None for x in others),
                       f"{what}: nor the token: {others[-1:]}")
    finally:
        mock.stop()

# --- 2. A framed web app: its framework events go to its own listener, never
# to the top page of another origin that frames it.
with harness.Case() as case:
    case.server.extra_routes["/"] = nav_page(OTHER + "/top.html")
    case.server.extra_routes["/top.html"] = page("""
<iframe src="https://localhost:18443/framed.html" style="width:400px;height:200px"></iframe>
<script>
const ev = window.__ZELVIK__ && window.__ZELVIK__.event;
const own = ev.__dispatch;
try {
  ev.__dispatch = function (id, e) { report({page: "top-dispatch", event: e}); };
} catch (e) { }
const replaced = ev.__dispatch !== own;
(async function () {
  const listen = await call("event.listen", {event: "secret", target: null, handler: 1});
  await report({page: "top", replaced: replaced, frozen: Object.isFrozen(ev), listen: listen});
})();
</script>""", "top")
    case.server.extra_routes["/framed.html"] = page("""<script>
(async function () {
  await window.__ZELVIK__.event.listen("secret", function (e) {
    report({page: "framed-got", payload: e.payload});
  });
  await report({page: "framed-emitting", origin: location.origin});
  await window.__ZELVIK__.event.emit("secret", {secret: "s3cr3t"});
})();
</script>""", "framed")
    # The two documents report independently, in either order.
    first = {}
    while "top" not in first or not ({"framed-got", "top-dispatch"} & first.keys()):
        r = case.report(where=lambda r: r.get("page") in ("top", "framed-got", "top-dispatch"))
        first.setdefault(r["page"], r)
    top = first["top"]
    case.check(top["frozen"] is True and top["replaced"] is False,
               f"the page API's event module cannot be changed: {top}")
    case.check("err" in (top["listen"] or {}), f"the top page of another origin may not listen: {top['listen']}")
    got = first.get("top-dispatch") or first["framed-got"]
    case.equal(got, {"page": "framed-got", "payload": {"secret": "s3cr3t"}},
               "the framed web app's own listener gets its event")
    case.check(case.no_report(3, lambda r: r.get("page") == "top-dispatch"),
               "the top page's replaced dispatcher is never called")

# --- 3. Command names a page cannot send: refused at once with a bounded text,
# from a frame of another origin and from the web app itself, while the web
# app's own calls are answered.
NAMES = """<script>
(async function () {
  while (!window.__ZELVIK__) { await sleep(20); }
  const names = {
    huge: "x".repeat(64 << 20),
    long: "y".repeat(300),
    surrogate: "\\ud800profile_info",
    nul: "profile_info\\u0000",
  };
  const out = {page: "%s"};
  for (const k in names) { out[k] = await call(names[k], {}); }
  if (%flood) {
    let refused = 0;
    for (let i = 0; i < 20000; i++) {
      try { await window.__ZELVIK__.core.invoke("profile_info", {}); } catch (e) { refused++; }
    }
    out.refused = refused;
  }
  await report(out);
})();
</script>"""
with harness.Case() as case:
    case.server.extra_routes["/"] = page("""
<iframe src="https://127.0.0.1:18449/names.html" style="width:10px;height:10px"></iframe>
<script>
(async function () {
  const answers = [];
  for (let i = 0; i < 50; i++) {
    answers.push(await call("profile_info", {}));
    await sleep(50);
  }
  await report({page: "app-calls", answers: answers});
})();
</script>""" + NAMES.replace("%s", "app-names").replace("%flood", "false"), "names")
    case.server.extra_routes["/names.html"] = page(
        NAMES.replace("%s", "frame-names").replace("%flood", "true"), "frame")
    want = {
        "huge": "Command " + "x" * 64 + "\u2026 not allowed by ACL",
        "long": "Command " + "y" * 64 + "\u2026 not allowed by ACL",
        "surrogate": "Command \ufffdprofile_info not allowed by ACL",
        "nul": "Command profile_info\ufffd not allowed by ACL",
    }
    got = {}
    while len(got) < 3:
        r = case.report(where=lambda r: r.get("page") in ("frame-names", "app-names",
                                                                        "app-calls"))
        got[r["page"]] = r
    for who in ("frame-names", "app-names"):
        r = got[who]
        for k, text in want.items():
            case.equal(r[k], {"err": text}, f"{who}: a {k} name is refused with a bounded text")
        if who == "frame-names":
            case.equal(r["refused"], 20000, "20,000 calls of a frame of another origin are all refused")
    r = got["app-calls"]
    case.check(all("ok" in a for a in r["answers"]),
               f"the web app's own calls are answered meanwhile: {[a for a in r['answers'] if 'ok' not in a][:2]}")

# --- 4. Downloads are judged by the document that started them: opened only
# when a document of the web app's origin started them (the engine marks the
# request same-origin, or the blob is the web app's), never by the Referer,
# which an opaque document inherits from the web app. Each frame sits in a
# cell of a grid and the user clicks into each in turn.


def srcdoc(flags, markup):
    return f'<iframe sandbox="{flags}" srcdoc="{html.escape(markup)}" {{cell}}></iframe>'


GET = '<a {attrs} href="{href}" style="display:block;height:100vh">get</a>'
FRAMES = {
    # The issue's own case: a link to another origin's file, target _top.
    "sandboxed-other": srcdoc("allow-scripts allow-top-navigation-by-user-activation",
                              GET.format(attrs="target=_top", href=OTHER + "/dl/zelvik-open-sandboxed-other.txt")),
    # The same for a file of the web app's origin.
    "sandboxed-app": srcdoc("allow-scripts allow-top-navigation-by-user-activation",
                            GET.format(attrs="target=_top", href=APP + "/dl/zelvik-open-sandboxed-app.txt")),
    # A document that rewrites itself (dropping any listener made for it) and
    # keeps the focus out of its frame.
    "rewritten": srcdoc("allow-scripts allow-top-navigation-by-user-activation", (
        "<script>onload=function(){setTimeout(function(){document.open();document.write("
        "'<div style=height:100vh>get</div><script>addEventListener(\\'mousedown\\',"
        "function(e){e.preventDefault()});addEventListener(\\'click\\',function(){top.location="
        f"\\'{APP}/dl/zelvik-open-rewritten.txt\\'}})<\\/script>');document.close()}},0)}}</script>")),
    # No script at all.
    "scriptless": srcdoc("allow-top-navigation-by-user-activation",
                         GET.format(attrs="target=_top", href=APP + "/dl/zelvik-open-scriptless.txt")),
    # Nested in a frame of the web app's own origin, downloading in place.
    "nested": '<iframe src="/nested.html" {cell}></iframe>',
    # A frame of another origin that downloads a file of the web app's origin.
    "foreign": '<iframe src="https://127.0.0.1:18449/foreign.html" {cell}></iframe>',
    # The same two with the link's download attribute (which the engine
    # honours only for a document of the file's own origin).
    "sandboxed-attr": srcdoc("allow-scripts allow-downloads",
                             GET.format(attrs="download", href=APP + "/dl/zelvik-open-sandboxed-attr.txt")),
    "foreign-attr": '<iframe src="https://127.0.0.1:18449/foreign_attr.html" {cell}></iframe>',
    # A frame of the same site on another port: the engine marks its request
    # same-site, which is not the web app's origin.
    "same-site": '<iframe src="https://localhost:18449/same_site.html" {cell}></iframe>',
    # A blob of another origin, saved under a name that asks to be opened.
    "foreign-blob": '<iframe src="https://127.0.0.1:18449/foreign_blob.html" {cell}></iframe>',
}
REVEALED = list(FRAMES)
CELL = 'style="position:absolute;left:{x}px;top:{y}px;width:380px;height:180px;border:0"'


def cell(i):
    return (i % 3) * 400, (i // 3) * 200


grid = "".join(f.replace("{cell}", CELL.format(x=cell(i)[0], y=cell(i)[1])) for i, f in enumerate(FRAMES.values()))
# The web app itself: a button that fetches, waits on the server for 3 s,
# then follows a link to its own file (the user's gesture is long gone by
# then), and a file it fetches and saves through a blob link after an await.
OWN = """
<button id="own" style="position:absolute;left:400px;top:620px;width:380px;height:140px">own</button>
<script>
function follow(href, name) {
  const a = document.createElement("a");
  a.href = href;
  if (name) { a.download = name; }
  document.body.appendChild(a);
  a.click();
}
document.getElementById("own").addEventListener("click", async function () {
  await fetch("/slow");
  follow("/dl/zelvik-open-own-after-wait.txt");
  await sleep(500);
  const blob = await (await fetch("/blob-content")).blob();
  follow(URL.createObjectURL(blob), "zelvik-open-own-blob.txt");
  report({page: "own-started"});
});
report({page: "ready"});
</script>"""


def slow(handler):
    time.sleep(3)
    handler.send_body(200, b"late", "text/plain")


with harness.Case() as case:
    case.server.extra_routes["/"] = page(grid + OWN, "dl")
    case.server.extra_routes["/nested.html"] = page(srcdoc(
        "allow-downloads", GET.format(attrs="", href=APP + "/dl/zelvik-open-nested.txt")).replace(
        "{cell}", 'style="width:100%;height:100%;border:0"'))
    case.server.extra_routes["/foreign.html"] = page(
        GET.format(attrs="", href=APP + "/dl/zelvik-open-foreign.txt"))
    case.server.extra_routes["/foreign_attr.html"] = page(
        GET.format(attrs="download", href=APP + "/dl/zelvik-open-foreign-attr.txt"))
    case.server.extra_routes["/same_site.html"] = page(
        GET.format(attrs="", href=APP + "/dl/zelvik-open-same-site.txt"))
    case.server.extra_routes["/foreign_blob.html"] = page(
        GET.format(attrs='id="blob" download="zelvik-open-foreign-blob.txt"', href="#") +
        '<script>document.getElementById("blob").href = '
        'URL.createObjectURL(new Blob(["foreign blob"], {type: "text/plain"}));</script>')
    case.server.extra_routes["/slow"] = slow
    case.server.extra_routes["/blob-content"] = (200, b"blob file\n", "text/plain", {})
    for name in [n for n in REVEALED if n != "foreign-blob"] + ["own-after-wait"]:
        case.server.extra_routes[f"/dl/zelvik-open-{name}.txt"] = attachment(f"zelvik-open-{name}.txt")
    case.report(where=lambda r: r.get("page") == "ready")
    win = harness.find_window("Zelvik")
    time.sleep(1)
    for i, name in enumerate(FRAMES):
        x, y = cell(i)
        harness.click(win, x + 190, y + 110)
        file = case.env.downloads / f"zelvik-open-{name}.txt"
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and not file.exists():
            time.sleep(0.2)
        case.check(file.exists(), f"{name}: the click in the frame downloads its file")
    harness.click(win, 590, 690)
    case.report(where=lambda r: r.get("page") == "own-started")
    OPENED = ["zelvik-open-own-after-wait.txt", "zelvik-open-own-blob.txt"]

    def settled():
        opened = case.env.opened_lines()
        return (all(any(o.endswith(n) for o in opened) for n in OPENED)
                and any(o.rstrip("/").endswith("Downloads") for o in opened))
    deadline = time.time() + harness.WAIT
    while time.time() < deadline and not settled():
        time.sleep(0.2)
    # The last reveal of a run of strangers' downloads may wait out its interval.
    time.sleep(3)
    opened = case.env.opened_lines()
    for name in REVEALED:
        f = f"zelvik-open-{name}.txt"
        case.check(not any(o.endswith(f) for o in opened), f"{name}: the file is not opened: {opened}")
    # With no file manager on the bus, a reveal opens the folder; those of
    # downloads no granted document started come at most once an interval.
    case.check(1 <= sum(o.rstrip("/").endswith("Downloads") for o in opened) <= len(REVEALED),
               f"their folder is shown: {opened}")
    for f in OPENED:
        case.check(any(o.endswith(f) for o in opened),
                   f"the web app's own {f}, started by its script after a wait, is opened: {opened}")

# --- 5. A framed document that listened is replaced, by a document of its own
# origin or of another, before the event is emitted: the event reaches the
# web app's own listener, never the document that took the frame's place
# (which holds handlers under every number the old one could have used), and
# the stale listener is dropped.
def go_route(ev):
    """A route that answers 204 until `ev` is set: pages poll it to start."""
    def route(handler):
        handler.send_body(200 if ev.is_set() else 204, b"")
    return route


LISTENER = page("""<script>
(async function () {
  const handler = window.__ZELVIK__.core.transformCallback(function (e) {
    report({page: "old-got", event: e});
  });
  const id = await window.__ZELVIK__.core.invoke("event.listen",
                                                  {event: "guarded", target: null, handler: handler});
  await report({page: "listening", id: id, handler: handler});
  location.href = REPLACEMENT;
})();
</script>""", "listener")
REPLACEMENT = page("""<script>
for (let i = 0; i < 20; i++) {
  window.__ZELVIK__.core.transformCallback(function (e) { report({page: "leak", event: e}); });
}
report({page: "replaced", origin: location.origin});
</script>""", "replacement")
EMITTER = page("""<iframe src="/listener.html" style="width:100px;height:100px"></iframe>
<script>
(async function () {
  await window.__ZELVIK__.event.listen("guarded", function (e) {
    report({page: "app-got", payload: e.payload});
  });
  while ((await fetch("/go")).status !== 200) { await sleep(100); }
  await window.__ZELVIK__.event.emit("guarded", {n: 1});
})();
</script>""", "emitter")
for where, origin in (("same origin", APP), ("another origin", OTHER)):
    go = threading.Event()
    with harness.Case() as case:
        case.server.extra_routes["/"] = EMITTER
        case.server.extra_routes["/go"] = go_route(go)
        case.server.extra_routes["/listener.html"] = (
            LISTENER[0], LISTENER[1].replace("REPLACEMENT", json.dumps(origin + "/replacement.html")),
            HTML, {})
        case.server.extra_routes["/replacement.html"] = REPLACEMENT
        listening = case.report(where=lambda r: r.get("page") == "listening")
        replaced = case.report(where=lambda r: r.get("page") == "replaced")
        case.equal(replaced["origin"], origin, f"{where}: the frame shows the replacement")
        go.set()
        got = case.report(where=lambda r: r.get("page") in ("app-got", "leak", "old-got"))
        case.equal(got, {"page": "app-got", "payload": {"n": 1}},
                   f"{where}: the web app's own listener gets the event first")
        case.check(case.no_report(3, lambda r: r.get("page") in ("leak", "old-got")),
                   f"{where}: the document that replaced the listener gets nothing")
        line = f"event listener {listening['id']} dropped: its document is gone"
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and line not in case.env.log_text():
            time.sleep(0.2)
        case.check(line in case.env.log_text(), f"{where}: the stale listener is dropped")

# --- 6. A main-frame document that listened is followed by another of its own
# origin: its listeners go with it at the commit, so an emit of the new
# document is never even sent to the old one.
with harness.Case() as case:
    case.server.extra_routes["/"] = page("""<script>
(async function () {
  const handler = window.__ZELVIK__.core.transformCallback(function () {});
  const id = await window.__ZELVIK__.core.invoke("event.listen",
                                                  {event: "moved", target: null, handler: handler});
  await report({page: "listening", id: id});
  location.href = "/second.html";
})();
</script>""", "first")
    case.server.extra_routes["/second.html"] = page("""<script>
(async function () {
  await window.__ZELVIK__.event.listen("moved", function () { report({page: "second-got"}); });
  await window.__ZELVIK__.event.emit("moved", null);
})();
</script>""", "second")
    first = case.report(where=lambda r: r.get("page") == "listening")
    case.report(where=lambda r: r.get("page") == "second-got")
    time.sleep(3)
    case.check(f"event listener {first['id']} dropped" not in case.env.log_text(),
               "the first document's listener went at the commit, before any emit")

# --- 7. What the shell puts into the main frame is judged by the web process
# against the document it reaches: with every such message held until the
# main frame has committed another document (a test hook), the push token
# and events meant for the web app reach the page of another origin that
# the user went to meanwhile neither as events nor in its storage.
mock = push_mock.PushMock().start()
try:
    with harness.Case(shell_env={"ZELVIK_TEST_HOLD_EVALS": "1"}) as case:
        case.server.extra_routes["/"] = page(PUSH_APP.format(frame=""), "push")
        case.server.extra_routes["/other_push.html"] = PUSH_OTHER
        # The page is shown (a click before that would land on nothing), and
        # its token is put into it before the push connection logs in.
        case.report(where=lambda r: r.get("page") == "push-app-shown")
        mock.wait_for(lambda e: e["kind"] == "login", timeout=harness.WAIT)
        token = next(iter(mock.registrations))
        for n in range(20):
            mock.push(token, json.dumps({"data": {"n": n}}).encode(), persistent_id=f"0:h{n}")
        time.sleep(3)
        harness.click(harness.find_window("Zelvik"), 300, 300)
        others = []
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and len(others) < 10:
            r = case.report(where=lambda r: r.get("page") in ("other", "leak"))
            case.check(r.get("page") == "other", f"the page of another origin gets no event: {r}")
            others.append(r)
        case.check(all(x.get("leaks") == 0 and x.get("token") is None for x in others),
                   f"nor the token: {others[-1:]}")
        case.check(case.no_report(1, lambda r: r.get("page") == "app"),
                   "the web app it replaced never got them either")
finally:
    mock.stop()

# --- 8. A document's token is the extension's own: the web app can neither see
# the token of its frame's document nor give one to a later document there.
# It keeps the page API of a frame's document, puts a document of its own
# origin that runs no script in its place and defines the token property on
# that document's window (the old one's if it could see it): the kept
# functions stay dead.
with harness.Case() as case:
    case.server.extra_routes["/"] = page("""<script>
function loadFrame(f, src) {
  return new Promise(function (r) { f.onload = function () { r("load"); }; f.src = src; });
}
(async function () {
  const f = document.createElement("iframe");
  document.body.appendChild(f);
  await loadFrame(f, "/blank.html");
  const invoke = f.contentWindow.__ZELVIK__.core.invoke;
  const seen = f.contentWindow.__zelvikDocument;
  f.setAttribute("sandbox", "allow-same-origin");
  await loadFrame(f, "/blank.html?scriptless");
  let defined;
  try {
    Object.defineProperty(f.contentWindow, "__zelvikDocument",
                          {value: seen === undefined ? "0123456789abcdef0123456789abcdef" : seen});
    defined = f.contentWindow.__zelvikDocument !== undefined;
  } catch (e) { defined = String(e); }
  const answer = await Promise.race([
    invoke("profile_info", {}).then(function (v) { return {ok: v}; }, function (e) { return {err: e}; }),
    sleep(2500).then(function () { return "no answer"; })]);
  await report({page: "forged", seen: seen === undefined ? null : "a token", defined: defined,
                answer: answer});
})();
</script>""", "forged")
    r = case.report(where=lambda r: r.get("page") == "forged")
    case.equal(r["seen"], None, "the page cannot see its frame's document token")
    case.equal(r["defined"], True, "it can define the property on a window of its own origin")
    case.check("ok" not in (r["answer"] if isinstance(r["answer"], dict) else {}),
               f"the functions of the document that left stay dead: {r['answer']}")

# The context menu offers no download: one started there would carry no mark of
# the document whose link it is. (Each of the menu's first entries is tried on
# a link of a frame of another origin to a file of the web app's origin.)
for entry in range(1, 5):
    with harness.Case() as case:
        case.server.extra_routes["/"] = page(
            '<iframe src="https://127.0.0.1:18449/menu_link.html" '
            'style="position:absolute;left:0;top:0;width:400px;height:200px;border:0"></iframe>'
            '<script>report({page: "ready"});</script>', "menu")
        case.server.extra_routes["/menu_link.html"] = page(
            GET.format(attrs="", href=APP + "/dl/zelvik-open-menu.txt"))
        case.server.extra_routes["/dl/zelvik-open-menu.txt"] = attachment("zelvik-open-menu.txt")
        case.report(where=lambda r: r.get("page") == "ready")
        win = harness.find_window("Zelvik")
        time.sleep(1)
        harness.xdotool("windowfocus", "--sync", win)
        harness.xdotool("mousemove", "--window", win, "100", "80")
        harness.xdotool("click", "3")
        time.sleep(1)
        for _ in range(entry):
            harness.xdotool("key", "Down")
            time.sleep(0.2)
        harness.xdotool("key", "Return")
        time.sleep(3)
        opened = case.env.opened_lines()
        case.check(not any(o.endswith("zelvik-open-menu.txt") for o in opened),
                   f"the context menu's entry {entry} opens no file: {opened}, "
                   f"{sorted(p.name for p in case.env.downloads.iterdir())}")

case.finish()
