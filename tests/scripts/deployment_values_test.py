"""The checks of config/deployment.cmake: a deployment value of the wrong form
stops the configuration with its own message, before anything is built."""
import os
import subprocess
import sys
import tempfile

DEPLOYMENT = sys.argv[1]
failures = []


def check(cond, what):
    print(("ok: " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)


SENDER = "B" + "A" * 86
# (label, variable, value, passes)
CASES = [
    ("app id: the placeholder", None, None, True),
    ("app id: 12 digits and 26 hex", "ZELVIK_PUSH_APP_ID", "1:123456789012:web:0123456789abcdef0123456789", True),
    ("app id: 16 digits and 22 hex", "ZELVIK_PUSH_APP_ID", "1:1234567890123456:web:0123456789abcdef012345", True),
    ("app id: the earlier placeholder of a build folder is replaced", "ZELVIK_PUSH_APP_ID",
     "1:000000000000:web:app-id.example", True),
    ("app id: 45 characters with a name for the hex", "ZELVIK_PUSH_APP_ID",
     "1:000000000000:web:app-id.example-zelvik-test", False),
    ("app id: 33 characters", "ZELVIK_PUSH_APP_ID", "1:000000000000:web:0123456789abcd", False),
    ("app id: 41 characters", "ZELVIK_PUSH_APP_ID", "1:123456789012:web:0123456789abcdef012345", False),
    ("app id: 46 characters", "ZELVIK_PUSH_APP_ID", "1:123456789012:web:0123456789abcdef01234567890", False),
    ("app id: upper-case hex", "ZELVIK_PUSH_APP_ID", "1:123456789012:web:0123456789ABCDEF0123456789", False),
    ("app id: another platform", "ZELVIK_PUSH_APP_ID", "1:123456789012:ios:0123456789abcdef0123456789", False),
    ("app id: another prefix", "ZELVIK_PUSH_APP_ID", "2:123456789012:web:0123456789abcdef0123456789", False),
    ("app id: letters in the project number", "ZELVIK_PUSH_APP_ID", "1:12345678901x:web:0123456789abcdef0123456789", False),
    ("sender key: 87 characters", "ZELVIK_PUSH_SENDER_KEY", SENDER, True),
    ("sender key: 86 characters", "ZELVIK_PUSH_SENDER_KEY", SENDER[:-1], False),
    ("sender key: standard base64 alphabet", "ZELVIK_PUSH_SENDER_KEY", SENDER[:-1] + "+", False),
]

with tempfile.TemporaryDirectory() as d:
    script = os.path.join(d, "check.cmake")
    with open(script, "w") as f:
        f.write(f'include("{DEPLOYMENT}")\n')
    for label, var, value, passes in CASES:
        args = ["cmake"] + ([f"-D{var}={value}"] if var else []) + ["-P", script]
        r = subprocess.run(args, capture_output=True, text=True)
        check((r.returncode == 0) == passes, f"{label}: exit {r.returncode}")
        if not passes:
            check(var in r.stderr and "must be" in r.stderr,
                  f"{label}: the message names {var}: {r.stderr.strip()[-200:]!r}")

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
