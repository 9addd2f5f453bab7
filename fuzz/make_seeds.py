#!/usr/bin/python3
"""Writes the seeds of the fuzz corpora that are too big or too regular to
write by hand: values nested 50,000 levels deep (a nested answer of that depth
once overflowed a reader's stack), targets and titles at and past the server's
and the sweep's limits, and BER datagrams nested thousands of levels deep.
Run from anywhere; the seeds are committed, so this only documents and
repeats them."""
import os

FUZZ = os.path.dirname(os.path.abspath(__file__))
DEPTH = 50_000


def write(folder, name, data):
    path = os.path.join(FUZZ, folder, "corpus", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def nested(depth=DEPTH):
    return "[" * depth + "1" + "]" * depth


def nested_objects(depth):
    return '{"a":' * depth + "1" + "}" * depth


# JSON readers of outside input.
write("print", "print_request/deep_50000.json", '{"action":"print","data":' + nested() + "}")
write("profiles", "profile_records/deep_50000.json",
      '{"id":null,"name":"N","created_at":1,"x":' + nested() + "}")
write("signin", "token_result/deep_50000.json", '{"access_token":"a","scope":' + nested() + "}")
write("signin", "token_result/deep_objects.json", nested_objects(20_000))
write("viettel", "viettel_records/deep_50000.json",
      '{"google_token":"t","deployment_id":"x","owner_email":' + nested() + "}")
write("viettel", "viettel_answers/deep_50000.json",
      '{"response":{"result":{"status":"success","owner":"owner@shop.example",'
      '"caller":"owner@shop.example","revision":' + nested() + "}}}")
write("viettel", "viettel_answers/login_deep.json",
      '{"access_token":"tok","expires_in":' + nested() + "}")
write("framework", "page_args/deep_50000.json", '{"requestJson":' + nested() + ',"timeoutMs":0}')
write("update", "update_manifest/deep_50000.json",
      '{"version":"1.3.4","platforms":{"linux-x86_64":' + nested() + "}}")

# A push stream (first byte: the chunk size) whose body is 20,000 nested
# protobuf groups, and the same groups as a whole data message.
write("push", "push_frames/groups_deep.bin", b"\x05" + b"\x0b" * 20_000 + b"\x0c" * 20_000)

# Signature files with comments far longer than any real one.
with open(os.path.join(FUZZ, "update", "corpus", "minisign_files", "legacy.minisig")) as f:
    lines = f.read().split("\n")
lines[0] = "untrusted comment: " + "u" * 30_000
lines[2] = "trusted comment: " + "t" * 30_000
write("update", "minisign_files/long_comments.minisig", "\n".join(lines))

# Addresses with very many segments and queries.
write("shell", "url_rules/long_path.txt", "https://app.zelvik.example/" + "a/" * 30_000)
write("shell", "url_rules/long_name.txt",
      "https://app.zelvik.example/files/" + "%2e%2e%2f" * 5_000 + "r.pdf?x=" + "y" * 20_000)

# Callback requests at and past the 8 KiB header limit, with many pairs.
pairs = "&".join(f"k{i}=v{i}" for i in range(1_200))
write("signin", "callback_requests/many_pairs.http",
      f"GET /callback?{pairs}&state=st%2Bate%2F1&code=c HTTP/1.1\r\nHost: 127.0.0.1:47163\r\n\r\n")
write("signin", "callback_requests/over_header_limit.http",
      "GET /callback?state=" + "s" * 20_000 + " HTTP/1.1\r\nHost: 127.0.0.1:47163\r\n\r\n")

# The sweep's answers: BER nested with two-byte lengths, and a page at the
# 32 KiB read limit whose title comes last.
def ber_nested(depth, leaf=b"\x04\x05Model"):
    data = leaf
    for _ in range(depth):
        data = b"\x30\x82" + len(data).to_bytes(2, "big") + data
        if len(data) > 0xFFFF - 4:
            break
    return data


write("print", "printer_answers/ber_deep.bin", ber_nested(16_000))
write("print", "printer_answers/title_last.http",
      "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head>" + "<!-- x -->" * 3_200 +
      "<TITLE>Printer &amp; Co</TITLE></head></html>")
