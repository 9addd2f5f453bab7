"""New-window and download rules, and the notification permission rule."""
import time

import harness


def attachment(name, body=b"x\n", ctype="text/plain"):
    return (200, body, ctype, {"Content-Disposition": f'attachment; filename="{name}"'})


# The web app's own files open, asked for with a click or by its script alone;
# those of a frame of another origin are revealed.
OPENED = ["zelvik-open-receipt.txt", "zelvik-open-by-script.txt"]
REVEALED = ["zelvik-open-child.txt", "zelvik-open-child-clicked.txt"]

with harness.Case(root_page="rules.html") as case:
    case.server.extra_routes["/download/report.pdf"] = attachment("report.pdf", b"%PDF-1.4 test\n", "application/pdf")
    for name in OPENED + REVEALED:
        case.server.extra_routes[f"/download/{name}"] = attachment(name, b"receipt\n")
    (case.env.downloads / "report.pdf").write_text("existing")

    r = case.report(where=lambda r: r.get("page") == "rules" and "windowOpenReturnedNull" in r)
    case.equal(r["windowOpenReturnedNull"], True, "window.open gets no window")
    case.equal(r["stillHere"], "/", "the page stays where it is")
    case.report(where=lambda r: r.get("event") == "downloads-started")

    win = harness.find_window("Zelvik")
    harness.click(win, 700, 500)  # on the web app itself
    case.report(where=lambda r: r.get("page") == "rules" and r.get("event") == "clicked")
    harness.click(win, 150, 100)  # inside the frame of another origin
    seen = {}
    while "clicked" not in seen or "permission" not in seen:
        r = case.report(where=lambda r: r.get("event") == "permission" or (
            r.get("page") == "rules-child" and r.get("event") == "clicked"))
        seen[r["event"]] = r

    def settled():
        opened = case.env.opened_lines()
        return ((case.env.downloads / "report (2).pdf").exists()
                and all((case.env.downloads / n).exists() for n in OPENED + REVEALED)
                and all(any(o.endswith(n) for o in opened) for n in OPENED)
                and sum(o.rstrip("/").endswith("Downloads") for o in opened) >= 1 + len(REVEALED))
    deadline = time.time() + harness.WAIT
    while time.time() < deadline and not settled():
        time.sleep(0.2)
    time.sleep(1)
    opened = case.env.opened_lines()
    case.check("https://localhost:18443/opened-by-window-open" in opened,
               f"a script-made https window goes to the default browser: {opened}")
    case.check(not any("blank-link-target" in o for o in opened),
               "a plain click on a target=_blank link opens nothing")
    case.check(not any(o.startswith("ftp:") for o in opened), "an ftp new window opens nothing")
    case.equal((case.env.downloads / "report.pdf").read_text(), "existing", "an existing download is kept")
    case.equal((case.env.downloads / "report (2).pdf").read_bytes() if (case.env.downloads / "report (2).pdf").exists() else None,
               b"%PDF-1.4 test\n", "the download lands as report (2).pdf")
    for name in OPENED:
        case.check(any(o.endswith(name) for o in opened),
                   f"the web app's {name} is opened with its default application: {opened}")
    for name in REVEALED:
        case.check((case.env.downloads / name).exists() and not any(o.endswith(name) for o in opened),
                   f"{name} is saved and never opened: {opened}")
    case.equal(sum(o.rstrip("/").endswith("Downloads") for o in opened), 1 + len(REVEALED),
               f"every other download is shown in its folder: {opened}")
    case.equal(len([x for x in harness.xdotool("search", "--onlyvisible", "--name", "Zelvik").stdout.split() if x]), 1,
               "no second window was created")

    p = seen["permission"]
    case.equal(p["permission"], "granted", "the first gesture asks, and the shell grants notifications")
    grants = case.env.data / "com.zelvik.nativeshell" / "webview" / "notification-origins.json"
    deadline = time.time() + harness.WAIT
    while time.time() < deadline and not grants.exists():
        time.sleep(0.1)
    case.equal(grants.read_text() if grants.exists() else None, '["https://localhost:18443"]\n',
               "the grant is remembered for later sessions")
    case.equal(oct(grants.stat().st_mode & 0o777) if grants.exists() else None, "0o600",
               "the remembered grants are private")

# The web app's own Notification.requestPermission(): on the first click and
# later, outside any gesture, it resolves "granted" like the permission.
with harness.Case(root_page="notify.html") as case:
    case.report(where=lambda r: r.get("event") == "ready")
    harness.click(harness.find_window("Zelvik"))
    for event in ("first-click", "later", "callback", "on-load"):
        r = case.report(where=lambda r, e=event: r.get("page") == "notify" and r.get("event") == e)
        case.equal(r.get("answer"), "granted", f"requestPermission() {event}: resolves granted")
        if "permission" in r:
            case.equal(r["permission"], "granted", f"Notification.permission {event}")

case.finish()
