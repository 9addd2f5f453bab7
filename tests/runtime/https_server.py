#!/usr/bin/env python3
"""Loopback HTTPS server for the HTTPS client tests.

Usage: https_server.py CERT KEY [PARENT_PID]

Ends when the process PARENT_PID (by default the one that started it) is no
longer its parent.

Prints "READY <port>" once listening on 127.0.0.1. Answers by path:
  /status/N            status N, body "N <client port>" (the port tells a
                       reused connection from a new one)
  /close/N             the same, then closes the connection
  /echo                status 200, body: the X-Test header, a space, the body
  /big                 status 200 with a declared body of 2 MiB
  /big-chunked         status 200, 2 MiB in chunks, no length declared
  /redirect-https      302 to https://127.0.0.1:<port>/status/200
  /redirect-http       302 to http://127.0.0.1:<port>/status/200
  /redirect-loop       302 to itself
  /hang                reads the request, never answers (until the client goes)
  /half                the head of a 200 with 100 bytes declared, 10 sent, then
                       nothing (until the client goes)
  /head-only/N         the head of status N with 100 bytes declared, then nothing
                       (until the client goes)
  /huge/N              the head of status N declaring 700 MiB, then nothing
                       (until the client goes)
  /redirect-head-only  302 to https://127.0.0.1:<port>/head-only/403
  /trickle             the head of a 200 with 100000 bytes declared, then 100
                       bytes every half second (until the client goes)
"""
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def wait_for_the_client_to_go(self):
        try:
            while self.rfile.read(1):
                pass
        except OSError:
            pass
        self.close_connection = True

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        port = self.client_address[1]
        me = self.server.server_address[1]
        p = self.path
        if p.startswith("/status/") or p.startswith("/close/"):
            code = int(p.rsplit("/", 1)[1])
            self.answer(code, "%d %d" % (code, port))
            if p.startswith("/close/"):
                self.close_connection = True
        elif p == "/echo":
            self.answer(200, (self.headers.get("X-Test") or "").encode() + b" " + body)
        elif p == "/big":
            self.answer(200, b"x" * (2 << 20))
        elif p == "/big-chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"y" * 65536
            try:
                for _ in range(32):
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
            self.close_connection = True
        elif p.startswith("/head-only/") or p.startswith("/huge/"):
            self.send_response(int(p.rsplit("/", 1)[1]))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "100" if p.startswith("/head-only/") else str(700 << 20))
            self.end_headers()
            self.wfile.flush()
            self.wait_for_the_client_to_go()
        elif p.startswith("/redirect-"):
            target = {
                "/redirect-https": "https://127.0.0.1:%d/status/200" % me,
                "/redirect-http": "http://127.0.0.1:%d/status/200" % me,
                "/redirect-loop": "https://127.0.0.1:%d/redirect-loop" % me,
                "/redirect-head-only": "https://127.0.0.1:%d/head-only/403" % me,
            }[p]
            self.answer(302, "", [("Location", target)])
        elif p == "/hang":
            self.wait_for_the_client_to_go()
        elif p == "/half":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"z" * 10)
            self.wfile.flush()
            self.wait_for_the_client_to_go()
        elif p == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"t" * 100)
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                pass
            self.close_connection = True
        else:
            self.answer(404, "no such path")

    do_GET = handle_any
    do_POST = handle_any


def main():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    # The starter's pid comes from the starter: one read here could already be
    # init's, if the starter ended before this line ran, and then the server
    # would run for good.
    parent = int(sys.argv[3]) if len(sys.argv) > 3 else os.getppid()

    def watch_parent():
        # Ends with the test that started it, even when that test is killed.
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("READY %d" % httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
