"""zelvik_invoke without windows: the program needs none of the toolkit's or
the web engine's libraries, the framework's window and web-view operations
answer as in a process without a display, and each answer line is exactly
the command's answer with the id echoed last (key order kept)."""
import os
import subprocess
import sys
import tempfile

tool = sys.argv[1]
failures = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


libs = subprocess.run(["ldd", tool], capture_output=True, text=True, check=True).stdout
for lib in ("libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup"):
    check(lib not in libs, f"the tool does not load {lib}")

# (line, the exact answer line)
CASES = [
    ('{"id":1,"cmd":"window.list"}', '{"ok":[],"id":1}'),
    ('{"id":2,"cmd":"window.monitors"}', '{"ok":[],"id":2}'),
    ('{"id":3,"cmd":"window.primary_monitor"}', '{"ok":null,"id":3}'),
    ('{"id":4,"cmd":"window.cursor_position"}', '{"ok":{"x":0,"y":0},"id":4}'),
    ('{"id":5,"cmd":"window.monitor_at_point","args":{"x":1,"y":2}}', '{"ok":null,"id":5}'),
    ('{"id":6,"cmd":"window.title"}', '{"err":"window not found","id":6}'),
    ('{"id":7,"cmd":"window.theme","args":{"label":"main"}}', '{"err":"window not found","id":7}'),
    ('{"id":8,"cmd":"window.no_such_op"}', '{"err":"window not found","id":8}'),
    ('{"id":9,"cmd":"webview.list"}', '{"ok":[],"id":9}'),
    ('{"id":10,"cmd":"webview.toggle_devtools"}', '{"ok":null,"id":10}'),
    ('{"id":11,"cmd":"webview.size"}', '{"err":"webview not found","id":11}'),
    ('{"id":12,"cmd":"webview.no_such_op"}', '{"err":"Command webview.no_such_op not found","id":12}'),
    ('{"id":13,"cmd":"event.listen","args":{"event":"x","handler":3}}', '{"ok":1,"id":13}'),
    ('{"id":14,"cmd":"event.emit","args":{"event":"x","payload":1}}', '{"ok":null,"id":14}'),
    ('{"id":15,"cmd":"app.version"}', '{"ok":"1.3.3","id":15}'),
    ('{"id":16,"cmd":"no_such_command"}', '{"err":"Command no_such_command not found","id":16}'),
    # The shortcut command finds no main window to own its dialog.
    ('{"id":17,"cmd":"create_profile_shortcut","args":{"name":"x"}}',
     '{"err":"Không tìm thấy cửa sổ Zelvik.","id":17}'),
    # A record answered in the order its command wrote it; an id of any kind.
    ('{"id":{"b":1,"a":[1,2.5,"x"]},"cmd":"get_viettel_status"}',
     '{"ok":{"has_token":false,"mst":"","expires_at":0},"id":{"a":[1,2.5,"x"],"b":1}}'),
    ('{"id":"é\\u0001","cmd":"get_viettel_status"}',
     '{"ok":{"has_token":false,"mst":"","expires_at":0},"id":"é\\u0001"}'),
    ('{"id":null,"cmd":"get_viettel_status"}', '{"ok":{"has_token":false,"mst":"","expires_at":0}}'),
    ('{"cmd":"log_from_webview","args":{"level":"info","message":"m"}}', '{"ok":null}'),
    ('{"id":1e3,"cmd":"log_from_webview","args":{"level":5,"message":"m"}}',
     '{"err":"invalid argument `level` for command log_from_webview: expected a string",'
     '"id":1000.0}'),
    ('{"id":18,"cmd":"path.join","args":{"paths":["a","b"]}}', '{"ok":"a/b","id":18}'),
    ('{"id":19,"cmd":"cancel_auth_code"}', '{"ok":{"cancelled":true},"id":19}'),
    ('[1]', '{"err":"each line must be a JSON object with a string \\"cmd\\""}'),
]

with tempfile.TemporaryDirectory(prefix="zelvik-invoke-headless-") as home:
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                "ASAN_OPTIONS": "detect_leaks=0"})
    for line, want in CASES:
        out = subprocess.run([tool], input=line + "\n", env=env, capture_output=True, text=True,
                             timeout=120)
        check(out.returncode == 0 and out.stdout == want + "\n",
              f"{line}: {out.stdout!r:.300} (rc {out.returncode}, {out.stderr[-500:]!r})")
sys.exit(1 if failures else 0)
