"""What a document outside the grants can make the shell do costs the shell
nothing that grows with what it asks. Each row tries to break one bound of the
design's table:

  calls     its calls of any command, any size, queued by the thousand, are
            refused without the UI thread, each in the same time however many
            wait (event listeners among them);
  reveals   its downloads are shown in their folder at most once an interval,
            and the web app's own calls are answered while the file manager
            holds every call it gets;
  scheme    its requests for the shell's own scheme are refused before they
            are made;
  launches  one click gives its frame one launch of the desktop's handler,
            however many windows its handler and timers open;
  names     300 downloads under one name beside 20,000 files of that name
            leave the web app's calls as quick as they were;
  memory    150 downloads with distinct 256 KiB addresses, after 150 such,
            leave the shell no bigger.

Usage: test_strangers.py [ROW ...] (every row by default)."""
import math
import os
import statistics
import sys
import threading
import time

import harness

OTHER = "https://127.0.0.1:18449"
HTML = "text/html; charset=utf-8"
INTERVAL = 2.0  # the shell's interval between two reveals for strangers


def page(body, title):
    return (200, f'<!doctype html><html><head><meta charset="utf-8"><title>{title}</title>'
                 f'<script src="https://localhost:18443/common.js"></script></head>'
                 f'<body>{body}</body></html>', HTML, {})


def attachment(name):
    return (200, b"file\n", "text/plain", {"Content-Disposition": f'attachment; filename="{name}"'})


def go_route(ev):
    """A route that answers 200 once `ev` is set, 204 before: pages poll it to
    start their work when the test says so."""
    def route(handler):
        handler.send_body(200 if ev.is_set() else 204, b"")
    return route


WAIT_FOR_GO = """async function waitForGo(path) {
  while ((await fetch(path)).status !== 200) { await sleep(100); }
}"""

# The web app calls the shell one call after the other, timing each, and
# reports what it timed five times a second: [wall clock in s, answered, ms].
TIMED_APP = """<script>
const samples = [];
let answered = 0;
(async function () {
  for (;;) {
    const t = performance.now();
    if ("ok" in await call("profile_info", {})) { answered++; }
    samples.push([Date.now() / 1000, answered, performance.now() - t]);
    await sleep(5);
  }
})();
setInterval(function () {
  report({page: "tick", samples: samples.splice(0)});
}, 200);
</script>"""


class Ticks:
    """The web app's timed calls as its reports bring them."""

    def __init__(self, case):
        self.case = case
        self.samples = []

    def take(self):
        while not self.case.reports.empty():
            r = self.case.reports.get()
            if r.get("page") == "tick":
                self.samples.extend(r["samples"])
        return self.samples

    def until(self, seconds):
        """Waits until the samples span `seconds` from the first one."""
        deadline = time.time() + harness.WAIT
        while time.time() < deadline:
            s = self.take()
            if s and s[-1][0] - s[0][0] >= seconds:
                return s
            time.sleep(0.05)
        raise AssertionError("the web app's calls were not answered")

    def between(self, start, end):
        return [s for s in self.take() if start <= s[0] <= end]


def answered_rate(samples):
    """Calls answered per second over the samples."""
    if len(samples) < 2 or samples[-1][0] <= samples[0][0]:
        return 0
    return (samples[-1][1] - samples[0][1]) / (samples[-1][0] - samples[0][0])


def ui_cpu_ns(pid):
    """CPU time of the shell's UI thread (its main thread), from schedstat."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def calls():
    """A frame of another origin queues refused calls at once, 1,000 then
    40,000 (three rounds), of a granted command (one in 25 with 1 MiB of
    arguments) and of the event listener: the UI thread spends on them no
    more than it does quiet, and a refusal is delivered as fast with 40,000
    waiting as with 1,000 (a cost that grew with the queue would make it
    several times slower)."""
    frame = page(f"""<script>
/* Makes n calls in one turn; the refusals come in later turns, so the time
   from the last call to the last refusal is what delivering them took. */
