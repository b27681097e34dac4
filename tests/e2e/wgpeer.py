#!/usr/bin/env python3
"""A real WireGuard peer (wireguard-go) in a network namespace of its own,
for end-to-end tests. Run it from the process whose namespace is "our" side:
a veth pair joins the two namespaces and nothing else leaves them.

  wgpeer.py keys                         -> "<private hex> <public hex>"
  wgpeer.py up --ns NS --state DIR --peer-pub HEX [--peer-endpoint IP:PORT]
        creates NS (192.168.77.2 on the veth, our side 192.168.77.1),
        wireguard-go on an interface with 10.99.0.1/24 and fd99::1/64 whose
        one peer (us) has 10.99.0.2/32 and fd99::2/128, a web server
        (httpd.py) and a DNS server (dnsd.py, web.test -> 10.99.0.1) on
        10.99.0.1. Prints "public_key=<hex>" and "endpoint=192.168.77.2:51820".
  wgpeer.py restart --ns NS --state DIR  -> a new wireguard-go, same keys
  wgpeer.py ping --ns NS --addr IP       -> one ping from the peer's side
  wgpeer.py handshake --ns NS --state DIR -> the latest handshake (unix time)
  wgpeer.py down --ns NS --state DIR     -> stops everything, removes NS
"""
import argparse
import base64
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_ADDR = "192.168.77.2"
OUR_ADDR = "192.168.77.1"
PEER_PORT = 51820


def run(*cmd, ns=None, check=True, capture=False, input=None):
    if ns:
        cmd = ("ip", "netns", "exec", ns) + cmd
    r = subprocess.run(cmd, check=False, capture_output=True, text=True, input=input)
    if check and r.returncode != 0:
        raise SystemExit("wgpeer: %s failed: %s%s" % (" ".join(cmd), r.stdout, r.stderr))
    return r.stdout if capture else r.returncode


def b64_to_hex(k):
    return base64.b64decode(k.strip()).hex()


def hex_to_b64(k):
    return base64.b64encode(bytes.fromhex(k.strip())).decode()


def genkeys():
    priv = run("wg", "genkey", capture=True).strip()
    pub = run("wg", "pubkey", capture=True, input=priv + "\n").strip()
    return priv, pub


def load(state):
    with open(os.path.join(state, "peer.json")) as f:
        return json.load(f)


def save(state, st):
    with open(os.path.join(state, "peer.json"), "w") as f:
        json.dump(st, f)


def spawn(state, name, ns, *cmd, env=None):
    log = open(os.path.join(state, name + ".log"), "a")
    p = subprocess.Popen(("ip", "netns", "exec", ns) + cmd, stdout=log, stderr=log,
                         stdin=subprocess.DEVNULL, start_new_session=True,
                         env=dict(os.environ, **(env or {})))
    return p.pid


def wait_for(path, what, timeout=20):
    end = time.time() + timeout
    while not os.path.exists(path):
        if time.time() > end:
            raise SystemExit("wgpeer: %s did not start" % what)
        time.sleep(0.05)


