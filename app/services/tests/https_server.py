"""Local HTTP(S) server for the HTTP client's tests.

Serves on 127.0.0.1 (--port, or a free port) and prints its port as the first line of stdout. Every
request is logged to --log as one JSON object per line (method, path, user
agent, authorization header, body) before it is answered.

Paths:
  /file/<name>      the file <name> of --root
  /bytes/<n>        n bytes of "x"
  /redirect?to=URL  302 to URL
  /stall            headers for 1000 bytes, 10 of them, then nothing
  /held/<name>      the file <name> of --root: its first half, then the rest
                    once a file <name>.go appears in --root
  anything else     404, unless --answer names it

--answer PATH=CODE[:NAME] (repeatable) answers PATH with CODE and the bytes of
the file NAME of --root (none without NAME).
"""
import argparse
import json
import os
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "agent": self.headers.get("User-Agent", ""),
            "auth": self.headers.get("Authorization", ""),
            "body": body.decode("latin-1"),
            "time": time.monotonic(),
        }
        with log_lock, open(self.server.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def send_bytes(self, code, data, extra=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def answer(self, body):
        self.record(body)
        url = urllib.parse.urlparse(self.path)
        if url.path in self.server.answers:
            code, name = self.server.answers[url.path]
            data = b""
            if name:
                with open(os.path.join(self.server.root, name), "rb") as f:
                    data = f.read()
            self.send_bytes(code, data)
        elif url.path.startswith("/file/"):
            name = os.path.basename(url.path[len("/file/"):])
            full = os.path.join(self.server.root, name)
            size = os.path.getsize(full)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(full, "rb") as f:
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
        elif url.path.startswith("/held/"):
            name = os.path.basename(url.path[len("/held/"):])
            with open(os.path.join(self.server.root, name), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            go = os.path.join(self.server.root, name + ".go")
            while not os.path.exists(go):
                time.sleep(0.05)
            self.wfile.write(data[len(data) // 2:])
        elif url.path.startswith("/bytes/"):
            self.send_bytes(200, b"x" * int(url.path[len("/bytes/"):]))
        elif url.path == "/redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_bytes(302, b"", {"Location": to})
        elif url.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"y" * 10)
            self.wfile.flush()
            time.sleep(3600)
        elif url.path == "/echo":
            self.send_bytes(200, body)
        else:
            self.send_bytes(404, b"not found")

    def do_GET(self):
        self.answer(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.answer(self.rfile.read(length))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log", required=True)
    p.add_argument("--root", default=".")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--answer", action="append", default=[])
    a = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    # Clients that give up (a refused certificate, a cancelled transfer) are
    # part of the tests, not errors.
    server.handle_error = lambda request, address: None
    server.log_path = a.log
    server.root = a.root
    server.answers = {}
    for answer in a.answer:
        path, _, reply = answer.partition("=")
        code, _, name = reply.partition(":")
        server.answers[path] = (int(code), name)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        # The handshake runs in the request's thread, so one client that
        # stalls or gives up does not hold the others.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    open(a.log, "a").close()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