async function burst(n, big) {{
  const all = [];
  for (let i = 0; i < n; i++) {{
    all.push(i % 2 ? call("profile_info", i % 50 === 1 ? {{big: big}} : {{n: i}})
                   : call("event.listen", {{event: "e" + i, target: null, handler: i}}));
  }}
  const t = performance.now();
  const answers = await Promise.all(all);
  return {{ms: (performance.now() - t) / n,
           refused: answers.filter(function (a) {{ return "err" in a; }}).length}};
}}
(async function () {{
  while (!window.__ZELVIK__) {{ await sleep(20); }}
  report({{page: "caller", ready: true}});
  await waitForGo("/go");
  const big = "x".repeat(1 << 20);
  const out = {{page: "caller", small: [], large: [], refused: 0, made: 0}};
  for (let round = 0; round < 3; round++) {{
    for (const [k, n] of [["small", 1000], ["large", 40000]]) {{
      const r = await burst(n, big);
      out[k].push(r.ms);
      out.refused += r.refused;
      out.made += n;
    }}
  }}
  report(out);
}})();
{WAIT_FOR_GO}
</script>""", "caller")
    go = threading.Event()
    with harness.Case() as case:
        case.server.extra_routes["/"] = page(
            f'<iframe src="{OTHER}/caller.html" style="width:10px;height:10px"></iframe>',
            "Zelvik app")
        case.server.extra_routes["/caller.html"] = frame
        case.server.extra_routes["/go"] = go_route(go)
        case.report(where=lambda r: r.get("page") == "caller" and r.get("ready"))
        pid = case.shell.proc.pid
        t0, c0 = time.monotonic(), ui_cpu_ns(pid)
        time.sleep(3)  # the quiet phase the flood is compared with
        t1, c1 = time.monotonic(), ui_cpu_ns(pid)
        go.set()
        r = case.report(where=lambda r: r.get("page") == "caller" and "made" in r)
        t2, c2 = time.monotonic(), ui_cpu_ns(pid)
        quiet = (c1 - c0) / 1e6 / (t1 - t0)
        flood = (c2 - c1) / 1e6 / (t2 - t1)
        case.equal(r["refused"], r["made"], "every call of the frame is refused")
        case.check(flood <= quiet + 50,
                   f"{r['made']} refused calls in {t2 - t1:.1f} s cost the UI thread "
                   f"{flood:.0f} ms/s against {quiet:.0f} ms/s quiet")
        small, large = min(r["small"]), min(r["large"])
        case.check(large <= 3 * max(small, 0.001),
                   f"a refusal is delivered as fast with 40,000 waiting as with 1,000: "
                   f"{large * 1000:.1f} us against {small * 1000:.1f} us (best of 3)")


def reveals():
    """A frame of another origin downloads 40 files over about 10 s while the
    file manager holds every call it gets."""
    downloads = 40
    frame = page(f"""<script>
