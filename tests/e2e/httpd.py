#!/usr/bin/env python3
"""A small HTTP server for tunnel tests (standard library only).

    httpd.py --listen 10.99.0.1 [--port 80] [--ready-file PATH]

GET /            -> "hello from the peer\n"
GET /big?n=N     -> N bytes of a fixed pseudo-random pattern; the header
                    X-Content-SHA256 carries the body's SHA-256 (hex).
GET /cdn-cgi/trace -> a trace body (ip=<client address>, warp=off, ...).
"""
import argparse
import hashlib
import http.server
import socket
import socketserver
import urllib.parse

BLOCK = hashlib.shake_256(b"dovrelinth-e2e").digest(1 << 20)


def body_sha256(n):
    h = hashlib.sha256()
    full, rest = divmod(n, len(BLOCK))
    for _ in range(full):
        h.update(BLOCK)
    h.update(BLOCK[:rest])
    return h.hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/":
            self.reply(b"hello from the peer\n")
        elif url.path == "/cdn-cgi/trace":
            self.reply(("fl=1\nh=test\nip=%s\ncolo=TST\nloc=VN\nwarp=off\n" % self.client_address[0]).encode())
        elif url.path == "/big":
            n = int(urllib.parse.parse_qs(url.query).get("n", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.send_header("X-Content-SHA256", body_sha256(n))
            self.end_headers()
            left = n
            while left > 0:
                chunk = BLOCK[: min(left, len(BLOCK))]
                self.wfile.write(chunk)
                left -= len(chunk)
        else:
            self.send_error(404)

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port", type=int, default=80)
    ap.add_argument("--ready-file")
    args = ap.parse_args()
    if ":" in args.listen:
        Server.address_family = socket.AF_INET6
    srv = Server((args.listen, args.port), Handler)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    srv.serve_forever()


if __name__ == "__main__":
    main()