def stop(pid):
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.time() + 5
    while time.time() < end:
        try:
            os.killpg(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def start_wg(st, state):
    ns, ifname = st["ns"], st["ifname"]
    sock = "/var/run/wireguard/%s.sock" % ifname
    if os.path.exists(sock):
        os.unlink(sock)
    st["wg_pid"] = spawn(state, "wireguard-go", ns, "wireguard-go", "-f", ifname,
                         env={"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1",
                              "LOG_LEVEL": "error"})
    wait_for(sock, "wireguard-go")
    keyfile = os.path.join(state, "peer.key")
    with open(keyfile, "w") as f:
        f.write(st["priv"] + "\n")
    cmd = ["wg", "set", ifname, "private-key", keyfile, "listen-port", str(PEER_PORT),
           "peer", hex_to_b64(st["peer_pub"]), "allowed-ips", "10.99.0.2/32,fd99::2/128"]
    if st.get("peer_endpoint"):
        cmd += ["endpoint", st["peer_endpoint"]]
    run(*cmd, ns=ns)
    run("ip", "addr", "add", "10.99.0.1/24", "dev", ifname, ns=ns)
    run("ip", "-6", "addr", "add", "fd99::1/64", "dev", ifname, "nodad", ns=ns)
    run("ip", "link", "set", ifname, "mtu", "1280", "up", ns=ns)


def cmd_up(a):
    priv, pub = genkeys()
    st = {"ns": a.ns, "ifname": "dvwg%d" % (os.getpid() % 100000), "priv": priv,
          "pub": pub, "peer_pub": a.peer_pub, "peer_endpoint": a.peer_endpoint}
    save(a.state, st)  # so that down works whatever happens next
    run("ip", "netns", "add", a.ns)
    run("ip", "link", "set", "lo", "up", ns=a.ns)
    run("ip", "link", "add", "dvv0", "type", "veth", "peer", "name", "dvv1", "netns", a.ns)
    run("ip", "addr", "add", OUR_ADDR + "/24", "dev", "dvv0")
    run("ip", "link", "set", "dvv0", "up")
    run("ip", "addr", "add", PEER_ADDR + "/24", "dev", "dvv1", ns=a.ns)
    run("ip", "link", "set", "dvv1", "up", ns=a.ns)
    start_wg(st, a.state)
    ready = os.path.join(a.state, "httpd.ready")
    st["httpd_pid"] = spawn(a.state, "httpd", a.ns, sys.executable, os.path.join(HERE, "httpd.py"),
                            "--listen", "10.99.0.1", "--port", "80", "--ready-file", ready)
    save(a.state, st)
    wait_for(ready, "httpd")
    ready = os.path.join(a.state, "dnsd.ready")
    st["dnsd_pid"] = spawn(a.state, "dnsd", a.ns, sys.executable, os.path.join(HERE, "dnsd.py"),
                           "--listen", "10.99.0.1", "--record", "web.test=10.99.0.1",
                           "--record", "web.test=fd99::1", "--ready-file", ready)
    save(a.state, st)
    wait_for(ready, "dnsd")
    print("public_key=%s" % b64_to_hex(pub))
    print("endpoint=%s:%d" % (PEER_ADDR, PEER_PORT))


def cmd_restart(a):
    st = load(a.state)
    stop(st["wg_pid"])
    # The interface goes with the process; wait until it has.
    end = time.time() + 10
    while run("ip", "link", "show", st["ifname"], ns=st["ns"], check=False) == 0:
        if time.time() > end:
            raise SystemExit("wgpeer: old interface did not go away")
        time.sleep(0.05)
    start_wg(st, a.state)
    save(a.state, st)


def cmd_handshake(a):
    st = load(a.state)
    out = run("wg", "show", st["ifname"], "latest-handshakes", ns=st["ns"], capture=True)
    print(out.split()[-1] if out.split() else "0")


def cmd_down(a):
    try:
        st = load(a.state)
    except (OSError, ValueError):
        st = {}
    for key in ("dnsd_pid", "httpd_pid", "wg_pid"):
        if st.get(key):
            stop(st[key])
    run("ip", "link", "del", "dvv0", check=False)
    run("ip", "netns", "del", a.ns, check=False)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("keys")
    p = sub.add_parser("up")
    p.add_argument("--ns", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--peer-pub", required=True)
    p.add_argument("--peer-endpoint")
    for name in ("restart", "down", "handshake"):
        p = sub.add_parser(name)
        p.add_argument("--ns", required=True)
        p.add_argument("--state", required=True)
    p = sub.add_parser("ping")
    p.add_argument("--ns", required=True)
    p.add_argument("--addr", required=True)
    a = ap.parse_args()
    if a.cmd == "keys":
        priv, pub = genkeys()
        print(b64_to_hex(priv), b64_to_hex(pub))
    elif a.cmd == "up":
        cmd_up(a)
    elif a.cmd == "restart":
        cmd_restart(a)
    elif a.cmd == "handshake":
        cmd_handshake(a)
    elif a.cmd == "ping":
        sys.exit(run("ping", "-c", "1", "-W", "5", a.addr, ns=a.ns, check=False))
    elif a.cmd == "down":
        cmd_down(a)


if __name__ == "__main__":
    main()
