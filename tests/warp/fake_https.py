#!/usr/bin/env python3
"""A scripted HTTPS (and SOCKS5) server on 127.0.0.1 for the tests.

usage: fake_https.py CONFIG.json CERT KEY LOG.jsonl

CONFIG maps a path to a list of replies, served in turn (the last one again
and again): {"status": 200, "body": "...", "repeat": N, "delay": seconds}.
Every request is appended to LOG as one JSON line. With "socks5": true the
script also runs a SOCKS5 CONNECT relay whose requests are logged too.
Prints "https PORT" (and "socks5 PORT") on stdout once listening.
"""
import json
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

config = json.load(open(sys.argv[1]))
cert, key, log_path = sys.argv[2], sys.argv[3], sys.argv[4]
lock = threading.Lock()
counters = {}


def log(entry):
    with lock:
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        log({"kind": "http", "method": self.command, "path": self.path,
             "headers": [[k, v] for k, v in self.headers.items()], "body": body})
        replies = config.get("routes", {}).get(self.path.split("?")[0])
        if not replies:
            reply = {"status": 404, "body": "not found"}
        else:
            with lock:
                i = counters.get(self.path, 0)
                counters[self.path] = i + 1
            reply = replies[min(i, len(replies) - 1)]
        if reply.get("delay"):
            time.sleep(reply["delay"])
        data = reply.get("body", "").encode() * int(reply.get("repeat", 1))
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", reply.get("type", "text/plain"))
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if self.command != "HEAD":
                self.wfile.write(data)
        except OSError:
            pass
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


class TLSServer(ThreadingHTTPServer):
    """TLS per connection, in the connection's own thread, so that a client
    that never finishes its handshake holds up nobody else."""
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        self.RequestHandlerClass(request, client_address, self)


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def socks_client(c, https_port):
    try:
        ver, nmethods = recv_exact(c, 2)
        methods = list(recv_exact(c, nmethods))
        c.sendall(b"\x05\x00")
        ver, cmd, _, atyp = recv_exact(c, 4)
        if atyp == 3:
            host = recv_exact(c, recv_exact(c, 1)[0]).decode()
        elif atyp == 1:
            host = socket.inet_ntoa(recv_exact(c, 4))
        else:
            host = socket.inet_ntop(socket.AF_INET6, recv_exact(c, 16))
        port = struct.unpack(">H", recv_exact(c, 2))[0]
        log({"kind": "socks5", "methods": methods, "atyp": atyp, "host": host, "port": port})
        # Every destination lands on the HTTPS server: this stands for the
        # far end of the tunnel.
        t = socket.create_connection(("127.0.0.1", https_port))
        c.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        th = threading.Thread(target=pipe, args=(t, c), daemon=True)
        th.start()
        pipe(c, t)
        th.join()
        t.close()
    except (EOFError, OSError):
        pass
    finally:
        c.close()


def main():
    srv = TLSServer(("127.0.0.1", 0), Handler)
    srv.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    srv.tls.load_cert_chain(cert, key)
    https_port = srv.server_address[1]
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("https", https_port, flush=True)
    if config.get("socks5"):
        ls = socket.socket()
        ls.bind(("127.0.0.1", 0))
        ls.listen(16)
        print("socks5", ls.getsockname()[1], flush=True)

        def accept_loop():
            while True:
                c, _ = ls.accept()
                threading.Thread(target=socks_client, args=(c, https_port), daemon=True).start()

        threading.Thread(target=accept_loop, daemon=True).start()
    # Lives until stdin closes (the test ends).
    sys.stdin.read()


if __name__ == "__main__":
    main()
