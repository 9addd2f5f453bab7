#!/usr/bin/env python3
"""Loopback HTTPS server for the update tests: a feed and its downloads.

Routes come from the JSON file --routes, read again for every request:
{"/path": {"status": 200, "file": "/abs/path" | "body": "text",
           "location": "https://...", "content_type": "...", "declared": N,
           "rate": bytes per second (the body trickles out)}}.
With "declared", the head declares N bytes whatever the body holds; when the
body is shorter, the rest never comes (the connection stays open until the
client goes).
Every GET is logged as one JSON line in --log (path, Accept, User-Agent).
Prints "READY <port>" once listening on 127.0.0.1.
"""
import argparse
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            with lock:
                with open(args.log, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"path": self.path,
                                        "accept": self.headers.get("Accept"),
                                        "user_agent": self.headers.get("User-Agent")}) + "\n")
                with open(args.routes, encoding="utf-8") as f:
                    routes = json.load(f)
            r = routes.get(self.path.split("?")[0], {"status": 404, "body": "not found"})
            if "file" in r:
                with open(r["file"], "rb") as f:
                    data = f.read()
            else:
                data = r.get("body", "").encode("utf-8")
            self.send_response(r.get("status", 200))
            if "location" in r:
                self.send_header("Location", r["location"])
            self.send_header("Content-Type", r.get("content_type", "application/octet-stream"))
            declared = r.get("declared", len(data))
            self.send_header("Content-Length", str(declared))
            self.end_headers()
            try:
                rate = r.get("rate")
                if rate:
                    # A tenth of a second's share at a time.
                    step = max(1, rate // 10)
                    for at in range(0, len(data), step):
                        self.wfile.write(data[at:at + step])
                        self.wfile.flush()
                        time.sleep(0.1)
                else:
                    self.wfile.write(data)
                self.wfile.flush()
                if declared > len(data):
                    while self.rfile.read(1):
                        pass
                    self.close_connection = True
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                self.close_connection = True

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    srv = Server(("127.0.0.1", args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(f"READY {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
