#!/usr/bin/env python3
"""dovrelinth.exe under Wine as a user starts it: web host without a window,
its address on standard output, the web UI answering on loopback, a second
start handing over to the first and exiting 0, a clean stop through the
API, and a clean stop at the end of the user's session. (Wine sets LOCALAPPDATA itself, so the data folder is the prefix's; the
non-ANSI folder names are covered by the platform layer's tests.)

    exe_e2e.py path/to/dovrelinth.exe path/to/dv_end_session_probe.exe
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")
START_LIMIT = 180  # seconds; a first Wine start on a loaded machine is slow


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def http(method, url, token=None, timeout=30):
    req = urllib.request.Request(url, method=method, data=b"" if method == "POST" else None)
    if token:
        req.add_header("X-Dovrelinth-Token", token)
    # Straight to loopback, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=timeout) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:  # an answer all the same
        return e.code, e.read().decode("utf-8")


def http_bytes(url, timeout=30):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def expect_clean_exit(proc, after):
    try:
        rc = proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        fail("did not stop within 120 s of %s" % after)
    if rc != 0:
        fail("stopped after %s with exit code %d" % (after, rc))


def end_wineserver(env):
    """Ends the prefix's wineserver and waits until it has gone."""
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)


def main():
    exe = os.path.abspath(sys.argv[1])
    probe_exe = os.path.abspath(sys.argv[2])
    third = None
    work = tempfile.mkdtemp(prefix="dv-exe-e2e.")
    # Nothing of the desktop or the network outside: no display, no proxy,
    # and the update check aimed at a closed loopback port. (ctest runs this
    # inside a network namespace of its own that holds only loopback.)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "SSL_CERT_FILE", "SSL_CERT_DIR")
           and not k.lower().endswith("_proxy")}
    env["DOVRELINTH_UPDATE_URL"] = "https://127.0.0.1:9/dovrelinth-latest.json"
    own_prefix = "WINEPREFIX" not in env
    if own_prefix:
        # Both starts must share one prefix (one wineserver) to see each other.
        env["WINEPREFIX"] = os.path.join(work, "prefix")
    # Under Wine the sockets are made by the wineserver: one still running
    # from an earlier test sharing the run's prefix lives outside this
    # network namespace and would listen where our requests cannot reach.
    # End it, so that the program's starts bring up one in here.
    end_wineserver(env)
    env.setdefault("WINEDEBUG", "-all")

    first = subprocess.Popen([WINE_RUN, exe, "--web", "--no-window"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        lines = []

        def read_lines():
            for line in first.stdout:
                lines.append(line)

        reader = threading.Thread(target=read_lines, daemon=True)
        reader.start()
        deadline = time.monotonic() + START_LIMIT
        while not lines and time.monotonic() < deadline and first.poll() is None:
            time.sleep(0.2)
        if not lines:
            fail("no address on standard output (exit code %s)" % first.poll())
        url = lines[0].strip()
        print("web UI at " + url, flush=True)
        if not re.fullmatch(r"http://127\.0\.0\.1:\d+/", url):
            fail("unexpected address line %r" % url)

        status, page = http("GET", url)
        m = re.search(r'<meta name="dovrelinth-token" content="([0-9a-f]+)"', page)
        if status != 200 or not m:
            fail("page without the session token (status %d)" % status)
        token = m.group(1)
        # The real front-end is embedded (the build makes frontend/dist first),
        # not the fallback page: its script is served byte for byte.
        m = re.search(r'<script[^>]* src="/(assets/index-[^"]+\.js)"', page)
        if not m:
            fail("the page is not the built front-end (no script of assets/)")
        built = os.path.join(ROOT, "frontend", "dist", m.group(1))
        status, script = http_bytes(url + m.group(1))
        with open(built, "rb") as f:
            if status != 200 or script != f.read():
                fail("%s: status %d, not the built file" % (m.group(1), status))
        status, body = http("GET", url + "api/snapshot")
        snap = json.loads(body)
        if status != 200 or not isinstance(snap, dict) or not snap:
            fail("snapshot: status %d, body %r" % (status, body[:200]))
        status, body = http("POST", url + "api/shutdown", token="0" * len(token))
        if status == 200 or "error" not in json.loads(body):
            fail("a wrong token was accepted: %d %r" % (status, body))

        logs = glob.glob(os.path.join(env["WINEPREFIX"], "drive_c", "users", "*", "AppData",
                                      "Local", "Orvantix", "1111-orvantix", "startup.log"))
        if len(logs) != 1:
            fail("no startup.log in the data folder: %r" % logs)
        log = logs[0]
        with open(log, encoding="utf-8") as f:
            text = f.read()
        if "Web UI listening at " + url not in text:
            fail("startup.log lacks the address:\n" + text)

        second = subprocess.run([WINE_RUN, exe, "--web", "--no-window"], env=env,
                                capture_output=True, text=True, timeout=START_LIMIT)
        if second.returncode != 0:
            fail("second start exited %d" % second.returncode)
        if second.stdout.strip():
            fail("second start served its own UI: %r" % second.stdout)
        if first.poll() is not None:
            fail("the first copy ended when the second started")
        with open(log, encoding="utf-8") as f:
            if "Existing instance detected" not in f.read():
                fail("second start did not log the running copy")
        status, _ = http("GET", url + "api/snapshot")
        if status != 200:
            fail("first copy stopped answering")

        status, body = http("POST", url + "api/shutdown", token=token)
        if status != 200 or json.loads(body).get("ok") is not True:
            fail("shutdown refused: %d %r" % (status, body))
        expect_clean_exit(first, "the shutdown request")
        print("ok: address printed, built front-end served, UI answered, second start exited 0, clean stop", flush=True)

        # Again, ended by the session instead: the notice is held until the
        # clean-up is done, and the program then ends by itself.
        third = subprocess.Popen([WINE_RUN, exe, "--web", "--no-window"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not third.stdout.readline().strip():
            fail("third start printed no address (exit code %s)" % third.poll())
        probe = subprocess.run([WINE_RUN, probe_exe], env=env, capture_output=True, text=True,
                               timeout=START_LIMIT)
        if probe.returncode != 0:
            fail("end of session: %s" % probe.stdout.strip())
        expect_clean_exit(third, "the end of the session")
        print("ok: end of the session held until clean-up, then a clean stop", flush=True)
    finally:
        for p in (first, third):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        # Ours lives in this namespace: end it, so that later tests sharing
        # the prefix start one where they run.
        end_wineserver(env)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
