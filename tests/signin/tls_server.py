#!/usr/bin/env python3
"""Loopback HTTPS server for the sign-in and picker tests.

token mode: records every request (method, path, content type, raw body and
the body decoded by urllib.parse.parse_qsl) as one JSON line in --log, and
answers with the next entry of --responses (a JSON list of
{"status", "content_type", "body"}; the last entry repeats). An entry may give
its body as bytes in hex ("body_hex"), or be {"cut": true}: the status line
alone, then the connection is closed.

redirect mode: plays the authorization server or the picker page host: a GET
is answered 302 to --location, where "{state}" and "{picker_state}" are
replaced by the URL-encoded first value of that query pair of the request.

Prints "READY <port>" once listening on 127.0.0.1.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mode", choices=["token", "redirect"], required=True)
    ap.add_argument("--log")
    ap.add_argument("--responses")
    ap.add_argument("--location")
    # The pid of the process that starts the server; it ends when that is no
    # longer its parent.
    ap.add_argument("--parent", type=int)
    args = ap.parse_args()

    responses = []
    if args.responses:
        with open(args.responses, encoding="utf-8") as f:
            responses = json.load(f)
    lock = threading.Lock()
    served = [0]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def record(self, body):
            if not args.log:
                return
            entry = {
                "method": self.command,
                "path": self.path,
                "content_type": self.headers.get("Content-Type"),
                "body": body.decode("utf-8", "replace"),
                "pairs": urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                                keep_blank_values=True),
            }
            with lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n)
            self.record(body)
            with lock:
                i = min(served[0], len(responses) - 1)
                served[0] += 1
            r = responses[i] if responses else {"status": 200, "body": "{}"}
            if r.get("cut"):
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                self.wfile.flush()
                self.close_connection = True
                return
            data = bytes.fromhex(r["body_hex"]) if "body_hex" in r else r["body"].encode("utf-8")
            self.send_response(r["status"])
            self.send_header("Content-Type", r.get("content_type", "application/json"))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            self.record(b"")
            query = urllib.parse.urlsplit(self.path).query
            pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)

            def first(name):
                for k, v in pairs:
                    if k == name:
                        return urllib.parse.quote(v, safe="")
                return ""

            location = (args.location or "").replace("{state}", first("state"))
            location = location.replace("{picker_state}", first("picker_state"))
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()

    httpd = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    # Ends with the test that started it, even when that test is killed. The
    # starter's pid is best given by the starter: read here, it could already
    # be init's (the starter gone before this line ran), and the server would
    # run for good.
    parent = args.parent if args.parent is not None else os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("READY %d" % httpd.server_address[1], flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