(async function () {{
  await waitForGo("/go");
  for (let i = 0; i < {downloads}; i++) {{
    const a = document.createElement("a");
    a.href = "/dl/stranger-" + i + ".txt";
    a.download = "";
    document.body.appendChild(a);
    a.click();
    await sleep(250);
  }}
}})();
{WAIT_FOR_GO}
</script>""", "downloads")
    with harness.FileManagerBus("hold") as bus:
        go = threading.Event()
        with harness.Case(shell_env={"DBUS_SESSION_BUS_ADDRESS": bus.address}) as case:
            case.server.extra_routes["/"] = page(
                f'<iframe src="{OTHER}/downloads.html" style="width:10px;height:10px"></iframe>'
                + TIMED_APP, "Zelvik app")
            case.server.extra_routes["/downloads.html"] = frame
            case.server.extra_routes["/go"] = go_route(go)
            for i in range(downloads):
                case.server.extra_routes[f"/dl/stranger-{i}.txt"] = attachment(f"stranger-{i}.txt")
            ticks = Ticks(case)
            # The quiet rate of the web app's calls, before the frame starts.
            quiet = answered_rate(ticks.until(3))
            go.set()

            # What the test sees, in order: the downloads the engine started
            # and those that landed, the file manager's calls, the folder
            # opened after a call it never answered. (The engine drops a
            # click that comes too close to another; every download it starts
            # must land.)
            def requested():
                return {p.rsplit("/", 1)[1] for _, p in list(case.server.requests) if "/dl/" in p}

            def landed():
                return {f.name for f in case.env.downloads.iterdir()}
            first_file = last_file = None
            count = 0
            deadline = time.time() + harness.WAIT
            while time.time() < deadline:
                ticks.take()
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
            case.check(len(started) >= downloads // 2 and landed() == started,
                       f"every download the frame started lands: {len(started)} started, "
                       f"missing {sorted(started - landed())}")
            calls = bus.calls()
            fallbacks = sum(o.rstrip("/").endswith("Downloads") for o in case.env.opened_lines())
            case.check(calls and fallbacks == len(calls),
                       f"the file manager is asked and, as it never answers, the folder is "
                       f"opened each time: {len(calls)} calls, {fallbacks} folders")
            # The web app's calls are answered in the 1.5 s after the file
            # manager got the first call, while it holds it and the shell
            # still waits for its answer (the shell's bound is 2 s), at a
            # good part of their quiet rate: page and file manager tell the
            # time by the same clock. (A reveal that waited on the UI thread
            # lets a handful through.)
            if calls:
                at = calls[0][0]
                held = ticks.between(at, at + 1.5)
                rate = answered_rate(held)
                case.check(held and held[-1][0] - held[0][0] >= 1.0 and rate >= quiet / 4,
                           f"the web app's calls are answered while the file manager holds the "
                           f"shell's call: {rate:.0f}/s against {quiet:.0f}/s quiet")
            # The first reveal comes at once, then at most one an interval
            # while files come (a little slack for the test's own polling).
            spread = (last_file - first_file) if last_file and first_file else 0
            bound = 1 + math.ceil((spread + 0.3) / INTERVAL)
            case.check(1 <= len(calls) <= bound,
                       f"the folder is shown at most once an interval: {len(calls)} calls for "
                       f"{len(started)} downloads in {spread:.1f} s (at most {bound})")
            case.check(all(c.startswith("ShowItems file://") and "/stranger-" in c
                           for _, c in calls),
                       f"each call shows a downloaded file: {calls[:3]}")
            case.check(not any("stranger-" in o for o in case.env.opened_lines()),
                       "no file of the stranger's is opened")


def scheme():
    """The shell's own scheme serves only its own pages: the web app and a frame
    of another origin fetch its addresses in vain, short and long (that the
    shell's own pages load theirs, test_bridge.py shows)."""
    probe = """<script>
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
            f'<iframe src="{OTHER}/probe.html"></iframe>' + probe % "app", "Zelvik app")
        case.server.extra_routes["/probe.html"] = page(probe % "frame", "probe")
        got = {}
        while len(got) < 2:
            r = case.report(where=lambda r: r.get("page") in ("app", "frame"))
            got[r["page"]] = r
        for who, r in got.items():
            case.equal((r["short"], r["long"]), ("refused", "refused"),
                       f"{who}: the shell's scheme refuses it")


def launches():
    """A frame of another origin that fills the window opens 50 windows on
    each click, 25 in its click handler and 25 from a chain of timers after
    it; two clicks give it two launches. The web app's own five opens, without
    any gesture, all go to the desktop."""
    opens = 50
    frame = page(f"""<style>html,body{{margin:0;height:100%}}</style>
<script>
let clicks = 0;
document.addEventListener("click", function (e) {{
  if (!e.isTrusted) {{ return; }}
  const c = ++clicks;
  for (let i = 0; i < {opens} / 2; i++) {{ window.open("{OTHER}/launch-" + c + "-" + i, "_blank"); }}
  let n = {opens} / 2;
  (function chain() {{
    if (n >= {opens}) {{ report({{page: "launcher", clicks: c}}); return; }}
    window.open("{OTHER}/launch-" + c + "-" + n++, "_blank");
    setTimeout(chain, 20);
  }})();
}});
report({{page: "launcher", ready: true}});
</script>""", "launcher")
    app = page(f"""<style>html,body{{margin:0;height:100%}}
iframe{{border:0;width:100%;height:100%;display:block}}</style>
<iframe src="{OTHER}/launcher.html"></iframe>
<script>
(async function () {{
  await waitForGo("/go");
  for (let i = 1; i <= 5; i++) {{ window.open("https://localhost:18443/app-open-" + i, "_blank"); }}
}})();
{WAIT_FOR_GO}
</script>""", "Zelvik app")
    go = threading.Event()
    with harness.Case() as case:
        case.server.extra_routes["/"] = app
        case.server.extra_routes["/launcher.html"] = frame
        case.server.extra_routes["/go"] = go_route(go)
        case.report(where=lambda r: r.get("page") == "launcher" and r.get("ready"))
        win = harness.find_window("Zelvik")

        def launched():
            return [o for o in case.env.opened_lines() if "/launch-" in o]
        for c in (1, 2):
            harness.click(win, 300, 300)
            case.report(where=lambda r, c=c: r.get("page") == "launcher" and r.get("clicks") == c)
            # The launch of this click has reached the desktop before the next
            # click (one still waiting would drop the next).
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and not any(f"/launch-{c}-" in o for o in launched()):
                time.sleep(0.05)
        # The web app's opens go to the desktop after every request of the
        # frame's: once they are there, so is whatever the frame got.
        go.set()
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and sum("/app-open-" in o for o in case.env.opened_lines()) < 5:
            time.sleep(0.05)
        time.sleep(1)  # a launch that came late would show here
        opened = case.env.opened_lines()
        case.equal(sorted(o.split("/launch-")[1].split("-")[0] for o in launched()), ["1", "2"],
                   f"each click gives the frame one launch of its {opens} windows ({len(launched())} "
                   f"launched)")
        case.equal(sorted(o.rsplit("/", 1)[1] for o in opened if "/app-open-" in o),
                   [f"app-open-{i}" for i in range(1, 6)],
                   "the web app's own opens all go to the desktop, without a gesture")
        log = case.env.log_text()
        refusals = log.count("[Window] Bỏ qua cửa sổ mới: " + OTHER + "/launch-")
        case.check(1 <= refusals <= 2,
                   f"the refused windows are logged once per click: {refusals} records")


def names():
    """300 downloads named flood.txt by a frame of another origin, beside
    20,000 files of that name already in Downloads: the web app's median call
    stays within 3 times its quiet median."""
    seeded, downloads = 20000, 300
    frame = page(f"""<script>
(async function () {{
  await waitForGo("/go");
  for (let i = 0; i < {downloads}; i++) {{
    const a = document.createElement("a");
    a.href = "/dl/flood.txt?" + i;
    a.download = "";
    document.body.appendChild(a);
    a.click();
    a.remove();
    await sleep(40);
  }}
}})();
{WAIT_FOR_GO}
</script>""", "flood")
    go = threading.Event()
    case = harness.Case()
    (case.env.downloads / "flood.txt").write_bytes(b"old\n")
    for n in range(2, seeded + 1):
        (case.env.downloads / f"flood ({n}).txt").write_bytes(b"old\n")
    with case:
        case.server.extra_routes["/"] = page(
            f'<iframe src="{OTHER}/flood.html" style="width:10px;height:10px"></iframe>'
            + TIMED_APP, "Zelvik app")
        case.server.extra_routes["/flood.html"] = frame
        case.server.extra_routes["/go"] = go_route(go)
        case.server.extra_routes["/dl/flood.txt"] = attachment("flood.txt")
        ticks = Ticks(case)
        quiet_from = ticks.until(3)[0][0]
        go.set()
        started_at = time.time()
        quiet = [ms for at, _, ms in ticks.between(quiet_from, started_at)]

        def requested():
            return sum("/dl/flood.txt" in p for _, p in list(case.server.requests))

        def new_files():
            return len(os.listdir(case.env.downloads)) - seeded
        # Every download the engine started has landed, and no more come.
        deadline = time.time() + harness.WAIT
        last_change, last = time.time(), (0, 0)
        while time.time() < deadline:
            ticks.take()
            now = (requested(), new_files())
            if now != last:
                last_change, last = time.time(), now
            if now[0] >= downloads // 2 and now[0] == now[1] and time.time() - last_change > 2:
                break
            time.sleep(0.05)
        busy = [ms for at, _, ms in ticks.between(started_at, last_change)]
        case.check(last[0] >= downloads // 2 and last[0] == last[1],
                   f"every download lands under a name of its own: {last[0]} started, "
                   f"{last[1]} landed")
        quiet_median = statistics.median(quiet) if quiet else 0
        busy_median = statistics.median(busy) if busy else float("inf")
        # performance.now() is coarse in a page: a quiet median may read 0.
        case.check(busy_median <= 3 * max(quiet_median, 1.0),
                   f"the web app's median call while {last[0]} downloads land beside {seeded} "
                   f"files of their name: {busy_median:.2f} ms against {quiet_median:.2f} ms quiet "
                   f"({len(busy)} and {len(quiet)} calls)")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory():
    """data: downloads by a frame of another origin, each address 256 KiB and
    distinct, in two batches of 150: the second grows the shell by less than
    20 MiB for 150 (what it kept of each address would be 0.3 MiB a download).
    The first batch brings the allocators to the height that downloads in
    flight at once take them to, which they keep; what the second adds on top
    is what the shell holds on to."""
    downloads, size = 150, 256 * 1024
    frame = page(f"""<script>
async function batch(tag) {{
  await waitForGo("/go-" + tag);
  const fill = "x".repeat({size});
  for (let i = 0; i < {downloads}; i++) {{
    /* Each from a frame of its own: a click in a frame that is still
       starting the last download cancels that one, and the engine keeps
       some of each cancelled address (a bare WebKitGTK as much). */
    const f = document.createElement("iframe");
    f.style.display = "none";
    document.body.appendChild(f);
    const a = f.contentDocument.createElement("a");
    a.href = "data:text/plain," + tag + String(i).padStart(6, "0") + fill.slice(7);
    a.download = "mem-" + tag + ".txt";
    f.contentDocument.body.appendChild(a);
    a.click();
    setTimeout(function () {{ f.remove(); }}, 5000);
    await sleep(100);
  }}
  report({{page: "memory", done: tag}});
}}
(async function () {{ await batch("a"); await batch("b"); }})();
{WAIT_FOR_GO}
</script>""", "memory")
    app = page(f"""<iframe src="{OTHER}/memory.html" style="width:10px;height:10px"></iframe>
<script>
async function download(name) {{
  await waitForGo("/" + name);
  const a = document.createElement("a");
  a.href = "/dl/" + name + ".txt";
  a.download = "";
  document.body.appendChild(a);
  a.click();
}}
(async function () {{ await download("mark-a"); await download("mark-b"); }})();
{WAIT_FOR_GO}
</script>""", "Zelvik app")
    events = {name: threading.Event() for name in ("go-a", "go-b", "mark-a", "mark-b")}
    # The sanitizer keeps freed memory aside for a while to catch its use (its
    # quarantine, up to 256 MiB): without it, the resident size is what the
    # shell holds.
    env = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"}
    with harness.FileManagerBus(0) as bus:
        with harness.Case(shell_env={"DBUS_SESSION_BUS_ADDRESS": bus.address, **env}) as case:
            case.server.extra_routes["/"] = app
            case.server.extra_routes["/memory.html"] = frame
            for name, ev in events.items():
                case.server.extra_routes[f"/{name}"] = go_route(ev)
                if name.startswith("mark-"):
                    case.server.extra_routes[f"/dl/{name}.txt"] = attachment(f"{name}.txt")

            def landed(tag):
                return len([f for f in os.listdir(case.env.downloads) if f.startswith(f"mem-{tag}")])

            def batch(tag):
                """Runs one batch; once the web app's own download after it is
                revealed (at once, as the web app's own) and no file of the
                batch has come for 3 s, the shell has heard every download of
                the batch that the engine started finish. Returns how many
                landed (the engine drops a click that comes too close to
                another on a busy machine)."""
                events[f"go-{tag}"].set()
                case.report(where=lambda r: r.get("page") == "memory" and r.get("done") == tag)
                events[f"mark-{tag}"].set()
                deadline = time.time() + harness.WAIT
                seen, since = -1, time.time()
                while time.time() < deadline:
                    revealed = any(f"/mark-{tag}.txt" in c for _, c in bus.calls())
                    now = landed(tag)
                    if now != seen:
                        seen, since = now, time.time()
                    if revealed and time.time() - since > 3:
                        break
                    time.sleep(0.05)
                case.check(revealed, f"batch {tag}: the web app's download after it is revealed")
                return seen

            batch("a")
            before = rss_kib(case.shell.proc.pid)
            n = batch("b")
            after = rss_kib(case.shell.proc.pid)
            case.check(n >= downloads // 2, f"the second batch lands: {n} of {downloads}")
            bound = 20 * 1024 * n / downloads
            case.check(after - before < bound,
                       f"{n} downloads with distinct {size // 1024} KiB addresses grow the shell by "
                       f"{(after - before) / 1024:.1f} MiB ({before // 1024} to {after // 1024} MiB;"
                       f" at most {bound / 1024:.1f} MiB: 20 MiB for {downloads})")


ROWS = {"calls": calls, "reveals": reveals, "scheme": scheme, "launches": launches, "names": names,
        "memory": memory}
for row in sys.argv[1:] or list(ROWS):
    print(f"--- {row}", flush=True)
    ROWS[row]()
if harness.FAILURES:
    print(f"{len(harness.FAILURES)} check(s) failed", flush=True)
    sys.exit(1)
