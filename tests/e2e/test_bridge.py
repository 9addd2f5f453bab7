"""The page bridge and the command gate, through the real shell and WebKit."""
import time

import harness

ACL = "Command profile_info not allowed by ACL"

with harness.Case(root_page="bridge.html") as case:
    r = case.report(where=lambda r: r.get("page") == "bridge")
    prof = r["profile"].get("ok")
    case.equal(list(prof.keys()) if prof else None,
               ["id", "name", "is_default", "can_create_profiles", "can_create_shortcut"],
               "profile_info answers a ProfileInfo with its keys in order")
    case.equal(prof and prof["name"], "Zelvik", "default profile name")
    case.equal(r["log"], {"ok": None}, "log_from_webview resolves to null")
    for k in ("logMissing", "logNumeric"):
        err = r[k].get("err", "")
        case.check("log_from_webview" in err and ("message" in err or "level" in err),
                   f"{k} is rejected naming command and key: {err!r}")
    for k, name in (("unknownCase", "Profile_info"), ("unknownTrailing", "profile_info "),
                    ("unknownPrefix", "profile_inf")):
        err = r[k].get("err", "")
        case.check(name in err, f"{k} is rejected naming the command: {err!r}")
    for k in ("printNoTimeout", "printFraction", "printNegative"):
        err = r[k].get("err", "")
        case.check("timeoutMs" in err and "print_helper_request" in err,
                   f"{k} is rejected before the print helper runs: {err!r}")
    case.check(r["isMaximized"].get("ok") in (True, False), f"window.is_maximized is granted: {r['isMaximized']}")
    case.equal(r["version"], {"ok": "1.3.3"}, "app.version is granted")
    for k, key in (("setTitle", "window.set_title"), ("logWrite", "log.write"),
                   ("openUrl", "opener.open_url"), ("updaterCheck", "updater.check")):
        case.equal(r[k], {"err": f"Command {key} not allowed by ACL"}, f"{k} is refused by the gate")
    for key, answer in r["brokenRefused"].items():
        case.check(answer == {"err": f"Command {key} not allowed by ACL"},
                   f"the web app's refused {key} with arguments that cannot be read gets the gate's "
                   f"text: {str(answer)[:300]}")
    case.equal(r["menuNew"], {"err": "Command menu.new not found"}, "menu operations are not provided")
    case.equal(r["printHelperType"], "function", "window._printHelperRequest is installed")
    case.equal(r["firstGesture"], True, "the first-gesture hook is installed")
    case.equal(r["bundles"], {"log": True, "opener": True, "updater": True}, "the four bundles are injected")
    ph = r["printHelper"]
    case.check(ph.get("type") == "string" and '"success":false' in ph.get("value", ""),
               f"window._printHelperRequest resolves to a string: {ph}")

    large = r.get("printLarge")
    case.check(isinstance(large, str) and "Loại máy in 'ổ cứng \\\"x\\\"' chưa được hỗ trợ" in large,
               f"a call of 160 KB reaches the print helper whole, its text intact: {str(large)[:300]!r}")
    tail = r.get("printLargeTail")
    case.check(isinstance(tail, str) and "Invalid base64 data" in tail,
               f"the end of a call of 160 KB arrives too: {str(tail)[:300]!r}")

    spaced = r.get("printLargeSpaced")
    case.check(isinstance(spaced, str) and "Loại máy in 'ổ \\\\ \\\"y\\\"' chưa được hỗ trợ" in spaced,
               f"a long string with raw control characters, backslashes and quotes arrives intact: {str(spaced)[:300]!r}")
    case.equal(r["roundtrip"], "same", "a long string of every kind of character comes back the same")
    case.equal((r["loneLong"], r["loneShort"]),
               ({"err": "invalid arguments for command print_helper_request: parse error"},) * 2,
               "a lone surrogate is refused alike in a long and a short call")

    f = case.report(where=lambda r: r.get("page") == "frame")
    case.equal(f["profile"], {"err": ACL}, "a cross-origin iframe inside a granted page is refused")
    case.equal(f["brokenShort"], {"err": ACL},
               "the iframe's call with arguments that cannot be read is refused by the gate first")
    case.equal(f["isMaximized"], {"err": "Command window.is_maximized not allowed by ACL"},
               "the iframe's framework calls are refused too")

    u = case.report(where=lambda r: r.get("page") == "ungranted")
    case.equal(u["profile"], {"err": ACL}, "a page navigated to an ungranted origin is refused")
    for k, key in (("brokenShort", "profile_info"), ("brokenDeep", "profile_info"),
                   ("brokenLong", "print_helper_request")):
        case.check(u[k] == {"err": f"Command {key} not allowed by ACL"},
                   f"{k}: arguments that cannot be read are never read for a refused call: "
                   f"{str(u[k])[:300]}")
    case.equal(u["printHelper"], {"err": "Command print_helper_request not allowed by ACL"},
               "the print helper shim on an ungranted origin is refused")

    case.report(where=lambda r: r.get("page") == "ungranted" and r.get("event") == "stayed")
    case.check(case.no_report(1, lambda r: r.get("page") == "local"),
               "a web page cannot navigate to the shell's own pages")

    profile_dir = case.env.data / "com.zelvik.nativeshell"
    state_dir = case.env.state / "com.zelvik.nativeshell"
    log = (state_dir / "logs" / "zelvik.log").read_text()
    case.check('[webview] line1\\n"quoted" e2e-marker\n' in log,
               "the web-view log line is one record, its line break escaped")
    case.check("\n\"quoted\" e2e-marker" not in log, "a page cannot start a log line of its own")
    # The profile's data, log and web cache are the user's alone.
    modes = {p.relative_to(case.env.home).as_posix(): oct(p.stat().st_mode & 0o777)
             for p in [profile_dir, state_dir / "logs", profile_dir / "webview",
                       state_dir / "logs" / "zelvik.log", profile_dir / "profile.json",
                       profile_dir / "instance.json", profile_dir / "instance.lock",
                       case.env.home / ".cache" / "com.zelvik.nativeshell" / "webview"]
             if p.exists()}
    data, state = ".local/share/com.zelvik.nativeshell", ".local/state/com.zelvik.nativeshell"
    case.equal(modes, {data: "0o700", f"{state}/logs": "0o700", f"{data}/webview": "0o700",
                       f"{state}/logs/zelvik.log": "0o600", f"{data}/profile.json": "0o600",
                       f"{data}/instance.json": "0o600", f"{data}/instance.lock": "0o600",
                       ".cache/com.zelvik.nativeshell/webview": "0o700"},
               "the profile's folders are 0700 and its files 0600")

