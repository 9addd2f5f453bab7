"""The Data menu through its accelerators: Reload and the clear-cache overlay."""
import harness

with harness.Case(root_page="menu.html") as case:
    r = case.report(where=lambda r: r.get("event") == "loaded")
    case.equal(r["loads"], 1, "first load")
    win = harness.find_window("Zelvik")
    harness.key(win, "ctrl+r")
    r = case.report(where=lambda r: r.get("event") == "loaded")
    case.equal(r["loads"], 2, "Ctrl+R reloads the main web view")

    harness.key(win, "ctrl+shift+r")
    harness.key(win, "ctrl+shift+r")
    o = case.report(where=lambda r: r.get("event") == "overlay")
    case.equal(o["count"], 1, "choosing Clear Cache & Reload twice leaves one overlay")
    case.equal(o["texts"], ["Xoá cache và tải lại trang?",
                            "Sẽ xoá dữ liệu cache/offline đã lưu (giữ nguyên đăng nhập). Dùng khi nghi ngờ dữ liệu bị lỗi/cũ."],
               "overlay title and explanation")
    case.equal((o["cancel"], o["ok"]), ("Huỷ", "Xoá & Tải lại"), "overlay buttons")
    case.equal(o["zIndex"], "999999", "overlay is on top")
    c = case.report(where=lambda r: r.get("event") == "cancelled")
    case.equal((c["count"], c["hardCalls"]), (0, 0), "Huỷ removes the overlay and calls nothing")

    harness.key(win, "ctrl+shift+r")
    k = case.report(where=lambda r: r.get("event") == "confirmed")
    case.equal(k["overlaysAtHard"], 0, "the overlay is removed before applyHardUpdate runs")
    case.equal((k["count"], k["hardCalls"]), (0, 1), "Xoá & Tải lại calls window.applyHardUpdate() once")

case.finish()
