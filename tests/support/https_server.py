#!/usr/bin/env python3
"""A scripted HTTP(S) server for tests, on loopback only.

Usage: https_server.py ROUTES.json [--cert C --key K] [--host 127.0.0.1]
Prints the chosen port on the first line of stdout, then serves until killed.

ROUTES.json maps a path to a response:
  {"/x": {"status": 200, "headers": {"K": "V"}, "body": "text",
          "body_file": "/path", "body_repeat": ["A", 1000],
          "declare_length": true, "length_override": 123,
          "cut_after": 100, "stall_after": 100, "stall_ms": 30000,
          "delay_ms": 0}}
"cut_after" closes the connection after that many body bytes; "stall_after"
sends that many body bytes, then nothing for "stall_ms" before closing. Requests are
recorded, one JSON object a line, in ROUTES.json + ".log".
"""
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    routes_path = sys.argv[1]
    args = sys.argv[2:]
    opts = {}
    while args:
        opts[args[0].lstrip('-')] = args[1]
        args = args[2:]
    host = opts.get('host', '127.0.0.1')
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *a):
            pass

        def handle_any(self):
            with open(routes_path) as f:
                routes = json.load(f)
            length = int(self.headers.get('Content-Length') or 0)
            body_in = self.rfile.read(length) if length else b''
            with lock, open(routes_path + '.log', 'a') as log:
                log.write(json.dumps({'method': self.command, 'path': self.path,
                                      'headers': [[k, v] for k, v in self.headers.items()],
                                      'body': body_in.decode('utf-8', 'replace')}) + '\n')
            r = routes.get(self.path.split('?')[0])
            if r is None:
                r = {'status': 404, 'body': 'not found'}
            if r.get('delay_ms'):
                time.sleep(r['delay_ms'] / 1000.0)
            if 'body_file' in r:
                with open(r['body_file'], 'rb') as f:
                    body = f.read()
            elif 'body_repeat' in r:
                body = r['body_repeat'][0].encode() * int(r['body_repeat'][1])
            else:
                body = r.get('body', '').encode()
            self.send_response(r.get('status', 200))
            for k, v in r.get('headers', {}).items():
                self.send_header(k, v)
            if r.get('declare_length', True):
                self.send_header('Content-Length', str(r.get('length_override', len(body))))
                self.send_header('Connection', 'close')
                self.end_headers()
                cut = r.get('cut_after', r.get('stall_after'))
                data = body if cut is None else body[:cut]
                try:
                    self.wfile.write(data)
                    self.wfile.flush()
                except OSError:
                    pass
                if 'stall_after' in r:
                    time.sleep(r.get('stall_ms', 30000) / 1000.0)
                if cut is not None:
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                self.close_connection = True
            else:
                # No declared length: the body ends when the connection closes.
                self.send_header('Connection', 'close')
                self.end_headers()
                try:
                    self.wfile.write(body)
                    self.wfile.flush()
                except OSError:
                    pass
                self.close_connection = True

        do_GET = do_POST = do_PUT = do_HEAD = handle_any

    srv = ThreadingHTTPServer((host, 0), Handler)
    if 'cert' in opts:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(opts['cert'], opts['key'])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == '__main__':
    main()
