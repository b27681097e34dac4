#!/usr/bin/env python3
"""A simulated WARP service for end-to-end tests, run inside a private network
namespace whose addresses the test has set up.

  warp_sim.py --state DIR --wg-iface IFACE --wg-port 51820 --wg-pub KEY
              --api ADDR --cert CERT --key KEY --client-id DCI4
              --relay ADDR:PORT ... --trace ADDR --trace-body TEXT
              --direct ADDR --direct-body TEXT --dns ADDR --record NAME=IP ...

- client API (HTTPS on ADDR:443): POST /v0a*/reg registers the posted key as
  a peer of the wireguard-go interface and answers with a configuration;
- UDP relay on each ADDR:PORT: checks that every WireGuard message carries
  the reserved bytes (as the real service does), clears them for wireguard-go
  and stamps them into the replies;
- trace pages (HTTPS on ADDR:443) inside the tunnel and outside it, plus
  GET /hello and GET /big?n=N (N zero bytes) on the tunnel side;
- DNS (UDP ADDR:53) for the tunnel's names.
Counters go to DIR/stats.json; DIR/ready appears once everything listens.
"""
import argparse
import base64
import json
import os
import socket
import ssl
import struct
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--state", required=True)
p.add_argument("--wg-iface", required=True)
p.add_argument("--wg-port", type=int, default=51820)
p.add_argument("--wg-pub", required=True)
p.add_argument("--api", required=True)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--client-id", default="DCI4")
p.add_argument("--peer-v4", default="172.16.0.2")
p.add_argument("--relay", action="append", default=[])
p.add_argument("--trace", required=True)
p.add_argument("--trace-body", required=True)
p.add_argument("--direct", required=True)
p.add_argument("--direct-body", required=True)
p.add_argument("--dns", required=True)
p.add_argument("--record", action="append", default=[])
args = p.parse_args()

reserved = base64.b64decode(args.client_id)[:3]
lock = threading.Lock()
stats = {"registrations": 0, "relayed_in": 0, "relayed_out": 0, "bad_reserved": 0,
         "relay_hits": {}}


def save_stats():
    # One writer at a time: the relay threads all count.
    with lock:
        data = json.dumps(stats)
        tmp = os.path.join(args.state, "stats.json.tmp")
        with open(tmp, "w") as f:
            f.write(data)
        os.replace(tmp, os.path.join(args.state, "stats.json"))


def bump(key, sub=None):
    with lock:
        if sub is None:
            stats[key] += 1
        else:
            stats[key][sub] = stats[key].get(sub, 0) + 1
    save_stats()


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
        # Past the handshake, wait as a web server would: when the tunnel
        # moves to another endpoint, the lost segments come back only at the
        # next retransmission, which backs off to tens of seconds.
        request.settimeout(120)
        self.RequestHandlerClass(request, client_address, self)


def tls_server(addr, handler):
    srv = TLSServer((addr, 443), handler)
    srv.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    srv.tls.load_cert_chain(args.cert, args.key)
    threading.Thread(target=srv.serve_forever, daemon=True).start()


