"""What a document outside the grants can make the shell do costs the shell
nothing that grows with what it asks: its downloads are shown in their folder
at most once an interval, and the web app's own calls are answered while the
file manager holds every call it gets; its requests for the shell's own
scheme are refused before they are made."""
import threading
import time

import harness

OTHER = "https://127.0.0.1:18449"
HTML = "text/html; charset=utf-8"
DOWNLOADS = 40
INTERVAL = 2.0  # the shell's interval between two reveals for strangers


def page(body, title):
    return (200, f'<!doctype html><html><head><meta charset="utf-8"><title>{title}</title>'
                 f'<script src="https://localhost:18443/common.js"></script></head>'
                 f'<body>{body}</body></html>', HTML, {})


# The web app calls the shell one call after the other and reports how many
# were answered, five times a second; a frame of another origin in it
# downloads its own files.
APP = page(f"""<iframe src="{OTHER}/downloads.html" style="width:10px;height:10px"></iframe>
<script>
let answered = 0;
(async function () {{
  for (;;) {{
    if ("ok" in await call("profile_info", {{}})) {{ answered++; }}
    await sleep(10);
  }}
}})();
setInterval(function () {{ report({{page: "tick", answered: answered, at: Date.now() / 1000}}); }}, 100);
</script>""", "Zelvik app")
FRAME = page(f"""<script>
(async function () {{
  while ((await fetch("/go")).status !== 200) {{ await sleep(100); }}
  for (let i = 0; i < {DOWNLOADS}; i++) {{
    const a = document.createElement("a");
    a.href = "/dl/stranger-" + i + ".txt";
    a.download = "";
    document.body.appendChild(a);
    a.click();
    await sleep(50);
  }}
}})();
</script>""", "downloads")


def attachment(name):
    return (200, b"file\n", "text/plain", {"Content-Disposition": f'attachment; filename="{name}"'})


def go_route(ev):
    def route(handler):
        handler.send_body(200 if ev.is_set() else 204, b"")
    return route


# --- 1. A frame of another origin downloads 40 files while the file manager
# holds every call it gets.
with harness.FileManagerBus("hold") as bus:
    go = threading.Event()
    with harness.Case(shell_env={"DBUS_SESSION_BUS_ADDRESS": bus.address}) as case:
        case.server.extra_routes["/"] = APP
        case.server.extra_routes["/downloads.html"] = FRAME
        case.server.extra_routes["/go"] = go_route(go)
        for i in range(DOWNLOADS):
            case.server.extra_routes[f"/dl/stranger-{i}.txt"] = attachment(f"stranger-{i}.txt")
        case.report(where=lambda r: r.get("page") == "tick" and r["answered"] > 0)
        go.set()
        # What the test sees, in order: the downloads the engine started and
        # those that landed, the file manager's calls, the folder opened after
        # a call it never answered, and how many of the web app's calls were
        # answered. (The engine drops a few of the frame's clicks that come
        # too close together; every download it starts must land.)
        def requested():
            return {p.rsplit("/", 1)[1] for _, p in list(case.server.requests) if "/dl/" in p}

        def landed():
            return {f.name for f in case.env.downloads.iterdir()}
        ticks = []
        first_file = last_file = None
        count = 0
        deadline = time.time() + harness.WAIT
        while time.time() < deadline:
            while not case.reports.empty():
                r = case.reports.get()
                if r.get("page") == "tick":
                    ticks.append((r["at"], r["answered"]))
            now = len(landed())
            if now and first_file is None:
                first_file = time.time()
            if now > count:
                count, last_file = now, time.time()
            calls = len(bus.calls())
            fallbacks = sum(o.rstrip("/").endswith("Downloads") for o in case.env.opened_lines())
            if (last_file and fallbacks and fallbacks >= calls
                    and time.time() - last_file > 3 * INTERVAL):
                break
            time.sleep(0.02)
        started = requested()
        case.check(len(started) >= DOWNLOADS // 2 and landed() == started,
                   f"every download the frame started lands: {len(started)} started, "
                   f"missing {sorted(started - landed())}")
        calls = bus.calls()
        fallbacks = sum(o.rstrip("/").endswith("Downloads") for o in case.env.opened_lines())
        case.check(calls and fallbacks == len(calls),
                   f"the file manager is asked and, as it never answers, the folder is opened "
                   f"each time: {len(calls)} calls, {fallbacks} folders")
        # The web app's calls are answered in the 1.5 s after the file manager
        # got the first call, while it holds it and the shell still waits for
        # its answer (the shell's bound is 2 s): page and file manager tell the
        # time by the same clock.
        if calls:
            at = calls[0][0]
            before = max([n for t, n in ticks if t <= at], default=0)
            within = max([n for t, n in ticks if t <= at + 1.5], default=0)
            case.check(within - before >= 3,
                       f"the web app's calls are answered while the file manager holds the "
                       f"shell's call: {within - before} in 1.5 s")
        spread = (last_file - first_file) if last_file and first_file else 0
        case.check(1 <= len(calls) <= 3 + spread / INTERVAL,
                   f"the folder is shown at most once an interval: {len(calls)} calls for "
                   f"{len(started)} downloads in {spread:.1f} s")
        case.check(all(c.startswith("ShowItems file://") and "/stranger-" in c for _, c in calls),
                   f"each call shows a downloaded file: {calls[:3]}")
        case.check(not any("stranger-" in o for o in case.env.opened_lines()),
                   "no file of the stranger's is opened")

# --- 2. The shell's own scheme serves only its own pages: the web app and a
# frame of another origin fetch its addresses in vain, short and long (that
# the shell's own pages load theirs, test_bridge.py shows).
PROBE = """<script>
(async function () {
  const out = {page: "%s"};
  for (const [k, url] of [["short", "zelvik://localhost/index.html"],
                          ["long", "zelvik://localhost/" + "a".repeat(1 << 20)]]) {
    try { await fetch(url, {mode: "no-cors"}); out[k] = "served"; } catch (e) { out[k] = "refused"; }
  }
  await report(out);
})();
</script>"""
with harness.Case() as case:
    case.server.extra_routes["/"] = page(
        f'<iframe src="{OTHER}/probe.html"></iframe>' + PROBE % "app", "Zelvik app")
    case.server.extra_routes["/probe.html"] = page(PROBE % "frame", "probe")
    got = {}
    while len(got) < 2:
        r = case.report(where=lambda r: r.get("page") in ("app", "frame"))
        got[r["page"]] = r
    for who, r in got.items():
        case.equal((r["short"], r["long"]), ("refused", "refused"),
                   f"{who}: the shell's scheme refuses it")

case.finish()
