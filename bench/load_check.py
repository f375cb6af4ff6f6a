#!/usr/bin/env python3
"""Load check: 1,000 page-load cycles in the program's one window, then 200
deep-link URLs forwarded in a burst by 200 second instances, then one more
navigation that the window must still carry out. Reports the UI process's
PSS along the way against a stated bound. A check to run by hand or before a
release, not a test: it reports, it times nothing.

    load_check.py PORT CERT KEY PROGRAM [CYCLES] [LINKS]

The program must be a build whose app origin is https://127.0.0.1:PORT (the
bench tree of scripts/bench)."""

import http.server
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time

port, cert, key, program = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
cycles = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
links = int(sys.argv[6]) if len(sys.argv) > 6 else 200
WARM = 100
# The bound: the UI process may grow by at most this much from cycle WARM to
# the end (1,000 loads, the burst, the last navigation). Caches that WebKit
# fills while the first pages load are behind us by cycle 100; a leak of even
# 16 KiB a load would show as 14 MiB over the remaining 900.
BOUND_KIB = 16 * 1024

lock = threading.Condition()
state = {"cycle": 0, "go": False, "final": False}


def page(script):
    return f"<!doctype html><title>load</title><p>cycle<script>{script}</script>".encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, status=200, kind="text/html"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path == "/":
            return self.reply(page("location.replace('/cycle/1')"))
        if path.startswith("/cycle/"):
            n = int(path.rsplit("/", 1)[1])
            with lock:
                state["cycle"] = max(state["cycle"], n)
                lock.notify_all()
            if n < cycles:
                return self.reply(page(f"location.replace('/cycle/{n + 1}')"))
            # The last cycle waits, asking the server, until told to navigate once more.
            return self.reply(page(
                "setInterval(function () { fetch('/go', {cache: 'no-store'}).then(function (r) { return r.text(); })"
                ".then(function (t) { if (t === 'yes') location.replace('/final'); }); }, 200);"))
        if path == "/go":
            with lock:
                go = state["go"]
            return self.reply(b"yes" if go else b"no", kind="text/plain")
        if path == "/final":
            with lock:
                state["final"] = True
                lock.notify_all()
            return self.reply(page(""))
        return self.reply(b"not here", 404, "text/plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    with lock:
        while not pred():
            left = deadline - time.monotonic()
            if left <= 0:
                raise SystemExit(f"load check: timed out waiting for {what} (cycle {state['cycle']})")
            lock.wait(left)


home = tempfile.mkdtemp(prefix="qv-load-")
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config",
           XDG_CACHE_HOME=f"{home}/cache", XDG_DATA_HOME=f"{home}/data")
proc = subprocess.Popen([program], env=env, start_new_session=True,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
ok = True
try:
    t0 = time.monotonic()
    wait_for(lambda: state["cycle"] >= WARM, 300, f"cycle {WARM}")
    m_warm = pss_kib(proc.pid)
    wait_for(lambda: state["cycle"] >= cycles, 1800, f"cycle {cycles}")
    t_cycles = time.monotonic() - t0
    time.sleep(1)
    m_cycles = pss_kib(proc.pid)

    # The burst: every URL from its own process, all started at once.
    t1 = time.monotonic()
    seconds = [subprocess.Popen([program, f"quorvantel://sign-in?code=load{i}&state=s{i}"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for i in range(links)]
    codes = []
    for p in seconds:
        try:
            codes.append(p.wait(300))
        except subprocess.TimeoutExpired:
            p.kill()
            codes.append("hung")
    t_burst = time.monotonic() - t1
    time.sleep(1)
    m_burst = pss_kib(proc.pid)

    with lock:
        state["go"] = True
    wait_for(lambda: state["final"], 120, "the navigation after the burst")
    time.sleep(1)
    alive = proc.poll() is None
    m_final = pss_kib(proc.pid)

    bad_codes = [c for c in codes if c != 0]
    growth = m_final - m_warm
    print(f"{cycles} page loads in {t_cycles:.1f} s; {links} deep links forwarded in {t_burst:.1f} s "
          f"({links - len(bad_codes)} second instances ended with status 0)")
    print(f"UI process PSS: {m_warm / 1024:.1f} MiB at cycle {WARM}, {m_cycles / 1024:.1f} MiB at cycle {cycles}, "
          f"{m_burst / 1024:.1f} MiB after the burst, {m_final / 1024:.1f} MiB after the last navigation")
    print(f"growth {growth / 1024:+.1f} MiB (bound {BOUND_KIB / 1024:.0f} MiB); "
          f"still running and navigating: {alive}")
    ok = alive and not bad_codes and growth <= BOUND_KIB
    print("load check:", "within bound" if ok else "OUT OF BOUND")
finally:
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
    shutil.rmtree(home, ignore_errors=True)
    server.shutdown()
sys.exit(0 if ok else 1)
