"""zelvik_invoke against hostile input lines: values nested far past the
nesting limit in the arguments, in the id or as the whole line, and a NUL
byte after a call are refused with a text, the tool goes on with the next
line and ends normally, and input at the limit is served."""
import json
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


def arrays(depth):
    return "[" * depth + "]" * depth


def log_call(extra, ident):
    return ('{"id":' + str(ident) + ',"cmd":"log_from_webview","args":{"level":"info",'
            '"message":"m","extra":' + extra + "}}")


TOO_DEEP = "nesting deeper than 129 levels"
# (label, line, id of the answer or None, expected "ok" value or start of "err")
CASES = [
    ("100,000 levels in args", log_call(arrays(100_000), 1), None, ("err", TOO_DEEP)),
    ("100,000 levels in id", '{"cmd":"profile_info","args":{},"id":' + arrays(100_000) + "}",
     None, ("err", TOO_DEEP)),
    ("100,000 levels of objects as args",
     '{"cmd":"profile_info","args":' + '{"a":' * 100_000 + "1" + "}" * 100_000 + "}", None,
     ("err", TOO_DEEP)),
    ("a whole line nested 100,000 levels", arrays(100_000), None, ("err", TOO_DEEP)),
    ("args 128 levels deep are served", log_call(arrays(127), 2), 2, ("ok", None)),
    ("args 129 levels deep are refused", log_call(arrays(128), 3), None, ("err", TOO_DEEP)),
    ("a structured id is echoed", '{"id":{"b":[1],"a":"x"},"cmd":"profile_info","args":{}}',
     {"a": "x", "b": [1]}, ("ok", "default profile")),
    ("not JSON", "{not json", None, ("err", "each line must be a JSON object")),
    ("a NUL byte and text after a call", '{"id":7,"cmd":"profile_info"}\0 not JSON {{{', None,
     ("err", "syntax error at byte 30: a NUL byte is not JSON")),
    ("a NUL byte after a call", '{"id":8,"cmd":"profile_info"}\0', None,
     ("err", "a NUL byte is not JSON")),
    ("a line after the hostile ones", '{"id":9,"cmd":"profile_info"}', 9, ("ok", "default profile")),
]

with tempfile.TemporaryDirectory(prefix="zelvik-invoke-hostile-") as home:
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                "ASAN_OPTIONS": "detect_leaks=0"})
    # One line at a time, so each answer belongs to its line.
    for label, line, ident, (kind, expected) in CASES:
        out = subprocess.run([tool], input=line + "\n", env=env, capture_output=True, text=True,
                             timeout=120)
        check(out.returncode == 0, f"{label}: the tool ends normally ({out.returncode}): "
                                   f"{out.stderr[-1500:]!r}")
        lines = out.stdout.splitlines()
        check(len(lines) == 1, f"{label}: one answer line: {out.stdout[:300]!r}")
        if not lines:
            continue
        answer = json.loads(lines[0])
        check(answer.get("id") == ident, f"{label}: id {answer.get('id')!r}")
        if kind == "err":
            check(expected in answer.get("err", ""), f"{label}: {answer!r:.300}")
        elif expected == "default profile":
            check(answer.get("ok", {}).get("is_default") is True, f"{label}: {answer!r:.300}")
        else:
            check("ok" in answer and answer["ok"] is expected, f"{label}: {answer!r:.300}")
    # Bytes that are not UTF-8: each line is answered, as valid UTF-8 with the
    # bytes repaired, and the tool goes on.
    raw_cases = [
        ("a lone 0xFF", b"\xff"),
        ("0xFF inside the command name", b'{"id":1,"cmd":"x\xff"}'),
        ("a cut character in the arguments", b'{"id":2,"cmd":"profile_info","args":{"a":"\xe1\xbb"}}'),
    ]
    for label, line in raw_cases:
        out = subprocess.run([tool], input=line + b"\n" + b'{"id":9,"cmd":"profile_info"}\n',
                             env=env, capture_output=True, timeout=120)
        check(out.returncode == 0, f"{label}: the tool ends normally ({out.returncode}): "
                                   f"{out.stderr[-1500:]!r}")
        try:
            answers = [json.loads(l) for l in out.stdout.decode("utf-8").splitlines()]
        except ValueError as e:
            answers = []
            check(False, f"{label}: every answer is valid UTF-8 JSON ({e}): {out.stdout[:300]!r}")
        check(len(answers) == 2, f"{label}: both lines answered: {out.stdout[:300]!r}")
        bad = [a for a in answers if a.get("id") != 9]
        check(len(bad) == 1 and "each line must be a JSON object" in bad[0].get("err", "")
              and "\ufffd" in bad[0]["err"], f"{label}: refused, the bytes repaired: {bad!r:.300}")
        good = [a for a in answers if a.get("id") == 9]
        check(len(good) == 1 and good[0].get("ok", {}).get("is_default") is True,
              f"{label}: the next line is served: {good!r:.300}")
    # All of them through one process, as a page's calls would come.
    out = subprocess.run([tool], input="".join(c[1] + "\n" for c in CASES), env=env,
                         capture_output=True, text=True, timeout=120)
    check(out.returncode == 0 and len(out.stdout.splitlines()) == len(CASES),
          f"every line of one run is answered: {len(out.stdout.splitlines())} lines")

sys.exit(1 if failures else 0)
