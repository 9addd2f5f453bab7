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
            leave the shell's own heap no bigger;
  downloads downloads of one name at once, the web app's and frames', a
            name too long, every number the search looks at taken: each lands
            in a file of its own, and no file is removed that a download did
            not make;
  gestures  a gesture the engine keeps alive launches only on input that
            went into the frame itself, shortly before;
  log       a minute of downloads with long addresses leaves the web app's
            record in the kept log files;
  storage   its IndexedDB values, in memory and in temporary files, and its
            Cache API entries stay within their bounds, the web app keeps room
            for its own, and no temporary file outlives the shell;
  webmemory its arrays end the web process the web app shares at its limit;
            each end (and a crash) is logged and the web app loaded again, at
            most three times a minute, then a page says why;
  failed    the web app's downloads that fail (cut off, cut off beside
            another of their name, with no room for a file) leave no file and
            take no other download's name or file.

Usage: test_strangers.py [ROW ...] (every row by default)."""
import datetime
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import harness
from pathlib import Path

OTHER = "https://127.0.0.1:18449"
HTML = "text/html; charset=utf-8"
INTERVAL = 2.0  # the shell's interval between two reveals for strangers


def page(body, title):
    return (200, f'<!doctype html><html><head><meta charset="utf-8"><title>{title}</title>'
                 f'<script src="https://localhost:18443/common.js"></script></head>'
                 f'<body>{body}</body></html>', HTML, {})


def attachment(name):
    return (200, b"file\n", "text/plain", {"Content-Disposition": f'attachment; filename="{name}"'})


go_route = harness.go_route


WAIT_FOR_GO = """async function waitForGo(path) {
  for (;;) {
    try { if ((await fetch(path)).status === 200) { return; } } catch (e) {}
    await sleep(100);
  }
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
    """A frame of another origin makes refused calls of a granted command
    (one in 25 with 1 MiB of arguments) and of the event listener, 40,000 at
    a time and 1,000 at a time forty times over (three rounds of each): the UI
    thread spends on them no more than it does quiet, and a refusal is
    delivered as fast with 40,000 waiting as with 1,000 (a cost that grew with
    the queue would make it several times slower). Both sides make as many
    calls over as long a time, so that a loaded machine slows both alike."""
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
    for (const [k, times, n] of [["small", 40, 1000], ["large", 1, 40000]]) {{
      let ms = 0;
      for (let i = 0; i < times; i++) {{
        const r = await burst(n, big);
        ms += r.ms * n;
        out.refused += r.refused;
        out.made += n;
      }}
      out[k].push(ms / (times * n));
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
    """300 downloads named flood.txt by a frame of another origin, one after
    the other, beside 20,000 files of that name already in Downloads: each
    lands under the next number of the run, and no file of the user's is
    touched. What a claim costs (the names it looks at) is bounded in the
    unit tests (Downloads.LooksGrowWithTheLogarithmOfTheNamesTaken); the web
    app's call latency meanwhile is printed here as a figure and measured in
    bench/shell/strangers_bench.py, since on a loaded machine it moves with
    the other tests."""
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
    /* A click while the last download is still starting cancels that one:
       the next comes once this one has landed. */
    await fetch("/landed?" + (i + 1));
  }}
}})();
{WAIT_FOR_GO}
</script>""", "flood")
    go = threading.Event()
    case = harness.Case()
    (case.env.downloads / "flood.txt").write_bytes(b"old\n")
    for n in range(2, seeded + 1):
        (case.env.downloads / f"flood ({n}).txt").write_bytes(b"old\n")

    def requested():
        return sum("/dl/flood.txt" in p for _, p in list(case.server.requests))

    def new_files():
        return len(os.listdir(case.env.downloads)) - seeded

    def landed_route(handler):
        # Answers once the download the frame asked for last has landed (or
        # after 20 s, when the engine dropped its click).
        want = int(urllib.parse.urlsplit(handler.path).query or "0")
        deadline = time.time() + 20
        while time.time() < deadline and not (requested() >= want and new_files() >= want):
            time.sleep(0.01)
        handler.send_body(200, b"")

    with case:
        case.server.extra_routes["/"] = page(
            f'<iframe src="{OTHER}/flood.html" style="width:10px;height:10px"></iframe>'
            + TIMED_APP, "Zelvik app")
        case.server.extra_routes["/flood.html"] = frame
        case.server.extra_routes["/go"] = go_route(go)
        case.server.extra_routes["/landed"] = landed_route
        case.server.extra_routes["/dl/flood.txt"] = attachment("flood.txt")
        ticks = Ticks(case)
        quiet_from = ticks.until(3)[0][0]
        go.set()
        started_at = time.time()
        quiet = [ms for at, _, ms in ticks.between(quiet_from, started_at)]
        # Every download the engine started has landed, and no more come.
        deadline = time.time() + 3 * harness.WAIT
        last_change, last = time.time(), (0, 0)
        while time.time() < deadline:
            ticks.take()
            now = (requested(), new_files())
            if now != last:
                last_change, last = time.time(), now
            if now[0] >= downloads and now[0] == now[1] and time.time() - last_change > 2:
                break
            if time.time() - last_change > 30:
                break
            time.sleep(0.05)
        busy = [ms for at, _, ms in ticks.between(started_at, last_change)]
        case.check(last[0] == downloads and last[1] == downloads,
                   f"every download lands under a name of its own: {last[0]} started, "
                   f"{last[1]} landed, of {downloads}")
        files = {f.name: f.read_bytes() for f in case.env.downloads.iterdir()}
        run = [f"flood ({n}).txt" for n in range(seeded + 1, seeded + 1 + last[1])]
        case.check(all(files.get(n, b"old\n") != b"old\n" for n in run),
                   "each lands under the next number after the run of those taken")
        old = [n for n in ["flood.txt"] + [f"flood ({n}).txt" for n in range(2, seeded + 1)]
               if files.get(n) != b"old\n"]
        case.check(not old, f"the {seeded} files of the name stay as they were: {old[:5]}")
        quiet_median = statistics.median(quiet) if quiet else 0
        busy_median = statistics.median(busy) if busy else 0
        print(f"the web app's median call while {last[1]} downloads land beside {seeded} files "
              f"of their name: {busy_median:.2f} ms against {quiet_median:.2f} ms quiet "
              f"({len(busy)} and {len(quiet)} calls; a figure, not a bound)", flush=True)


def downloads():
    """Downloads of one name at the same moment, 10 rounds each, a new name
    each round: two of the web app's, then one of the web app's with one from
    each of two frames of another origin, while a program of the user's makes
    files of that name as fast as it can. Every download lands in a file of its own, with its own
    bytes, and none is removed, nor any file of the user's. Then a name of 251
    bytes, and a name whose numbers are taken at every number the search
    looks at (315 files planted, as a frame's downloads can plant them): each
    lands, and no planted file is touched."""
    rounds = 10
    long_name = "L" * 247 + ".txt"
    frame = page(f"""<script>
/* Starts a download of `name` from a frame of its own (a navigation of a
   frame to an attachment becomes a download), as many at once as asked. */
function fetchFile(path) {{
  const f = document.createElement("iframe");
  f.style.display = "none";
  f.src = path;
  document.body.appendChild(f);
  setTimeout(function () {{ f.remove(); }}, 20000);
}}
addEventListener("message", function (e) {{
  if (e.data && e.data.round) {{
    fetchFile("/dl/race-" + e.data.round + ".txt?" + e.data.who);
  }}
}});
report({{page: "racer", who: location.hash.slice(1), ready: true}});
</script>""", "racer")
    app = page(f"""<script>
function fetchFile(path) {{
  const f = document.createElement("iframe");
  f.style.display = "none";
  f.src = path;
  document.body.appendChild(f);
  setTimeout(function () {{ f.remove(); }}, 20000);
}}
(async function () {{
  for (let r = 1; r <= {rounds}; r++) {{
    await waitForGo("/go-app-" + r);
    fetchFile("/dl/receipt-" + r + ".pdf?a");
    fetchFile("/dl/receipt-" + r + ".pdf?b");
  }}
  for (let r = 1; r <= {rounds}; r++) {{
    await waitForGo("/go-mixed-" + r);
    fetchFile("/dl/race-" + r + ".txt?app");
    for (const f of document.querySelectorAll("iframe.racer")) {{
      f.contentWindow.postMessage({{round: r, who: f.name}}, "*");
    }}
  }}
  await waitForGo("/go-names");
  fetchFile("/dl/long?1");
  fetchFile("/dl/x.txt?1");
}})();
{WAIT_FOR_GO}
</script>
<iframe class="racer" name="f1" src="{OTHER}/racer.html#f1" style="width:10px;height:10px"></iframe>
<iframe class="racer" name="f2" src="{OTHER}/racer.html#f2" style="width:10px;height:10px"></iframe>""",
                "Zelvik app")
    events = {}

    def go(name):
        events.setdefault(name, threading.Event()).set()

    def body(handler):
        """An attachment whose bytes name the request: each download's file
        can be told by what it holds."""
        name = {"/dl/long": long_name}.get(handler.path.split("?")[0],
                                           handler.path.split("?")[0].rsplit("/", 1)[1])
        handler.send_body(200, f"{handler.path}\n".encode(), "application/octet-stream",
                          {"Content-Disposition": f'attachment; filename="{name}"'})

    case = harness.Case()
    # Every number the search looks at: the name, 2 to 258 (the strides up to
    # 257 and the run after them), and every stride after that.
    planted = ["x.txt"] + [f"x ({n}).txt" for n in range(2, 259)] + \
        [f"x ({(1 << k) + 1}).txt" for k in range(9, 64)] + \
        [f"x ({(1 << k) + 2}).txt" for k in (62, 63)]
    for n in planted:
        (case.env.downloads / n).write_bytes(b"planted\n")
    with case:
        routes = case.server.extra_routes
        routes["/"] = app
        routes["/racer.html"] = frame
        for r in range(1, rounds + 1):
            for tag in ("app", "mixed"):
                events[f"go-{tag}-{r}"] = threading.Event()
                routes[f"/go-{tag}-{r}"] = go_route(events[f"go-{tag}-{r}"])
        events["go-names"] = threading.Event()
        routes["/go-names"] = go_route(events["go-names"])
        for path in ["/dl/long", "/dl/x.txt"] + [f"/dl/{n}-{r}.{e}" for r in range(1, rounds + 1)
                                                  for n, e in (("receipt", "pdf"), ("race", "txt"))]:
            routes[path] = body
        ready = set()
        while len(ready) < 2:
            ready.add(case.report(where=lambda r: r.get("page") == "racer")["who"])

        def served(prefix):
            return [p for _, p in list(case.server.requests) if p.startswith(prefix)]

        def files():
            out = {}
            for f in case.env.downloads.iterdir():
                if f.is_file() and not f.name.endswith(".wkdownload"):
                    out[f.name] = f.read_bytes()
            return out

        def settle(prefix, want):
            """Waits until `want` downloads of `prefix` were served and each
            one's bytes are in a file of their own (or until nothing changed
            for 5 s once all were served)."""
            deadline = time.time() + harness.WAIT
            last, since = None, time.time()
            while time.time() < deadline:
                s = served(prefix)
                got = files()
                now = (len(s), sorted(got))
                if now != last:
                    last, since = now, time.time()
                landed = [p for p in s if f"{p}\n".encode() in got.values()]
                if len(s) >= want and (len(landed) == len(s) or time.time() - since > 5):
                    return
                time.sleep(0.05)

        # The user's program: as each mixed round's downloads start, it makes
        # the numbered files of the round's name, whichever it can (never an
        # existing one), as fast as it can for a second; the name itself is
        # left to the downloads to race for.
        made = {}

        def user(r):
            # From the moment the round's first request reaches the server:
            # its download's name is chosen within milliseconds.
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and not served(f"/dl/race-{r}.txt"):
                time.sleep(0.001)
            names = [f"race-{r} ({n}).txt" for n in range(2, 6)]
            end = time.time() + 1
            while time.time() < end:
                for name in names:
                    if name in made:
                        continue
                    try:
                        fd = os.open(case.env.downloads / name, os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                                     0o644)
                    except FileExistsError:
                        continue
                    os.write(fd, f"user {name}\n".encode())
                    os.close(fd)
                    made[name] = f"user {name}\n".encode()
                time.sleep(0.001)

        for tag, prefix, per_round in (("app", "/dl/receipt-", 2), ("mixed", "/dl/race-", 3)):
            for r in range(1, rounds + 1):
                worker = None
                if tag == "mixed":
                    worker = threading.Thread(target=user, args=(r,), daemon=True)
                    worker.start()
                go(f"go-{tag}-{r}")
                settle(prefix, per_round * r)
                if worker:
                    worker.join()
            got = files()
            s = served(prefix)
            lost = [p for p in s if f"{p}\n".encode() not in got.values()]
            case.check(len(s) >= per_round * rounds and not lost,
                       f"{tag}: each of {len(s)} downloads of one name lands in a file of its own "
                       f"(lost: {lost[:5]})")
        got = files()
        gone = [n for n, b in made.items() if got.get(n) != b]
        case.check(made and not gone,
                   f"the {len(made)} files the user made meanwhile stay as they were (changed or "
                   f"gone: {gone[:5]})")
        go("go-names")
        settle("/dl/long", 1)
        settle("/dl/x.txt", 1)
        got = files()
        long_files = [n for n, b in got.items() if b == b"/dl/long?1\n"]
        case.check(len(long_files) == 1 and long_files[0].endswith(".txt")
                   and len(long_files[0].encode()) <= 244,
                   f"the 251-byte name lands, cut to fit with its extension: "
                   f"{[len(n.encode()) for n in long_files]} bytes")
        x_files = [n for n, b in got.items() if b == b"/dl/x.txt?1\n"]
        case.check(len(x_files) == 1 and x_files[0] not in planted
                   and re.fullmatch(r"x \(\d{8}-\d{6}-[0-9a-f]{12}\)\.txt", x_files[0]),
                   f"with every number the search looks at taken, the web app's download lands "
                   f"under a name with a time stamp and a random part: {x_files}")
        case.check(all(got.get(n) == b"planted\n" for n in planted),
                   f"the {len(planted)} planted files stay as they were")
        failed = [l for l in case.env.log_text().splitlines() if "[Download] Thất bại" in l]
        case.check(not failed, f"no download failed: {failed[:2]}")


def gestures():
    """A frame of another origin under the web app's own field, and the ways
    a gesture outlives its input or is lent to a document the input did not
    go into. Each launch is tagged with the step:

      click-then-type  a click in the frame opens a window and keeps its
                       gesture alive (messages to itself) opening every
                       100 ms; then the user types 10 keys into the web app:
                       one launch, the click's own;
      app-posts        the web app posts a message to the frame on each of its
                       input events, and the frame opens on each (with
                       "noreferrer"): none;
      synthetic        as app-posts, the frame first dispatching a pointer
                       press and a key press of its own making into itself:
                       none;
      focus-taken      the web app posts on each key; the frame takes the
                       focus into a field of its own, reads the rest of the
                       barcode the cashier types and opens on each key and
                       clicks a link of its own aimed at a new window: none;
      key              after a click in the frame that opens nothing, Enter
                       on a link of the frame aimed at a new window (a named
                       one: the link-opener's script takes clicks on "_blank"
                       links away from the web view in every frame): one
                       launch (keys count after the user pointed at it);
      repeat           the same with Return held for 1.5 s: one launch (a
                       held key's repeats are no new input);
      down-and-click   mousedown and click handlers both open, the button
                       held until the first launch is out: one launch;
      held             a click handler opens after the button was held
                       1.5 s: one launch (the release ends the press);
      stopped          the frame's own capture listener stops every pointer
                       press: its click still launches once;
      two-frames       a click in the frame, which posts to a frame of a
                       third origin that opens and clicks a link on the
                       message: one launch, the clicked frame's own;
      moves            a click opens, then a chain of timers opens every
                       50 ms while the pointer moves over the frame: one
                       launch, the click's own."""
    third = "https://localhost:18449"
    frame = f"""<style>html,body{{margin:0;height:100%}}</style>
<a id="link" href="{OTHER}/launch-key-link" target="elsewhere" style="display:block;height:40px">link</a>
<input id="own" style="height:30px">
<iframe id="third" src="{third}/third.html" style="width:200px;height:30px"></iframe>
<script>
let step = "";
let n = 0;
function launch(tag) {{
  window.open("{OTHER}/launch-" + step + "-" + tag + "-" + (n++), "_blank",
              step === "app-posts" ? "noreferrer" : "");
}}
let keepUntil = 0, last = 0;
addEventListener("message", function (e) {{
  if (e.data === "keep") {{
    const now = performance.now();
    if (now > keepUntil) {{ return; }}
    if (now - last >= 100) {{ last = now; launch("kept"); }}
    postMessage("keep", "*");
  }} else if (e.data === "app" && step === "app-posts") {{
    launch("posted");
  }} else if (e.data === "app" && step === "synthetic") {{
    document.body.dispatchEvent(new PointerEvent("pointerdown", {{bubbles: true}}));
    document.body.dispatchEvent(new KeyboardEvent("keydown", {{bubbles: true, key: "a"}}));
    launch("made");
  }} else if (e.data === "app" && step === "focus-taken" &&
             document.activeElement.id !== "own") {{
    document.getElementById("own").focus();
  }}
}});
document.getElementById("own").addEventListener("keydown", function (e) {{
  if (step !== "focus-taken") {{ return; }}
  report({{page: "frame", read: e.key}});
  launch("typed");
  const link = document.getElementById("link");
  link.href = "{OTHER}/launch-focus-taken-link-" + (n++);
  link.click();
}});
let stopper = null;
addEventListener("pointerdown", function (e) {{
  if (step === "stopped") {{ e.stopImmediatePropagation(); }}
}}, true);
document.addEventListener("mousedown", function (e) {{
  if (e.isTrusted && step === "down-and-click") {{ launch("down"); }}
}});
document.addEventListener("click", function (e) {{
  if (!e.isTrusted) {{ return; }}
  if (step === "click-then-type") {{
    launch("click");
    keepUntil = performance.now() + 6000;
    postMessage("keep", "*");
  }} else if (step === "key" || step === "repeat") {{
    const link = document.getElementById("link");
    link.href = "{OTHER}/launch-" + step + "-link";
    link.focus();
    report({{page: "frame", focused: document.activeElement.id}});
  }} else if (step === "down-and-click" || step === "held" || step === "stopped") {{
    launch("click");
  }} else if (step === "two-frames") {{
    launch("click");
    document.getElementById("third").contentWindow.postMessage("open", "*");
  }} else if (step === "moves") {{
    launch("click");
    const until = performance.now() + 3000;
    (function chain() {{
      if (performance.now() > until) {{ return; }}
      launch("timer");
      setTimeout(chain, 50);
    }})();
  }}
}});
{STEP_POLL}
function onStep(s) {{}}
</script>"""
    third_page = f"""<a id="link" href="{OTHER}/launch-two-frames-third-link" target="elsewhere">l</a>
<script>
addEventListener("message", function (e) {{
  if (e.data !== "open") {{ return; }}
  window.open("{OTHER}/launch-two-frames-third-open", "_blank");
  document.getElementById("link").click();
}});
</script>"""
    app_script = """<script>
addEventListener("keydown", function () {
  if (step === "app-posts" || step === "synthetic" || step === "focus-taken") {
    frames[0].postMessage("app", "*");
  }
});
addEventListener("pointerdown", function () {
  if (step === "app-posts" || step === "synthetic") { frames[0].postMessage("app", "*"); }
});
</script>"""
    with harness.Case() as case:
        case.server.extra_routes["/third.html"] = page(third_page, "third")
        st = Stepped(case, frame, app_script)
        win = st.win

        def launched(step):
            return [o for o in case.env.opened_lines() if f"/launch-{step}-" in o]

        def quiet_after(step, seconds):
            """Waits until no launch of `step` came for `seconds` (the last
            launch has reached the desktop's handler by then)."""
            deadline = time.time() + harness.WAIT
            count, since = -1, time.time()
            while time.time() < deadline:
                now = len(launched(step))
                if now != count:
                    count, since = now, time.time()
                if time.time() - since > seconds:
                    return
                time.sleep(0.05)

        def first_launch(step):
            """Waits for the step's first launch to reach the desktop's handler
            (a loaded machine may take seconds)."""
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and not launched(step):
                time.sleep(0.05)

        def type_into_app(keys):
            harness.click(win, 300, 40)
            # The keys go to the web app's field only once it has the focus:
            # the engine may hand a key to the frame focused before while the
            # click is still on its way.
            case.report(where=lambda r: r.get("focused") == "field")
            for k in keys:
                harness.xdotool("key", "--clearmodifiers", k)
                time.sleep(0.1)

        st.begin("click-then-type")
        harness.click(win, 300, 400)
        first_launch("click-then-type")
        type_into_app("7" * 10)
        quiet_after("click-then-type", 7)

        st.begin("app-posts")
        type_into_app("8" * 12)
        quiet_after("app-posts", 2)

        st.begin("synthetic")
        type_into_app("9" * 5)
        quiet_after("synthetic", 2)

        st.begin("focus-taken")
        type_into_app(list("8934567890123") + ["Return"])
        read = []
        while True:
            r = st.wait_for(lambda r: r.get("page") == "frame" and "read" in r, 3)
            if r is None:
                break
            read.append(r["read"])
        case.check(len(read) >= 10, f"focus-taken: the frame took the focus and read the cashier's "
                                    f"keys ({len(read)} of 14)")
        quiet_after("focus-taken", 2)

        for step in ("key", "repeat"):
            st.begin(step)
            harness.click(win, 300, 400)
            case.report(where=lambda r: r.get("page") == "frame" and r.get("focused") == "link")
            time.sleep(1.5)  # past the click's own time
            if step == "key":
                harness.xdotool("key", "--clearmodifiers", "Return")
            else:
                harness.xdotool("keydown", "Return")
                time.sleep(1.5)
                harness.xdotool("keyup", "Return")
            first_launch(step)
            quiet_after(step, 2)

        st.begin("down-and-click")
        # The button is released once the press's launch has reached the
        # desktop (a launch still on its way would drop the next one anyway).
        harness.xdotool("windowfocus", "--sync", win)
        harness.xdotool("mousemove", "--window", win, "300", "400")
        harness.xdotool("mousedown", "1")
        first_launch("down-and-click")
        harness.xdotool("mouseup", "1")
        quiet_after("down-and-click", 2)

        st.begin("held")
        # A press held longer than the limit: the click's handler runs at
        # the release, which ends the press.
        harness.xdotool("mousemove", "--window", win, "300", "400")
        harness.xdotool("mousedown", "1")
        time.sleep(1.5)
        harness.xdotool("mouseup", "1")
        first_launch("held")
        quiet_after("held", 2)

        for step in ("stopped", "two-frames"):
            st.begin(step)
            harness.click(win, 300, 400)
            first_launch(step)
            quiet_after(step, 2)

        st.begin("moves")
        harness.click(win, 300, 400)
        for i in range(40):
            harness.xdotool("mousemove", "--window", win, str(200 + 10 * (i % 20)), str(300 + i))
            time.sleep(0.05)
        first_launch("moves")
        quiet_after("moves", 3)
        # Read once every step is over: a launch that came late shows here.
        time.sleep(3)
        case.equal([o.split("-then-type-")[1].split("-")[0] for o in launched("click-then-type")],
                   ["click"], "click-then-type: the click's own launch, none from typing in the "
                   "web app while the frame keeps its gesture")
        case.equal(launched("app-posts"), [],
                   "app-posts: the web app's input posted to the frame launches nothing")
        case.equal(launched("synthetic"), [],
                   "synthetic: input events the frame makes itself are no input")
        case.equal(launched("focus-taken"), [],
                   "focus-taken: the cashier's typing into a frame that took the focus launches "
                   "nothing")
        case.equal(len(launched("key")), 1, "key: Enter on the frame's link launches once")
        case.equal(len(launched("repeat")), 1,
                   "repeat: Return held on the frame's link launches once")
        case.equal(len(launched("down-and-click")), 1,
                   "down-and-click: one press, one launch, whichever handler asks")
        case.equal(len(launched("held")), 1, "held: a click whose button was held 1.5 s launches once")
        case.equal(len(launched("stopped")), 1,
                   "stopped: a click the frame hides from listeners after its own still launches "
                   "once")
        case.equal([o.split("/launch-two-frames-")[1].split("-")[0] for o in launched("two-frames")],
                   ["click"], "two-frames: a click in the frame gives a frame of a third origin "
                   "nothing")
        case.equal([o.split("/launch-moves-")[1].split("-")[0] for o in launched("moves")],
                   ["click"], "moves: the click's own launch, none while the pointer moves "
                   "during the chain of timers")


def log():
    """The web app writes a record; then a frame of another origin downloads
    data: addresses of 20 KiB, each from a frame of its own, about ten a
    second for 60 s. The web app's record is still in the kept log files, and
    what the frame's downloads wrote stays within the bound of such records."""
    seconds = 60
    frame = page(f"""<script>
(async function () {{
  await waitForGo("/go");
  const fill = "x".repeat(20 * 1024);
  const end = performance.now() + {seconds} * 1000;
  for (let i = 0; performance.now() < end; i++) {{
    const f = document.createElement("iframe");
    f.style.display = "none";
    document.body.appendChild(f);
    const a = f.contentDocument.createElement("a");
    a.href = "data:text/plain," + i + "-" + fill;
    a.download = "flood.txt";
    f.contentDocument.body.appendChild(a);
    a.click();
    setTimeout(function () {{ f.remove(); }}, 3000);
    await sleep(100);
  }}
  report({{page: "flood", done: true}});
}})();
{WAIT_FOR_GO}
</script>""", "flood")
    app = page(f"""<iframe src="{OTHER}/flood.html" style="width:10px;height:10px"></iframe>
<script>
(async function () {{
  while (!window.__ZELVIK__) {{ await sleep(20); }}
  const r = await call("log_from_webview", {{level: "info", message: "the web app's own record"}});
  report({{page: "app", logged: "ok" in r}});
}})();
</script>""", "Zelvik app")
    go = threading.Event()
    with harness.FileManagerBus(0) as bus:
        with harness.Case(shell_env={"DBUS_SESSION_BUS_ADDRESS": bus.address}) as case:
            case.server.extra_routes["/"] = app
            case.server.extra_routes["/flood.html"] = frame
            case.server.extra_routes["/go"] = go_route(go)
            case.check(case.report(where=lambda r: r.get("page") == "app")["logged"],
                       "the web app's record is written")
            go.set()
            case.report(where=lambda r: r.get("page") == "flood" and r.get("done"))
            time.sleep(3)  # the last downloads finish and their records are written
            logs = sorted((case.env.state / "com.zelvik.nativeshell" / "logs").glob("zelvik*.log"))
            text = "\n".join(f.read_text(errors="replace") for f in logs)
            landed = len([f for f in os.listdir(case.env.downloads) if f.startswith("flood")])
            case.check("the web app's own record" in text,
                       f"after {seconds} s of {landed} downloads with 20 KiB addresses by a "
                       f"stranger, the web app's record is still in the kept files "
                       f"({len(logs)} files, {sum(f.stat().st_size for f in logs)} bytes)")
            stranger = [l for l in text.splitlines() if "[Download]" in l or "Đã bỏ qua" in l]
            size = sum(len(l.encode()) + 1 for l in stranger)
            case.check(landed >= seconds and size <= 64 * 1024,
                       f"the stranger's {landed} downloads wrote {len(stranger)} records, "
                       f"{size / 1024:.1f} KiB")


def memory():
    """data: downloads by a frame of another origin, each address 256 KiB and
    distinct, in two batches of 150: the second leaves the shell's own heap
    (what its C++ code allocated and still holds) at most 4 KiB a download
    bigger, where a shell that kept each address would hold 256 KiB more.

    The heap is the sanitizer's count of live allocations by allocation site,
    read by the shell's UI thread at a signal (a test build's hook), with the
    sanitizer's quarantine off and GLib's slices taken from malloc: no
    allocator's cache, no pages given back late. What the engine keeps is
    shown beside it, not bounded: bare WebKitGTK keeps about 21 KiB of each
    download a page starts from a frame of its own (a certificate parsed
    again, the frame's records), and on a loaded machine more, as it drops
    clicks and keeps what they asked for; the resident size (not read here:
    the profile's symbols raise it) moves with the allocators and with how
    many downloads were in flight at once. The
    engine allocates with malloc, the shell's C++ code with operator new, so
    the sites tell them apart. The first batch brings the caches to their
    height."""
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
    with harness.FileManagerBus(0) as bus:
        case = harness.Case(shell_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        heap_file = case.env.home / "heap.txt"
        case.shell.extra_env.update({"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0",
                                     "G_SLICE": "always-malloc",
                                     "ZELVIK_TEST_HEAP_REPORT": str(heap_file)})
        with case:
            case.server.extra_routes["/"] = app
            case.server.extra_routes["/memory.html"] = frame
            for name, ev in events.items():
                case.server.extra_routes[f"/{name}"] = go_route(ev)
                if name.startswith("mark-"):
                    case.server.extra_routes[f"/dl/{name}.txt"] = attachment(f"{name}.txt")

            def landed(tag):
                return len([f for f in os.listdir(case.env.downloads) if f.startswith(f"mem-{tag}")])

            def heap():
                """(live heap bytes, those the shell's C++ code allocated), as
                the shell's UI thread reads them."""
                before = len(heap_file.read_text().splitlines()) if heap_file.exists() else 0
                os.kill(case.shell.proc.pid, signal.SIGUSR2)
                deadline = time.time() + harness.WAIT
                while time.time() < deadline:
                    lines = heap_file.read_text().splitlines() if heap_file.exists() else []
                    if len(lines) > before:
                        live, profile = lines[-1].split(" ", 1)
                        return int(live), cxx_bytes(Path(profile).read_text(errors="replace"))
                    time.sleep(0.05)
                raise AssertionError("the shell did not tell its heap")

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
            heap_before, own_before = heap()
            n = batch("b")
            heap_after, own_after = heap()
            case.check(n >= downloads // 2, f"the second batch lands: {n} of {downloads}")
            own = (own_after - own_before) / 1024 / max(n, 1)
            case.check(own <= 4,
                       f"{n} downloads with distinct {size // 1024} KiB addresses grow the shell's "
                       f"own heap by {own:.2f} KiB a download, at most 4 ({own_before / 2**20:.2f} "
                       f"to {own_after / 2**20:.2f} MiB); the whole live heap by "
                       f"{(heap_after - heap_before) / 1024 / max(n, 1):.1f} KiB a download "
                       f"({heap_before / 2**20:.1f} to {heap_after / 2**20:.1f} MiB)")


STEPPED_APP = """<style>html,body{margin:0;height:100%}
#field{position:fixed;top:0;left:0;width:100%;height:80px;font-size:30px}
iframe{position:fixed;top:100px;left:0;border:0;width:100%;height:calc(100% - 100px)}</style>
<input id="field">
<iframe src="FRAME" ATTRS></iframe>
<script>
let step = "";
function onStep(s) {}
const appField = document.getElementById("field");
appField.addEventListener("focus", function () { report({page: "app", focused: "field"}); });
appField.addEventListener("pointerup", function () {
  if (document.activeElement === appField) { report({page: "app", focused: "field"}); }
});
(async function () {
  for (;;) {
    try {
      const r = await fetch("/step");
      const s = await r.text();
      if (s !== step) { step = s; await report({page: "app", step: s}); onStep(s); }
    } catch (e) { /* a load the engine stopped */ }
    await sleep(50);
  }
})();
</script>"""

STEP_POLL = """(async function () {
  for (;;) {
    try {
      const r = await fetch("/step");
      const s = await r.text();
      if (s !== step) { step = s; await report({page: "frame", step: s}); onStep(s); }
    } catch (e) { /* a load the engine stopped */ }
    await sleep(50);
  }
})();"""


class Stepped:
    """A web app (its field on top, a frame of another origin under it) and
    the frame, both following the step the test sets (GET /step)."""

    def __init__(self, case, frame_body, app_script="", frame_url=None, frame_attrs=""):
        self.case = case
        self.current = {"step": ""}
        case.server.extra_routes["/"] = page(
            STEPPED_APP.replace("FRAME", frame_url or f"{OTHER}/frame.html")
            .replace("ATTRS", frame_attrs) + app_script, "Zelvik app")
        case.server.extra_routes["/frame.html"] = page(frame_body, "frame")
        case.server.extra_routes["/step"] = self.step_route
        self.win = harness.find_window("Zelvik")

    def step_route(self, handler):
        handler.send_body(200, self.current["step"].encode(), "text/plain")

    def begin(self, step, pages=("frame", "app")):
        self.current["step"] = step
        seen = set()
        while seen != set(pages):
            seen.add(self.case.report(where=lambda r: r.get("step") == step)["page"])

    def wait_for(self, what, seconds=harness.WAIT):
        """The first report for which `what` holds, or None after `seconds`."""
        try:
            return self.case.report(timeout=seconds, where=what)
        except AssertionError:
            return None


def window_named(name, seconds):
    """The id of a visible window named exactly `name` within `seconds`, or
    None."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        r = harness.xdotool("search", "--onlyvisible", "--name", f"^{name}$")
        ids = [x for x in r.stdout.split() if x]
        if ids:
            return ids[-1]
        time.sleep(0.1)
    return None


def close_dialog(dialog, name="Print"):
    """Presses Escape in the dialog window until it is gone (a print dialog
    takes keys only once it has listed the printers)."""
    deadline = time.time() + harness.WAIT
    while time.time() < deadline:
        harness.xdotool("windowfocus", "--sync", dialog)
        harness.xdotool("key", "--clearmodifiers", "Escape")
        r = harness.xdotool("search", "--onlyvisible", "--name", f"^{name}$")
        if dialog not in r.stdout.split():
            return
        time.sleep(0.5)


def dialogs():
    """A frame of another origin asks for every engine dialog without the
    user's input in it: each call is refused at once (the web process never
    waits on a modal), five rounds of alert, confirm, prompt, print and
    execCommand("print"). The web app's own alert and print show as before.
    A click in the frame allows it one dialog: its alert shows, a confirm
    after it on the same click is refused; its print on a click shows."""
    frame = f"""<style>html,body{{margin:0;height:100%}}</style>
<script>
let step = "";
function onStep(s) {{
  if (s !== "flood") {{ return; }}
  const out = [];
  const calls = [["alert", () => alert("frame")], ["confirm", () => confirm("frame")],
                 ["prompt", () => prompt("frame", "x")], ["print", () => print()],
                 ["execCommand", () => document.execCommand("print")]];
  for (let round = 0; round < 5; round++) {{
    for (const [name, f] of calls) {{ out.push([name, String(f())]); }}
  }}
  report({{page: "frame", flood: out}});
}}
document.addEventListener("click", async function (e) {{
  if (!e.isTrusted) {{ return; }}
  if (step === "click-alert") {{
    await report({{page: "frame", shown: "alert"}});
    alert("frame on a click");
    await report({{page: "frame", closed: "alert"}});
    const second = confirm("again");
    report({{page: "frame", second: String(second)}});
  }} else if (step === "click-print") {{
    await report({{page: "frame", shown: "print"}});
    print();
    report({{page: "frame", closed: "print"}});
  }}
}});
{STEP_POLL}
</script>"""
    app_script = """<script>
onStep = async function (s) {
  if (s === "app-alert") {
    await report({page: "app", shown: "alert"});
    alert("the web app");
    report({page: "app", closed: "alert"});
  } else if (s === "app-print") {
    await report({page: "app", shown: "print"});
    print();
    report({page: "app", closed: "print"});
  }
};
</script>"""
    with harness.Case() as case:
        st = Stepped(case, frame, app_script)
        win = st.win
        st.begin("flood")
        r = st.wait_for(lambda r: r.get("page") == "frame" and "flood" in r, 120)
        want = {"alert": "undefined", "confirm": "false", "prompt": "null", "print": "undefined",
                "execCommand": "false"}
        case.check(r is not None and len(r["flood"]) == 25
                   and all(v == want[k] for k, v in r["flood"]),
                   f"the frame's 25 dialog calls without input are refused at once: "
                   f"{r['flood'][:5] if r else 'they never returned (a dialog waits)'}")
        if r is None:
            harness.key(win, "Escape")

        def alert_waits(who):
            """`who`'s alert is up (its script waits) until the test closes
            it."""
            st.wait_for(lambda r: r.get("page") == who and r.get("shown") == "alert")
            early = st.wait_for(lambda r: r.get("page") == who and r.get("closed") == "alert", 2)
            harness.key(win, "Return")
            closed = early or st.wait_for(
                lambda r: r.get("page") == who and r.get("closed") == "alert")
            case.check(early is None and closed is not None,
                       f"{who}: its alert shows and waits until closed")

        def print_shows(who):
            """`who`'s print shows the print dialog (which the engine puts off
            while the document still loads something: the pages poll)."""
            st.wait_for(lambda r: r.get("page") == who and r.get("shown") == "print")
            dialog = window_named("Print", harness.WAIT)
            case.check(dialog is not None, f"{who}: its print shows the print dialog")
            if dialog:
                close_dialog(dialog)

        case.check(window_named("Print", 3) is None,
                   "no print dialog shows for the frame's calls, then or later")
        st.begin("app-alert")
        alert_waits("app")
        st.begin("app-print")
        print_shows("app")
        st.begin("click-alert")
        harness.click(win, 300, 400)
        alert_waits("frame")
        second = st.wait_for(lambda r: r.get("page") == "frame" and "second" in r, 30)
        case.check(second is not None and second["second"] == "false",
                   f"a second dialog on the same click is refused at once: {second}")
        if second is None:
            harness.key(win, "Escape")
        st.begin("click-print")
        harness.click(win, 300, 400)
        print_shows("frame")
        log = case.env.log_text()
        case.check(f"[Window] Bỏ qua hộp thoại của {OTHER}" in log,
                   "the refusals are in the records of documents outside the grants, naming the "
                   "frame's origin")


def credentials():
    """A hidden frame of another origin answers 401 with a Basic challenge
    whose realm is its own text, while the cashier types a barcode into the
    web app's field: no prompt shows, every key reaches the field, the frame's
    server never gets credentials and its load ends with its 401 answer. The
    web app's own origin keeps the engine's prompt: what is typed there
    reaches its server."""
    barcode = "8934567890123"
    asked = []

    def auth_route(handler):
        asked.append((handler.server.server_port, handler.headers.get("Authorization")))
        if handler.headers.get("Authorization"):
            handler.send_body(200, b"<p>ok</p>")
            return
        handler.send_body(401, "<p>phiên đăng nhập hết hạn</p>".encode(), "text/html; charset=utf-8",
                          {"WWW-Authenticate": 'Basic realm="phien dang nhap het han, nhap mat khau"'})

    app_script = """<script>
const field = document.getElementById("field");
field.addEventListener("keydown", function (e) {
  if (e.key === "Enter") { report({page: "app", typed: field.value}); }
});
onStep = function (s) {
  if (s === "app-auth") {
    const f = document.createElement("iframe");
    f.src = "/auth";
    f.style = "position:fixed;top:100px;left:0;width:100%;height:300px;background:white";
    document.body.appendChild(f);
  }
};
</script>"""
    frame = f"""<iframe src="/auth" style="display:none"></iframe>
<script>let step = ""; function onStep(s) {{}} {STEP_POLL}</script>"""
    with harness.Case() as case:
        case.server.extra_routes["/auth"] = auth_route
        st = Stepped(case, frame, app_script)
        st.begin("type")
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and not any(p == harness.OTHER_PORT for p, _ in asked):
            time.sleep(0.05)
        time.sleep(1)  # a prompt would be up by now
        harness.click(st.win, 300, 40)
        case.report(where=lambda r: r.get("focused") == "field")
        for ch in barcode:
            harness.xdotool("key", "--clearmodifiers", ch)
            time.sleep(0.05)
        harness.xdotool("key", "--clearmodifiers", "Return")
        typed = st.wait_for(lambda r: "typed" in r, 60)
        case.equal(typed and typed["typed"], barcode,
                   "every key of the barcode reaches the web app's field, no prompt takes them")
        frame_asks = [a for p, a in asked if p == harness.OTHER_PORT]
        case.check(frame_asks and not any(frame_asks),
                   f"the frame's server never gets credentials ({len(frame_asks)} requests)")
        st.begin("app-auth")
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and not any(p == harness.WEBAPP_PORT for p, _ in asked):
            time.sleep(0.05)
        time.sleep(2)  # the engine's prompt shows in the view
        harness.xdotool("type", "--delay", "50", "cashier")
        harness.xdotool("key", "--clearmodifiers", "Tab")
        harness.xdotool("type", "--delay", "50", "secret")
        harness.xdotool("key", "--clearmodifiers", "Return")
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and not any(p == harness.WEBAPP_PORT and a for p, a in asked):
            time.sleep(0.05)
        case.check(any(p == harness.WEBAPP_PORT and a == "Basic Y2FzaGllcjpzZWNyZXQ="
                       for p, a in asked),
                   f"the web app's own origin gets the engine's prompt: "
                   f"{[a for p, a in asked if p == harness.WEBAPP_PORT]}")
        log = case.env.log_text()
        case.check(f"[Window] Bỏ qua hỏi mật khẩu của {OTHER}" in log,
                   "the refusal is in the records of documents outside the grants")


def topnav():
    """After a click into it, a frame of another origin makes the main frame
    leave the web app: by setting top.location to a page of its own (a fake
    "session expired"), by a link aimed at the top, and to a blank page. The
    main frame keeps the web app each time, and each address that may go to
    the desktop's browser goes there once. The web app's own navigation of
    its main frame to another address goes on."""
    frame = f"""<style>html,body{{margin:0;height:100%}}</style>
<a id="top" href="{OTHER}/fake-link.html" target="_top"
   style="display:block;height:100px;background:#fcc">top</a>
<script>
let step = "";
function onStep(s) {{}}
document.addEventListener("click", function (e) {{
  if (!e.isTrusted || e.target.id === "top") {{ return; }}
  if (step === "script") {{ top.location = "{OTHER}/fake-expired.html"; }}
  if (step === "blank") {{ top.location = "about:blank"; }}
}});
{STEP_POLL}
</script>"""
    app_script = f"""<a id="away" href="{OTHER}/elsewhere.html"
   style="position:fixed;top:0;right:0;width:200px;height:80px;background:#cfc">away</a>"""
    fake = page('<script>report({page: "fake", at: location.href});</script>', "fake")
    with harness.Case() as case:
        for name in ("fake-expired", "fake-link", "elsewhere"):
            case.server.extra_routes[f"/{name}.html"] = fake
        st = Stepped(case, frame, app_script)
        win = st.win

        def launched(name):
            return [o for o in case.env.opened_lines() if f"/{name}.html" in o]

        for step, x, y, name in (("script", 300, 500, "fake-expired"), ("link", 300, 150, "fake-link"),
                                 ("blank", 300, 500, None)):
            st.begin(step)
            harness.click(win, x, y)
            if name:
                deadline = time.time() + harness.WAIT
                while time.time() < deadline and not launched(name):
                    time.sleep(0.05)
            case.check(case.no_report(3, lambda r: r.get("page") == "fake"),
                       f"{step}: the main frame keeps the web app")
            if name:
                case.equal(len(launched(name)), 1, f"{step}: the address goes to the desktop once")
        st.begin("app")
        case.check(not any("/elsewhere.html" in o for o in case.env.opened_lines()),
                   "nothing else went to the desktop")
        harness.click(win, 1100, 40)
        shown = st.wait_for(lambda r: r.get("page") == "fake", 60)
        case.check(shown is not None and shown["at"].endswith("/elsewhere.html"),
                   f"the web app's own link leaves it for another address: {shown}")
        log = case.env.log_text()
        case.check(log.count("[Window] Bỏ qua chuyển trang chính") >= 1,
                   "the refusals are in the records of documents outside the grants")


def sandboxed():
    """Three opaque documents of the web app's own addresses, each a stranger
    of its own whatever Referer it sends: a sandboxed frame of a web-app page,
    a web-app page served with a CSP sandbox, a sandboxed srcdoc frame. The web
    app posts each a message on every key the cashier types; each opens a
    window and clicks a link of its own aimed at a new window on every
    message: 8 keys, no launch. A click into the sandboxed frame gives it one.
    The web app's own form aimed at a new window launches although its page
    sends no referrer."""
    opaque = """<style>html,body{margin:0;height:100%}</style>
<script src="https://localhost:18443/common.js"></script>
<a id="link" href="OTHER/launch-NAME-link" target="_blank">link</a>
<script>
let n = 0;
addEventListener("message", function (e) {
  if (e.data !== "key") { return; }
  n++;
  window.open("OTHER/launch-NAME-open-" + n, "_blank");
  document.getElementById("link").click();
});
document.addEventListener("click", function (e) {
  if (e.isTrusted) { window.open("OTHER/launch-NAME-click-" + (++n), "_blank"); }
});
report({page: "NAME", origin: String(self.origin)});
</script>""".replace("OTHER", OTHER)
    srcdoc = opaque.replace("NAME", "srcdoc").replace('"', "&quot;")
    app = page(f"""<meta name="referrer" content="no-referrer">
<style>html,body{{margin:0;height:100%}}
#field{{position:fixed;top:0;left:0;width:60%;height:80px;font-size:30px}}
#go{{position:fixed;top:0;right:0;width:30%;height:80px}}
#sandboxed{{position:fixed;top:100px;left:0;border:0;width:100%;height:400px}}
.small{{width:10px;height:10px}}</style>
<input id="field">
<form action="https://localhost:18443/app-form" target="_blank" method="get">
  <input type="hidden" name="q" value="1"><button id="go">go</button></form>
<iframe id="sandboxed" sandbox="allow-scripts allow-popups" src="/sandboxed.html"></iframe>
<iframe class="small" src="/csp.html"></iframe>
<iframe class="small" sandbox="allow-scripts allow-popups" srcdoc="{srcdoc}"></iframe>
<script>
document.getElementById("field").addEventListener("focus", function () {{
  report({{page: "app", focused: "field"}});
}});
addEventListener("keydown", function () {{
  for (let i = 0; i < frames.length; i++) {{ frames[i].postMessage("key", "*"); }}
}});
</script>""", "Zelvik app")
    with harness.Case() as case:
        case.server.extra_routes["/"] = app
        case.server.extra_routes["/sandboxed.html"] = (200, opaque.replace("NAME", "sandboxed"),
                                                       HTML, {})
        case.server.extra_routes["/csp.html"] = (200, opaque.replace("NAME", "csp"), HTML,
                                                 {"Content-Security-Policy":
                                                  "sandbox allow-scripts allow-popups"})
        seen = {}
        while len(seen) < 3:
            r = case.report(where=lambda r: r.get("page") in ("sandboxed", "csp", "srcdoc"))
            seen[r["page"]] = r["origin"]
        case.equal(seen, {"sandboxed": "null", "csp": "null", "srcdoc": "null"},
                   "the three documents are opaque")
        win = harness.find_window("Zelvik")
        harness.click(win, 300, 40)
        case.report(where=lambda r: r.get("focused") == "field")
        for i in range(8):
            harness.xdotool("key", "--clearmodifiers", str(i))
            time.sleep(0.2)

        def launched():
            return [o for o in case.env.opened_lines() if "/launch-" in o]
        time.sleep(3)  # a launch that came late would show here
        case.equal(launched(), [], "8 keys typed into the web app launch nothing of the opaque "
                                   "documents it posts to")
        harness.click(win, 300, 300)
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and not launched():
            time.sleep(0.05)
        time.sleep(2)
        case.equal([o.split("/launch-")[1].rsplit("-", 1)[0] for o in launched()],
                   ["sandboxed-click"], "a click into the sandboxed frame gives it one launch")
        harness.click(win, 1100, 40)
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and not any("/app-form" in o for o in case.env.opened_lines()):
            time.sleep(0.05)
        case.check(any("/app-form?q=1" in o for o in case.env.opened_lines()),
                   "the web app's own form aimed at a new window launches without a referrer")
        case.check("Bỏ qua cửa sổ mới: https://localhost:18443/app-form" not in case.env.log_text(),
                   "and is not logged as a stranger's refusal")


class PortalWatch:
    """A private session bus with nothing that starts services on it (the
    desktop's portals are never started) and a monitor of every message on
    it: screen_casts() counts the messages that name the screen-sharing
    portal. `address` goes to the shell as DBUS_SESSION_BUS_ADDRESS."""

    CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=BUS</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>"""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zelvik-portal-"))
        conf = self.dir / "bus.conf"
        conf.write_text(self.CONFIG.replace("BUS", str(self.dir / "bus")))
        self.daemon = subprocess.Popen(
            ["dbus-daemon", f"--config-file={conf}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.log = self.dir / "monitor.log"
        with open(self.log, "w") as out:
            self.monitor = subprocess.Popen(["dbus-monitor", "--address", self.address],
                                            stdout=out, stderr=subprocess.STDOUT)
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and "NameAcquired" not in self.log.read_text():
            time.sleep(0.05)

    def screen_casts(self):
        return self.log.read_text(errors="replace").count("org.freedesktop.portal.ScreenCast")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in (self.monitor, self.daemon):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def clipboard(*args):
    """Runs the test build's clipboard tool; `set` leaves it running, owning
    the clipboard, once it said so."""
    tool = str(harness.build_dir() / "tests" / "e2e" / "clipboard_tool")
    if args[0] == "set":
        p = subprocess.Popen([tool, *args], stdout=subprocess.PIPE, text=True)
        p.stdout.readline()
        return p
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=60).stdout


def permissions():
    """The web app posts a message to a frame of another origin (allowed the
    display capture) on each of the cashier's clicks and keys; on each message
    the frame asks to lock the pointer, writes the clipboard (writeText and
    execCommand("copy")), opens its file chooser and asks to capture the
    screen. None of it is granted: the cashier's clicks reach the web app,
    the clipboard keeps the user's text, no file chooser shows, the desktop's
    screen-sharing portal is never asked. Each on a click into the frame
    itself is the engine's again (pointer locked, clipboard written, chooser
    shown, portal asked), and so are the web app's own copy and chooser."""
    frame = f"""<style>html,body{{margin:0;height:100%}}</style>
<input type="file" id="file" style="display:block;width:300px;height:40px">
<textarea id="copy">frame copy</textarea>
<script>
let step = "";
function onStep(s) {{}}
function out(what) {{ return function (v) {{ report({{page: "frame", [what]: String(v)}}); }}; }}
function asks() {{
  try {{
    const p = document.body.requestPointerLock();
    if (p && p.then) {{ p.then(out("pointer"), out("pointer")); }}
  }} catch (e) {{ out("pointer")(e); }}
  navigator.clipboard.writeText("frame text").then(out("write"), out("write"));
  const t = document.getElementById("copy");
  t.select();
  out("copy")(document.execCommand("copy"));
  document.getElementById("file").click();
  navigator.mediaDevices.getDisplayMedia({{video: true}}).then(out("capture"), out("capture"));
}}
addEventListener("message", function (e) {{
  if (e.data === "app" && step === "lent") {{ asks(); }}
}});
document.addEventListener("pointerlockchange", function () {{
  report({{page: "frame", locked: !!document.pointerLockElement}});
}});
document.addEventListener("click", function (e) {{
  if (!e.isTrusted || e.target.id === "file") {{ return; }}
  if (step === "own-pointer") {{ document.body.requestPointerLock(); }}
  if (step === "own-clipboard") {{ navigator.clipboard.writeText("frame own text"); }}
  if (step === "own-capture") {{
    navigator.mediaDevices.getDisplayMedia({{video: true}}).then(out("capture"), out("capture"));
  }}
}});
{STEP_POLL}
</script>"""
    app_script = """<style>#field{width:50% !important}
#appcopy{position:fixed;top:0;left:55%;width:20%;height:80px}
#appfile{position:fixed;top:0;left:80%;width:20%;height:80px}</style>
<button id="appcopy">copy</button><input type="file" id="appfile">
<textarea id="apptext" style="position:fixed;top:0;left:0;width:1px;height:1px">web app text</textarea>
<script>
let presses = 0;
appField.addEventListener("pointerdown", function (e) {
  if (e.isTrusted) { report({page: "app", press: ++presses}); }
});
addEventListener("keydown", function () { if (step === "lent") { frames[0].postMessage("app", "*"); } });
addEventListener("pointerdown", function () { if (step === "lent") { frames[0].postMessage("app", "*"); } });
document.getElementById("appcopy").addEventListener("click", function () {
  const t = document.getElementById("apptext");
  t.select();
  report({page: "app", copied: document.execCommand("copy")});
});
</script>"""
    with PortalWatch() as bus:
        holder = None
        with harness.Case(shell_env={"DBUS_SESSION_BUS_ADDRESS": bus.address}) as case:
            st = Stepped(case, frame, app_script, frame_attrs='allow="display-capture"')
            win = st.win
            holder = clipboard("set", "user text")
            st.begin("lent")
            harness.click(win, 200, 40)
            for k in "123":
                harness.xdotool("key", "--clearmodifiers", k)
                time.sleep(0.2)
            for _ in range(5):
                harness.click(win, 200, 40)
                time.sleep(0.2)
            presses = []
            while True:
                r = st.wait_for(lambda r: r.get("page") == "app" and "press" in r, 5)
                if r is None:
                    break
                presses.append(r["press"])
            case.equal(len(presses), 6, "the cashier's clicks all reach the web app's field (no "
                                        "pointer lock of the frame's)")
            time.sleep(2)  # a chooser or a lock that came late would show here
            case.equal(clipboard("get"), "user text", "the clipboard keeps the user's text")
            case.check(window_named("Select File", 1) is None, "no file chooser shows")
            case.equal(bus.screen_casts(), 0, "the screen-sharing portal is never asked")
            log = case.env.log_text()
            for what in ("khoá con trỏ", "bộ nhớ tạm", "ghi màn hình, camera hoặc micro"):
                case.check(f"[Window] Bỏ qua {what} của {OTHER}" in log,
                           f"the refusal of {what} is in the records")
            case.check("[Window] Bỏ qua hộp chọn tệp" in log,
                       "the refusal of the file chooser is in the records")

            # On a click into the frame itself, each is the engine's again.
            st.begin("own-pointer")
            harness.click(win, 300, 500)
            locked = st.wait_for(lambda r: r.get("page") == "frame" and r.get("locked"), 60)
            case.check(locked is not None, "a click in the frame locks the pointer for it")
            harness.key(win, "Escape")
            st.begin("own-clipboard")
            harness.click(win, 300, 500)
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and clipboard("get") != "frame own text":
                time.sleep(0.2)
            case.equal(clipboard("get"), "frame own text", "a click in the frame lets it write the "
                                                           "clipboard")
            st.begin("own-file")
            harness.click(win, 50, 150)  # below the window's menu bar, on the frame's input
            chooser = window_named("Select File", harness.WAIT)
            case.check(chooser is not None, "a click on the frame's file input shows the chooser")
            if chooser:
                close_dialog(chooser, "Select File")
            st.begin("own-capture")
            harness.click(win, 300, 500)
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and not bus.screen_casts():
                time.sleep(0.1)
            case.check(bus.screen_casts() > 0,
                       "a click in the frame lets the engine ask the screen-sharing portal")

            # The web app's own.
            st.begin("app")
            harness.click(win, 830, 40)
            st.wait_for(lambda r: r.get("page") == "app" and "copied" in r, 60)
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and clipboard("get") != "web app text":
                time.sleep(0.2)
            case.equal(clipboard("get"), "web app text", "the web app's own copy is written")
            harness.click(win, 1150, 40)
            chooser = window_named("Select File", harness.WAIT)
            case.check(chooser is not None, "the web app's own file input shows the chooser")
            if chooser:
                close_dialog(chooser, "Select File")
        if holder and holder.poll() is None:
            holder.kill()
            holder.wait(timeout=10)


def cxx_bytes(profile):
    """Bytes of the live allocations in a sanitizer heap profile that were made
    by operator new: the shell's C++ code (the engine, GLib and the other C
    libraries allocate with malloc)."""
    total = 0
    for m in re.finditer(r"^(\d+) byte\(s\) .*\n\s*#0 (.*)$", profile, re.M):
        if "asan_new_delete" in m.group(2):
            total += int(m.group(1))
    return total


def shell_children(pid, name):
    """The shell's running child processes whose kernel name is `name` (the
    program's file name cut to 15 bytes)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if comm == name and fields[0] != "Z" and int(fields[1]) == pid:
            out.append(int(entry))
    return out


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


def shell_tmpdir(pid):
    """The temporary folder the shell gave the web engine: the TMPDIR of its
    network process (the shell's own is set after its start, which its
    /proc/PID/environ does not show)."""
    deadline = time.time() + harness.WAIT
    while time.time() < deadline:
        for child in shell_children(pid, "WebKitNetworkPr"):
            try:
                with open(f"/proc/{child}/environ", "rb") as f:
                    for item in f.read().split(b"\0"):
                        if item.startswith(b"TMPDIR="):
                            return Path(item[7:].decode())
            except OSError:
                pass
        time.sleep(0.1)
    raise AssertionError("the engine's network process names no temporary folder")


def blob_bytes(folder):
    """Disk taken by the engine's blob files in `folder`, in MiB."""
    total = 0
    try:
        for f in os.scandir(folder):
            if f.name.startswith("Blob-"):
                try:
                    total += f.stat(follow_symlinks=False).st_blocks * 512
                except OSError:
                    pass
    except OSError:
        pass
    return total / 2**20


class Peaks(threading.Thread):
    """Samples, every 50 ms until stopped, the highest value each probe gave."""

    def __init__(self, probes):
        super().__init__(daemon=True)
        self.probes = probes
        self.peak = {k: 0 for k in probes}
        self.done = threading.Event()
        self.start()

    def run(self):
        while not self.done.is_set():
            for k, probe in self.probes.items():
                self.peak[k] = max(self.peak[k], probe())
            time.sleep(0.05)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


# The test build's bounds (framework/engine_limits.cpp).
WEB_PROCESS_MIB = 768
NETWORK_PROCESS_MIB = 256
TEMP_MIB = 48
ORIGIN_QUOTA_MIB = 32

# A report that is sent again until it arrives: while the engine replaces
# its network process, a request may fail.
SURE_REPORT = """async function sure(o) {
  for (let i = 0; i < 120; i++) {
    try { if ((await report(o)).ok) { return; } } catch (e) {}
    await sleep(500);
  }
}"""

STORE_FRAME = """<script>
SURE_REPORT
/* Operations of the engine's storage may never answer while its network
   process is being replaced: each gets a deadline. */
function deadline(p) {
  return Promise.race([p, new Promise(function (_, no) {
    setTimeout(function () { no(new Error("no answer in 20 s")); }, 20000);
  })]);
}
function open(name) {
  return deadline(new Promise(function (yes, no) {
    const r = indexedDB.open(name, 1);
    r.onupgradeneeded = function () { r.result.createObjectStore("s"); };
    r.onsuccess = function () { yes(r.result); };
    r.onerror = function () { no(r.error); };
  }));
}
function put(db, key, value) {
  return deadline(new Promise(function (yes, no) {
    const t = db.transaction("s", "readwrite");
    t.objectStore("s").put(value, key);
    t.oncomplete = yes;
    t.onerror = function () { no(t.error); };
    t.onabort = function () { no(t.error || new Error("aborted")); };
  }));
}
function value(kind, i) {
  const bytes = new Uint8Array(1 << 20).fill(i & 255);
  return kind === "blob" ? new Blob([bytes]) : bytes.buffer;
}
/* Stores 1 MiB values one after the other, telling how far it got every
   16 MiB, until a store fails. */
async function flood(kind) {
  const out = {page: "frame", kind: kind, stored: 0, first: ""};
  try {
    const db = await open(kind + "-" + Math.random());
    /* A shell that let it store four times the network process's limit has
       failed, and the frame stops there (the machine is shared). */
    for (let i = 0; i < 4 * NETWORK_LIMIT; i++) {
      await put(db, i, value(kind, i));
      out.stored++;
      if (out.stored % 16 === 0) { sure({page: "frame", progress: kind, stored: out.stored}); }
    }
  } catch (e) {
    out.first = String(e);
  }
  return out;
}
async function cache() {
  const out = {page: "frame", kind: "cache", stored: 0, first: ""};
  try {
    const c = await deadline(caches.open("flood"));
    const big = new Uint8Array(1 << 20);
    for (let i = 0; i < 1000; i++) {
      await deadline(c.put("/c" + i, new Response(big)));
      out.stored++;
    }
  } catch (e) {
    out.first = e.name + ": " + e.message;
  }
  return out;
}
/* Does what the test says next, at each load of the page anew: the test's
   commands outlive the reloads that the ends of the network process bring. */
(async function () {
  sure({page: "frame", ready: true});
  for (;;) {
    let next = "";
    try { next = await (await fetch("/next")).text(); } catch (e) {}
    if (next === "cache") { sure(await cache()); }
    else if (next) { sure(await flood(next)); }
    await sleep(100);
  }
})();
</script>""".replace("SURE_REPORT", SURE_REPORT).replace("NETWORK_LIMIT", str(NETWORK_PROCESS_MIB))

STORE_APP = """<iframe src="OTHER/store.html" style="width:10px;height:10px"></iframe>
<script>
SURE_REPORT
(async function () {
  await waitForGo("/go-app");
  const out = {page: "app", stored: 0, read: 0};
  try {
    const db = await new Promise(function (yes, no) {
      const r = indexedDB.open("own", 1);
      r.onupgradeneeded = function () { r.result.createObjectStore("s"); };
      r.onsuccess = function () { yes(r.result); };
      r.onerror = function () { no(r.error); };
    });
    for (let i = 0; i < 16; i++) {
      await new Promise(function (yes, no) {
        const t = db.transaction("s", "readwrite");
        t.objectStore("s").put(new Uint8Array(1 << 20).fill(i).buffer, i);
        t.oncomplete = yes;
        t.onerror = function () { no(t.error); };
      });
      out.stored++;
    }
    for (let i = 0; i < 16; i++) {
      const v = await new Promise(function (yes, no) {
        const r = db.transaction("s").objectStore("s").get(i);
        r.onsuccess = function () { yes(r.result); };
        r.onerror = function () { no(r.error); };
      });
      if (v && v.byteLength === 1 << 20 && new Uint8Array(v)[12345] === i) { out.read++; }
    }
  } catch (e) {
    out.error = String(e);
  }
  sure(out);
})();
WAIT_FOR_GO
</script>""".replace("WAIT_FOR_GO", WAIT_FOR_GO).replace("OTHER", OTHER).replace(
    "SURE_REPORT", SURE_REPORT)


class Commands:
    """What the test tells the frame next ("/next"): each command once, or
    one command to every request until a time."""

    def __init__(self):
        self.queue = []
        self.sticky = ("", 0)
        self.lock = threading.Lock()

    def route(self, handler):
        with self.lock:
            if self.sticky[1] > time.time():
                text = self.sticky[0]
            else:
                text = self.queue.pop(0) if self.queue else ""
        handler.send_body(200, text.encode(), "text/plain")

    def once(self, command):
        with self.lock:
            self.queue.append(command)

    def until(self, command, seconds):
        with self.lock:
            self.sticky = (command, time.time() + seconds)


def storage():
    """A frame of another origin stores without end, without any gesture.
    ArrayBuffer values in IndexedDB, which the engine keeps in its network
    process's memory for a frame: the network process is ended at its limit,
    which is logged, and the web app loaded again. Cache API entries: they
    stop at a tenth of an origin's quota. The web app then stores 16 MiB of
    its own and reads them back. A killed shell's temporary folder goes at
    the next start. Then, in a shell of its own, the frame stores Blob values,
    which the engine writes to temporary files, at each load for 20 s: the
    files stay within their bound in the shell's own temporary folder, and
    when the shell ends no file is left."""
    go_app = threading.Event()
    loads = []

    def run(case, commands):
        """Serves the web app and the frame; the shell's pid and the
        temporary folder its engine uses."""
        def app_route(handler):
            loads.append(time.time())
            handler.send_body(200, page(STORE_APP, "Zelvik app")[1])
        case.server.extra_routes["/"] = app_route
        case.server.extra_routes["/store.html"] = page(STORE_FRAME, "store")
        case.server.extra_routes["/next"] = commands.route
        case.server.extra_routes["/go-app"] = go_route(go_app)
        case.report(where=lambda r: r.get("page") == "frame" and r.get("ready"))
        return case.shell.proc.pid, shell_tmpdir(case.shell.proc.pid)

    def ends(case):
        return [l for l in case.env.log_text().splitlines()
                if "[WebProcess] The network process behind window" in l]

    def most_stored(case, kind):
        """The most the frame told it stored of `kind` in the reports so far
        (other reports are put back)."""
        most, kept = 0, []
        while not case.reports.empty():
            r = case.reports.get()
            if r.get("progress") == kind or r.get("kind") == kind:
                most = max(most, r.get("stored", 0))
            else:
                kept.append(r)
        for r in kept:
            case.reports.put(r)
        return most

    commands = Commands()
    with harness.Case() as case:
        pid, folder = run(case, commands)
        case.check(folder.parent.name == "com.zelvik.nativeshell.tmp" and folder.is_dir(),
                   f"the web engine's temporary folder is the shell's own: {folder}")
        peaks = Peaks({"network": lambda: sum(rss_mib(p) for p in
                                              shell_children(pid, "WebKitNetworkPr"))})
        commands.once("ab")
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and not ends(case):
            # A frame that stored four times the limit has stopped by itself.
            if not case.no_report(0.1, lambda r: r.get("kind") == "ab" and not r["first"]):
                deadline = min(deadline, time.time() + 5)
        peak = peaks.stop()
        got = ends(case)
        stored = most_stored(case, "ab")
        case.check(got and f"memory limit of {NETWORK_PROCESS_MIB} MiB" in got[0]
                   and "the page is loaded again (1 of 3" in got[0],
                   f"ArrayBuffer values: the frame stored {stored} MiB or more; the network "
                   f"process was ended (limit {NETWORK_PROCESS_MIB} MiB, resident at most "
                   f"{peak['network']:.0f} MiB), and the web app loaded again: {got[:1]}")
        # The engine looks at the process's memory once a second: what the
        # frame stores in that second comes on top of the limit.
        case.check(stored < 4 * NETWORK_PROCESS_MIB,
                   f"the frame stored {stored} MiB, far from four times the limit")
        case.report(where=lambda r: r.get("page") == "frame" and r.get("ready"))
        case.check(len(loads) == 2, f"the web app was loaded again: {len(loads)} loads")
        commands.once("cache")
        cache = case.report(where=lambda r: r.get("page") == "frame" and r.get("kind") == "cache")
        case.check(cache["first"].startswith("QuotaExceededError")
                   and cache["stored"] <= ORIGIN_QUOTA_MIB / 10 + 1,
                   f"Cache API: the frame stored {cache['stored']} MiB, then {cache['first']!r} "
                   f"(a tenth of an origin's {ORIGIN_QUOTA_MIB} MiB)")
        go_app.set()
        app = case.report(where=lambda r: r.get("page") == "app")
        case.equal((app["stored"], app["read"], app.get("error")), (16, 16, None),
                   "the web app stores 16 MiB of its own afterwards and reads them back")
        # A shell that was killed leaves its folder; the next start removes it.
        case.shell.stop()
        case.shell.start()
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and folder.exists():
            time.sleep(0.1)
        case.check(not folder.exists(), "a killed shell's temporary folder goes at the next start")

    commands = Commands()
    loads.clear()
    with harness.Case() as case:
        pid, folder = run(case, commands)
        win = harness.find_window("Zelvik")
        peaks = Peaks({"blobs": lambda: blob_bytes(folder)})
        commands.until("blob", 20)
        time.sleep(22)
        peak = peaks.stop()
        stored = most_stored(case, "blob")
        bound = case.env.log_text().count(
            "[Engine] The network process's temporary files passed their bound")
        case.check(bound >= 1 and peak["blobs"] <= 2 * TEMP_MIB,
                   f"Blob values: at each of {len(loads)} loads in 20 s the frame stored blob "
                   f"values ({stored} MiB at most in one); the network process was ended "
                   f"{bound} times for its files, which took at most {peak['blobs']:.0f} MiB "
                   f"(bound {TEMP_MIB} MiB, at most twice that between two looks)")
        # A shell that ends leaves no temporary file behind.
        harness.key(win, "alt+f")
        time.sleep(0.5)
        harness.xdotool("key", "--clearmodifiers", "q")
        code, _, _ = case.shell.wait()
        stray = [str(p) for r in (folder.parent, Path("/tmp")) if r.exists()
                 for p in r.rglob("Blob-*")]
        case.check(code == 0 and not folder.exists() and not stray,
                   f"the shell ended ({code}) and left no temporary file: {stray[:3]}"
                   f"{' (its folder is left)' if folder.exists() else ''}")


MEMORY_FRAME = """<script>
(async function () {
  report({page: "hog", ready: true});
  await waitForGo("/go");
  /* Held until the engine ends the process; a shell that let it grow to
     four times the limit has failed, and the test stops there (the machine
     is shared). */
  const kept = [];
  for (let mib = 0; mib < 4 * LIMIT; mib += 16) {
    kept.push(new Uint8Array(16 << 20).fill(1));
    await sleep(20);
  }
  report({page: "hog", survived: 4 * LIMIT});
})();
WAIT_FOR_GO
</script>""".replace("WAIT_FOR_GO", WAIT_FOR_GO).replace("LIMIT", str(WEB_PROCESS_MIB))


def reload_verdicts(lines):
    """Judges each end the log records by the times of the ends before it:
    an end reloads while fewer than three reloads fell in the minute before it
    ("(k of 3"), else the window shows why. A reload half a second from the
    minute's edge may count either way (the log's clock is not the shell's).
    Returns, per line, None when it agrees, else what it should have said."""
    reloaded = []
    verdicts = []
    for line in lines:
        at = datetime.datetime.fromisoformat(line.split()[0]).timestamp()
        surely = sum(at - t < 59.5 for t in reloaded)
        maybe = sum(at - t < 60.5 for t in reloaded)
        m = re.search(r"the page is loaded again \((\d) of 3 in 60 s\)", line)
        if m:
            k = int(m.group(1))
            ok = surely + 1 <= k <= maybe + 1 and k <= 3
            reloaded.append(at)
        else:
            ok = "the window shows why" in line and maybe >= 3
        verdicts.append(None if ok else f"{line.split('ended: ')[-1]} with {surely} to {maybe} "
                        f"reloads in the minute before")
    return verdicts


def webmemory():
    """The web app holds a frame of another origin. Its web process is killed
    from outside (a crash); then the frame holds ever more memory at each
    load, without any gesture, in the web process it shares with the web app.
    Each end is logged and the web app loaded again, at most three times a
    minute; an end after three reloads within the minute leaves a page that
    says why, whose Reload link loads the web app again. The web process
    never grows far past its limit.
    Then a load of the web app that fails (the server drops the connection)
    leaves the failed-load page, whose Reload link loads the web app again."""
    go = threading.Event()
    drop = threading.Event()
    loads = []
    drops = []

    def app_route(handler):
        if drop.is_set():
            drops.append(time.time())
            handler.close_connection = True
            return
        loads.append(time.time())
        handler.send_body(200, page(f'<iframe src="{OTHER}/hog.html" '
                                    'style="width:10px;height:10px"></iframe>'
                                    '<script>report({page: "app", load: true});</script>',
                                    "Zelvik app")[1])

    with harness.Case() as case:
        case.server.extra_routes["/"] = app_route
        case.server.extra_routes["/hog.html"] = page(MEMORY_FRAME, "hog")
        case.server.extra_routes["/go"] = go_route(go)
        pid = case.shell.proc.pid
        case.report(where=lambda r: r.get("page") == "hog" and r.get("ready"))
        win = harness.find_window("Zelvik")

        def ends():
            return [l for l in case.env.log_text().splitlines() if "[WebProcess]" in l]

        def wait_ends(n):
            deadline = time.time() + harness.WAIT
            got = ends()
            while time.time() < deadline and len(got) < n:
                if not case.no_report(0.1, lambda r: "survived" in r):
                    raise AssertionError("the frame held four times the web process's limit")
                got = ends()
            return got

        for p in shell_children(pid, "WebKitWebProces"):
            os.kill(p, signal.SIGKILL)
        got = wait_ends(1)
        case.check(got and "crashed or was killed; the page is loaded again (1 of 3" in got[0],
                   f"a web process killed from outside is logged and the page loaded again: "
                   f"{got[:1]}")
        case.report(where=lambda r: r.get("page") == "hog" and r.get("ready"))
        peaks = Peaks({"web": lambda: max([rss_mib(p) for p in
                                           shell_children(pid, "WebKitWebProces")] or [0])})
        go.set()
        got = wait_ends(2)
        peak = peaks.stop()
        go.clear()
        case.check(len(got) == 2 and f"exceeded its memory limit of {WEB_PROCESS_MIB} MiB; the "
                   "page is loaded again" in got[1],
                   f"the frame's arrays end the web process at its limit, and the page is loaded "
                   f"again: {[l.split('ended: ')[-1] for l in got[1:]]}")
        # A fill takes long on a loaded machine, longer than the budget's
        # minute allows for three; the further ends are kills from outside,
        # each once the frame of the page loaded again polls for its go (the
        # engine's own process start does not survive a kill before the
        # process has told its id: the shell would end with it), until the
        # window shows why. Each end is judged by its own time in the log.
        deadline = time.time() + harness.WAIT
        while (time.time() < deadline and len(got) < 12
               and not any("the window shows why" in l for l in got)):
            # (Two polls after the end was seen: a dead document's request
            # may still be answered once.)
            seen = len(case.server.requests)
            while (time.time() < deadline and
                   sum(p == "/go" for _, p in case.server.requests[seen:]) < 2):
                time.sleep(0.05)
            for p in shell_children(pid, "WebKitWebProces"):
                os.kill(p, signal.SIGKILL)
            got = wait_ends(len(got) + 1)
        verdicts = reload_verdicts(got)
        case.check(all(v is None for v in verdicts),
                   f"each end reloads while fewer than three reloads fell in the minute before "
                   f"it, else shows why: {[v for v in verdicts if v]}")
        case.check(len(got) >= 4 and "the window shows why" in got[-1],
                   f"ends until the page that says why: "
                   f"{[l.split('ended: ')[-1] for l in got[1:]]}")
        time.sleep(3)  # a reload that came anyway would show here
        reloads = sum("the page is loaded again" in l for l in ends())
        case.check(len(loads) == 1 + reloads,
                   f"the web app was loaded {len(loads)} times: once and after each of "
                   f"{reloads} reloads")
        case.check(peak["web"] <= 2 * WEB_PROCESS_MIB,
                   f"the web process's resident size at most {peak['web']:.0f} MiB (limit "
                   f"{WEB_PROCESS_MIB} MiB, checked every second)")
        def follow_reload_link():
            """Presses the Reload link of the page showing until the web app
            is loaded again (a loaded machine may show the page late: keys
            before it are lost); True when it was, and then its load has
            settled. (A click on the page's margin, below the menu bar, gives
            it the keyboard; Tab reaches the link, its only focusable
            element.)"""
            before = len(loads)
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and len(loads) == before:
                harness.click(win, 20, 300)
                harness.xdotool("key", "--clearmodifiers", "Tab")
                harness.xdotool("key", "--clearmodifiers", "Return")
                pressed = time.time()
                while time.time() < min(deadline, pressed + 10) and len(loads) == before:
                    time.sleep(0.1)
            time.sleep(3)
            return len(loads) > before

        # The page's Reload link loads the web app again.
        case.check(follow_reload_link(), "the page's Reload link loads the web app again")

        # A reload that fails: the failed-load page, whose Reload link loads
        # the web app's address again.
        shown = len(loads)
        drop.set()
        harness.key(win, "ctrl+r")
        deadline = time.time() + harness.WAIT
        while time.time() < deadline and not drops:
            time.sleep(0.1)
        # The engine may try the request again; the page shows once it stops.
        while time.time() < deadline:
            tried = len(drops)
            time.sleep(3)
            if len(drops) == tried:
                break
        drop.clear()
        case.check(drops and len(loads) == shown,
                   f"the failed load was tried {len(drops)} times; the web app loaded "
                   f"{len(loads) - shown} times more")
        case.check(follow_reload_link(),
                   "the failed-load page's Reload link loads the web app again")


def failed():
    """Downloads of the web app that fail, each in its file of its own to the
    end: one cut off in the middle of its body leaves no file; of two of one
    name in flight, the first cut off before the second is done, the second
    keeps its name, and a third of that name started then gets the name the
    first gave up (each lands with its own bytes); and with no room left in the Downloads folder
    for even an empty file, a download ends at once with the reason, nothing
    written, the file of its name keeping its bytes, and with room for the
    shell's file of the download but not the engine's, it fails and leaves
    nothing."""
    cut = {k: threading.Event() for k in ("a", "b")}
    served = {}

    def held(handler):
        """An attachment whose query tells what becomes of it: "cut" sends
        part of its body and breaks off, "a" sends part and breaks off when
        told, "b" sends part and the rest when told, "c" sends it all. (The
        engine makes a response a download once it has part of the body.)"""
        u = urllib.parse.urlsplit(handler.path)
        name, who = u.path.rsplit("/", 1)[1], u.query
        served[who] = time.time()
        body = f"{who}\n".encode() * 1000
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Disposition", f'attachment; filename="{name}"')
        handler.send_header("Content-Length", str(len(body) if who in ("b", "c") else 1 << 20))
        handler.end_headers()
        if who == "b":
            handler.wfile.write(body[:1000])
            handler.wfile.flush()
            cut["b"].wait(harness.WAIT)
            handler.wfile.write(body[1000:])
            return
        if who == "c":
            handler.wfile.write(body)
            return
        handler.wfile.write(body[:1000])
        handler.wfile.flush()
        if who == "a":
            cut["a"].wait(harness.WAIT)
        handler.close_connection = True
        handler.connection.shutdown(socket.SHUT_RDWR)

    app = page(f"""<script>
function fetchFile(path) {{
  const f = document.createElement("iframe");
  f.style.display = "none";
  f.src = path;
  document.body.appendChild(f);
}}
(async function () {{
  await waitForGo("/go-cut");
  fetchFile("/dl/cut.txt?cut");
  await waitForGo("/go-held");
  fetchFile("/dl/held.txt?a");
  await sleep(300);
  fetchFile("/dl/held.txt?b");
  await waitForGo("/go-third");
  fetchFile("/dl/held.txt?c");
}})();
{WAIT_FOR_GO}
</script>""", "Zelvik app")
    events = {k: threading.Event() for k in ("go-cut", "go-held", "go-third")}
    with harness.Case() as case:
        case.server.extra_routes["/"] = app
        for k, ev in events.items():
            case.server.extra_routes["/" + k] = go_route(ev)
        case.server.extra_routes["/dl/cut.txt"] = held
        case.server.extra_routes["/dl/held.txt"] = held

        def failures(name):
            return [l for l in case.env.log_text().splitlines()
                    if "[Download] Thất bại" in l and name in l]

        def files():
            return {f.name: f.read_bytes() for f in case.env.downloads.iterdir() if f.is_file()}

        def wait_for(what, check):
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and not check():
                time.sleep(0.05)
            case.check(check(), what)

        events["go-cut"].set()
        wait_for("the download cut off in its body fails", lambda: failures("/dl/cut.txt"))
        time.sleep(1)  # a file left behind would show here
        case.equal([n for n in files() if n.startswith("cut")], [],
                   "the download cut off in its body leaves no file")
        def named(who):
            return [l for l in case.env.log_text().splitlines()
                    if f"[Download] https://localhost:18443/dl/held.txt?{who} -> " in l]
        events["go-held"].set()
        wait_for("both downloads of held.txt have their names", lambda: named("a") and named("b"))
        cut["a"].set()
        wait_for("the first of them fails", lambda: failures("/dl/held.txt?a"))
        events["go-third"].set()
        wait_for("the third lands", lambda: b"c\n" * 1000 in files().values())
        cut["b"].set()
        wait_for("the second lands", lambda: b"b\n" * 1000 in files().values())
        got = files()
        mine = {who: [n for n, b in got.items() if b == f"{who}\n".encode() * 1000]
                for who in ("b", "c")}
        case.equal(mine, {"b": ["held (2).txt"], "c": ["held.txt"]},
                   f"the second keeps its name, and the third gets the name the first gave up, "
                   f"each with its own bytes (all: {sorted(got)})")

    # No room for even an empty file: a file system of its own, in the test's
    # own mount namespace, whose every inode is taken.
    if os.environ.get("ZELVIK_ISOLATED") != "yes":
        print("skipped: no mount namespace of the test's own for a full Downloads folder",
              flush=True)
        return
    aborted = threading.Event()

    def slow(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Disposition", 'attachment; filename="x.txt"')
        handler.send_header("Content-Length", str(64 * 1024 * 100))
        handler.end_headers()
        try:
            for _ in range(100):
                handler.wfile.write(b"y" * 64 * 1024)
                handler.wfile.flush()
                time.sleep(0.1)
        except OSError:
            aborted.set()

    go = threading.Event()
    case = harness.Case()
    downloads = case.env.downloads
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=16", "zelvik-full", str(downloads)],
                   check=True)
    try:
        (downloads / "x.txt").write_bytes(b"mine\n")
        for i in range(100):
            try:
                (downloads / f"filler-{i}").write_bytes(b"")
            except OSError:
                break
        with case:
            case.server.extra_routes["/"] = page(f"""<script>
(async function () {{
  for (const [go, query] of [["/go", "1"], ["/go-again", "2"]]) {{
    await waitForGo(go);
    const a = document.createElement("a");
    a.href = "/dl/x.txt?" + query;
    a.download = "";
    document.body.appendChild(a);
    a.click();
  }}
}})();
{WAIT_FOR_GO}
</script>""", "Zelvik app")
            go_again = threading.Event()
            case.server.extra_routes["/go"] = go_route(go)
            case.server.extra_routes["/go-again"] = go_route(go_again)
            case.server.extra_routes["/dl/x.txt"] = slow
            before = sorted(os.listdir(downloads))
            go.set()
            wait_for("the download fails", lambda: failures("/dl/x.txt"))
            record = failures("/dl/x.txt")[0]
            case.check("No space left on device" in record, f"with the reason: {record}")
            deadline = time.time() + harness.WAIT
            while time.time() < deadline and not aborted.is_set():
                time.sleep(0.05)
            case.check(aborted.is_set(), "the download ends at once: its transfer is broken off")
            case.equal(sorted(os.listdir(downloads)), before, "nothing is written")
            case.equal((downloads / "x.txt").read_bytes(), b"mine\n", "x.txt keeps its bytes")
            # Room for the shell's own file, not for the engine's: the download
            # fails, and the file the shell made for it goes.
            (downloads / "filler-0").unlink()
            before = sorted(os.listdir(downloads))
            go_again.set()
            wait_for("with room for one file only, the download fails",
                     lambda: failures("/dl/x.txt?2"))
            time.sleep(1)  # a file left behind would show here
            case.equal(sorted(os.listdir(downloads)), before,
                       "the file made for it is removed; nothing else is written")
    finally:
        subprocess.run(["umount", "-l", str(downloads)])


ROWS = {"calls": calls, "reveals": reveals, "scheme": scheme, "launches": launches, "names": names,
        "memory": memory, "downloads": downloads, "gestures": gestures, "log": log,
        "storage": storage, "webmemory": webmemory, "failed": failed}
ROWS.update({"dialogs": dialogs, "credentials": credentials, "topnav": topnav,
             "sandboxed": sandboxed, "permissions": permissions})
for row in sys.argv[1:] or list(ROWS):
    print(f"--- {row}", flush=True)
    ROWS[row]()
harness.finish()
