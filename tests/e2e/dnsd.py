#!/usr/bin/env python3
"""A tiny authoritative DNS server for tests (UDP, standard library only).

    dnsd.py --listen 10.0.0.1 [--port 53] --record web.test=10.0.0.1 \
            --record web.test=fd00::1 [--ready-file PATH]

Answers A and AAAA queries for the given names (case-insensitive), an empty
answer for a known name without a record of the asked type, NXDOMAIN for any
other name. Writes "ready" to --ready-file once it listens.
"""
import argparse
import ipaddress
import socket
import struct
import sys


def parse_question(msg):
    labels = []
    i = 12
    while True:
        n = msg[i]
        if n == 0:
            i += 1
            break
        if n & 0xC0:
            raise ValueError("compressed question")
        labels.append(msg[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    qtype, qclass = struct.unpack("!HH", msg[i:i + 4])
    return ".".join(labels).lower().rstrip("."), qtype, qclass, msg[12:i + 4]


def answer(msg, records):
    (txid, flags, qd, _an, _ns, _ar) = struct.unpack("!HHHHHH", msg[:12])
    if flags & 0x8000 or qd != 1:
        return None
    name, qtype, _qclass, question = parse_question(msg)
    rd = flags & 0x0100
    known = name in records
    rrs = []
    if known:
        for ip in records[name]:
            if qtype == 1 and ip.version == 4:
                rrs.append(struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + ip.packed)
            elif qtype == 28 and ip.version == 6:
                rrs.append(struct.pack("!HHHIH", 0xC00C, 28, 1, 60, 16) + ip.packed)
    rcode = 0 if known else 3
    hdr = struct.pack("!HHHHHH", txid, 0x8400 | rd | 0x0080 | rcode, 1, len(rrs), 0, 0)
    return hdr + question + b"".join(rrs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--port", type=int, default=53)
    ap.add_argument("--record", action="append", default=[])
    ap.add_argument("--ready-file")
    args = ap.parse_args()
    records = {}
    for r in args.record:
        name, _, ip = r.partition("=")
        records.setdefault(name.lower().rstrip("."), []).append(ipaddress.ip_address(ip))
    family = socket.AF_INET6 if ":" in args.listen else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.listen, args.port))
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    while True:
        msg, peer = sock.recvfrom(4096)
        try:
            reply = answer(msg, records)
        except (ValueError, IndexError, struct.error):
            continue
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
