"""A FIFO where the shell expects one of its files is never waited on. In
place of profile.json the start ends with the record's own error; in place of
the remembered notification grants or of the log, the window opens and the
shell says why (in its log, or on standard error when the log itself is the
FIFO). Each FIFO is left where it was."""
import os
import stat

import harness

PROFILE = "com.zelvik.nativeshell"  # the default profile's data and state folders


def case_with_fifo(relative, folder="data"):
    case = harness.Case(root_page="loaded.html")
    path = getattr(case.env, folder) / PROFILE / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    return case, path


def is_fifo(path):
    return stat.S_ISFIFO(os.stat(path).st_mode)


def stopped_stderr(case):
    case.shell.stop()
    return case.shell.proc.stderr.read().decode(errors="replace")


case, fifo = case_with_fifo("profile.json")
with case:
    code, _, err = case.shell.wait(timeout=120)
    case.equal(code, 101, "a FIFO as profile.json ends the start")
    case.check("setup hook failed: Metadata profile bị lỗi; dữ liệu đang có được giữ nguyên." in err,
               f"with the record's error: {err[-800:]!r}")
    case.check(is_fifo(fifo), "the FIFO at profile.json is left")

case, fifo = case_with_fifo("webview/notification-origins.json")
with case:
    case.report(timeout=120, where=lambda r: r.get("page") == "loaded")
    case.check(case.shell.proc.poll() is None, "a FIFO as the notification grants: the shell runs")
    stopped_stderr(case)
    log = (case.env.state / PROFILE / "logs" / "zelvik.log").read_text(errors="replace")
    case.check(f"[Notifications] Cannot read the remembered grants in {fifo}: {fifo} is not a "
               "regular file but a FIFO" in log, f"and logs why: {log[-800:]!r}")
    case.check(is_fifo(fifo), "the FIFO at notification-origins.json is left")

case, fifo = case_with_fifo("logs/zelvik.log", folder="state")
with case:
    case.report(timeout=120, where=lambda r: r.get("page") == "loaded")
    case.check(case.shell.proc.poll() is None, "a FIFO as the log: the shell runs")
    err = stopped_stderr(case)
    case.check(f"Zelvik: the log file cannot be opened: {fifo} is not a regular file but a FIFO; "
               "no log is kept" in err, f"and says why on standard error: {err[-800:]!r}")
    case.check(is_fifo(fifo), "the FIFO at logs/zelvik.log is left")

case.finish()
