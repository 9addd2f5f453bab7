"""create_profile_shortcut through the shell: the name rule, the folder dialog
driven from the keyboard, the launcher file, and the new name everywhere."""
import time

import harness

DIALOG = "Chọn thư mục lưu lối tắt Zelvik"

with harness.Case(root_page="shortcut.html") as case:
    case.report(where=lambda r: r.get("event") == "ready")
    dialog = harness.find_window(DIALOG)
    target = case.env.home / "Shortcuts"
    target.mkdir()
    harness.key(dialog, "ctrl+l")
    time.sleep(0.3)
    harness.xdotool("type", "--delay", "20", str(target) + "/")
    time.sleep(0.5)
    harness.xdotool("key", "Return")
    time.sleep(0.8)
    # Accept the folder if this dialog is still open; on a slow machine the
    # next dialog may already be, and must not get this key.
    if dialog in harness.xdotool("search", "--onlyvisible", "--name", DIALOG).stdout.split():
        harness.key(dialog, "Return")
    r = case.report(where=lambda r: r.get("event") == "made")
    case.equal(r["bad"], {"err": "Tên lối tắt không hợp lệ."}, "a name with nothing left is refused before any dialog")
    case.equal(r["made"], {"ok": {"name": "Quầy 1", "path": str(target / "Quầy 1.desktop")}},
               "the cleaned, composed name and the launcher path are answered")
    launcher = target / "Quầy 1.desktop"
    text = launcher.read_text() if launcher.exists() else ""
    case.check("Type=Application" in text and "Name=Quầy 1" in text and "Exec=" in text,
               f"the launcher is written: {text!r}")
    case.equal(r["info"].get("ok", {}).get("name"), "Quầy 1", "profile_info reports the new name")
    stored = (case.env.data / "com.zelvik.nativeshell" / "profile.json").read_text()
    case.check('"name": "Quầy 1"' in stored, "profile.json holds the new name")
    case.check(bool(harness.xdotool("search", "--onlyvisible", "--name", "^Quầy 1$").stdout.strip()),
               "the main window is titled with the new name")

    dialog = harness.find_window(DIALOG)
    harness.key(dialog, "Escape")
    c = case.report(where=lambda r: r.get("event") == "cancelled")
    case.equal(c["cancelled"], {"ok": None}, "cancelling the dialog answers null")

case.finish()