class Base(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="text/plain"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True


class Api(Base):
    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            req = json.loads(self.rfile.read(n))
            key = req["key"]
            base64.b64decode(key, validate=True)
        except Exception:
            return self.reply(400, "bad request")
        if not self.path.endswith("/reg"):
            return self.reply(404, "not found")
        subprocess.run(["wg", "set", args.wg_iface, "peer", key, "allowed-ips",
                        args.peer_v4 + "/32"], check=True)
        bump("registrations")
        body = {
            "id": "sim-%08d" % stats["registrations"],
            "token": "sim-token",
            "config": {
                "client_id": args.client_id,
                "peers": [{"public_key": args.wg_pub,
                           "endpoint": {"v4": "162.159.192.1:0", "v6": "[2606:4700:d0::a29f:c001]:0",
                                        "host": "engage.cloudflareclient.com:2408"}}],
                "interface": {"addresses": {"v4": args.peer_v4, "v6": ""}},
            },
        }
        self.reply(200, json.dumps(body), "application/json")


class Trace(Base):
    body = ""

    def do_GET(self):
        if self.path == "/cdn-cgi/trace":
            return self.reply(200, self.body)
        if self.path == "/hello":
            return self.reply(200, "hello through the tunnel\n")
        if self.path.startswith("/big?n="):
            return self.big(int(self.path[len("/big?n="):]))
        return self.reply(404, "not found")

    def big(self, n):
        """n bytes of zeros, for downloads that outlast a change of path."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = bytes(65536)
        try:
            while n > 0:
                k = min(n, len(chunk))
                self.wfile.write(chunk[:k])
                n -= k
        except OSError as e:
            print("big: gave up with", n, "bytes left:", repr(e), flush=True)
        self.close_connection = True


class TunnelTrace(Trace):
    body = args.trace_body.replace("\\n", "\n")


class DirectTrace(Trace):
    body = args.direct_body.replace("\\n", "\n")


upstreams = {}    # client address -> socket towards wireguard-go
last_seen = {}    # client address -> the listening socket it last used


def pump(up, client):
    while True:
        try:
            data = bytearray(up.recv(65535))
        except OSError as e:  # an ICMP error of an earlier send; the socket lives on
            print("pump:", e, flush=True)
            continue
        if len(data) >= 4 and 1 <= data[0] <= 4:
            data[1:4] = reserved
        with lock:
            ls = last_seen[client]
        try:
            ls.sendto(bytes(data), client)
        except OSError as e:
            print("pump:", e, flush=True)
            continue
        bump("relayed_out")


def relay(ls, listen):
    while True:
        try:
            relay_one(ls, listen)
        except OSError as e:
            print("relay:", listen, e, flush=True)


def relay_one(ls, listen):
    data, client = ls.recvfrom(65535)
    data = bytearray(data)
    if len(data) >= 4 and 1 <= data[0] <= 4:
        if bytes(data[1:4]) != reserved:
            bump("bad_reserved")
            return
        data[1:4] = b"\0\0\0"
    with lock:
        last_seen[client] = ls
        up = upstreams.get(client)
        new = up is None
        if new:
            up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            up.connect(("127.0.0.1", args.wg_port))
            upstreams[client] = up
    if new:
        threading.Thread(target=pump, args=(up, client), daemon=True).start()
    up.send(bytes(data))
    bump("relayed_in")
    bump("relay_hits", listen)


def dns(s):
    records = {}
    for r in args.record:
        name, ip = r.split("=", 1)
        records[name.lower().rstrip(".")] = ip
    while True:
        msg, peer = s.recvfrom(4096)
        try:
            tid, flags, qd = struct.unpack("!HHH", msg[:6])
            i, labels = 12, []
            while msg[i]:
                labels.append(msg[i + 1:i + 1 + msg[i]].decode())
                i += 1 + msg[i]
            qtype, qclass = struct.unpack("!HH", msg[i + 1:i + 5])
            question = msg[12:i + 5]
            ip = records.get(".".join(labels).lower())
            answers = b""
            rcode = 0 if ip else 3
            if ip and qtype == 1:
                answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
            head = struct.pack("!HHHHHH", tid, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
            s.sendto(head + question + answers, peer)
        except (IndexError, struct.error, UnicodeDecodeError):
            continue


def main():
    save_stats()
    tls_server(args.api, Api)
    tls_server(args.trace, TunnelTrace)
    tls_server(args.direct, DirectTrace)
    for r in args.relay:
        host, port = r.rsplit(":", 1)
        ls = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ls.bind((host, int(port)))
        threading.Thread(target=relay, args=(ls, r), daemon=True).start()
    ds = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ds.bind((args.dns, 53))
    threading.Thread(target=dns, args=(ds,), daemon=True).start()
    open(os.path.join(args.state, "ready"), "w").close()
    threading.Event().wait()


if __name__ == "__main__":
    main()