with harness.Case(start_url="zelvik://localhost/local_test.html") as case:
    l = case.report(where=lambda r: r.get("page") == "local" and "origin" in r)
    case.check("ok" not in l and l.get("profile", {}).get("name") == "Zelvik",
               f"a local page may call application commands: {l}")
    case.equal(l.get("version"), "1.3.3", "a local page may call framework operations")
    case.equal(l.get("logError"), "Command log.write not allowed by ACL", "logging calls are refused from local pages")
    missing = l.get("missing", {})
    case.check(missing.get("status") == 404 and "echo" not in missing.get("body", "x")
               and "missing" not in missing.get("body", "x"),
               f"a missing asset answers a fixed page that echoes nothing: {missing}")
    case.equal(l.get("existing"), 200, "a local page fetches the shell's own assets")
    case.report(where=lambda r: r.get("page") == "local" and r.get("event") == "frames-done")
    case.check(case.no_report(1, lambda r: str(r.get("page", "")).startswith("pwned")),
               "markup in a local-scheme address never runs")

# A main-frame call that arrives after its page has committed a document of
# another origin reaches no command, although its own origin is granted (the
# shell of this case holds each call until the page has left).
with harness.Case(root_page="inflight.html", shell_env={"ZELVIK_TEST_HOLD_CALLS": "1"}) as case:
    case.report(where=lambda r: r.get("page") == "loaded")
    # The held call is taken within moments of the commit, well before the new
    # page has loaded and reported; a warning would be written at once.
    time.sleep(2)
    case.check("INFLIGHT-e2e-marker" not in case.env.log_text(),
               "a call that arrives after its page left never runs its command")

# The answer of a frame's call that arrives once the frame shows another
# document of the same origin settles nothing: the old document's handlers
# would still reach the page through the window they kept. The shell of this
# case holds each call until the main frame commits another document, which
# it never does here, so the call is taken after 30 s.
with harness.Case(root_page="late.html", shell_env={"ZELVIK_TEST_HOLD_CALLS": "1"}) as case:
    case.report(where=lambda r: r.get("page") == "late-next")
    deadline = time.time() + 60
    while "LATE-e2e-marker" not in case.env.log_text() and time.time() < deadline:
        time.sleep(0.5)
    case.check("LATE-e2e-marker" in case.env.log_text(), "the held call ran its command")
    case.check(case.no_report(3, lambda r: r.get("page") == "late-answer"),
               "an answer reaches no document but the one that called")

with harness.Case(root_page="guards.html") as case:
    g = case.report(where=lambda r: r.get("page") == "guards")
    case.equal(g["printHelper"], "mine", "a page's own truthy _printHelperRequest is kept")
    case.equal(g["firstGesture"], "page", "a page's own truthy first-gesture flag is kept")

case.finish()
