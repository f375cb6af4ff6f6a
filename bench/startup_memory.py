#!/usr/bin/env python3
"""P1 and P2: start-up time and memory of the program against the bare
web-view reference, under the X server and session bus it is started in.

    startup_memory.py RUNS PORT CERT KEY OURS_BIN BARE_BIN PAGE_FOLDER OUT_JSON [BASE_BIN]

Two signals, both taken outside the programs without changing them: the
first top-level window mapped on the X display (exec -> window mapped), and
the start page's probe of the app origin, here a loopback HTTPS server on
PORT, arriving at that server (the page's script runs after the page loaded,
so exec -> probe covers process start, window, web process, page load and
script). Two seconds after the probe the PSS of the program and all its
descendants (UI, web and network processes) is summed from
/proc/<pid>/smaps_rollup, the distinct physical pages of the same processes
are counted once each (unique_memory.py: other processes on the machine
cannot move that figure), and the shared libraries that the UI process maps
are counted.

Runs alternate ours/bare, after one discarded warm-up run of each. With
BASE_BIN (an earlier build of the program) each round runs the three in a
rotating order, so that every program of a round saw about the same load.
Prints one JSON file with the per-run figures."""

import http.server
import json
import os
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from unique_memory import unique_frames
from x11_map_watch import MapWatch

runs, port, cert, key, ours, bare, pages, out_json = sys.argv[1:9]
base = sys.argv[9] if len(sys.argv) > 9 else None
runs, port = int(runs), int(port)

probe_seen = threading.Event()
probe_at = [0.0]

APP_PAGE = b"<!doctype html><title>app</title><p>app origin"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/" and not probe_seen.is_set():
            probe_at[0] = time.monotonic()
            probe_seen.set()
        body = APP_PAGE if self.path == "/" else b"not here"
        self.send_response(200 if self.path == "/" else 404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def rollup(pid):
    """(PSS, private) in KiB. PSS splits shared pages among every process that
    maps them, so it moves with whatever else runs on the machine; private
    memory does not, which makes it the steadier figure for a comparison."""
    pss = private = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
    except OSError:
        pass
    return pss, private


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def shared_libraries(pid):
    """The distinct shared objects mapped into the process."""
    found = set()
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                parts = line.split(None, 5)
                if len(parts) == 6 and ".so" in os.path.basename(parts[5].strip()):
                    found.add(parts[5].strip())
    except OSError:
        pass
    return found


map_watch = MapWatch()


def one_run(cmd):
    home = tempfile.mkdtemp(prefix="qv-bench-home-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config",
               XDG_CACHE_HOME=f"{home}/cache", XDG_DATA_HOME=f"{home}/data")
    probe_seen.clear()
    map_watch.reset()
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, start_new_session=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not probe_seen.wait(60):
            raise RuntimeError(f"no probe from {cmd[0]} within 60 s")
        startup = probe_at[0] - start
        mapped_at = map_watch.wait(60)
        if mapped_at is None:
            raise RuntimeError(f"no window of {cmd[0]} mapped within 60 s")
        mapped = mapped_at - start
        time.sleep(2)
        pids = tree(p.pid)
        per, private = {}, {}
        unique, unique_per = unique_frames([("ui" if pid == p.pid else comm(pid), pid) for pid in pids])
        for pid in pids:
            pss, priv = rollup(pid)
            name = "ui" if pid == p.pid else comm(pid)
            per[name] = per.get(name, 0) + pss
            private[name] = private.get(name, 0) + priv
        libraries = shared_libraries(p.pid)
        return (startup, sum(per.values()), per, sum(private.values()), private, mapped, libraries, unique,
                unique_per)
    finally:
        pids = tree(p.pid)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            for pid in tree(p.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            p.wait()
        # The web and network processes leave on their own once the UI is gone.
        deadline = time.monotonic() + 20
        while any(os.path.exists(f"/proc/{pid}") and comm(pid) != "?" for pid in pids[1:]) and time.monotonic() < deadline:
            time.sleep(0.05)
        shutil.rmtree(home, ignore_errors=True)


commands = {"ours": [ours], "bare": [bare, pages, cert, "127.0.0.1"]}
if base:
    commands["base"] = [base]
names = list(commands)
results = {name: [] for name in names}
for name in names:
    one_run(commands[name])  # warm-up: page cache, fontconfig
for i in range(runs):
    # Each program in turn takes each place in the round.
    shift = i % len(names)
    order = names[shift:] + names[:shift]
    for name in order:
        results[name].append(one_run(commands[name]))

summary = {}
for name, rs in results.items():
    summary[name] = {
        "startup_s": [round(r[0], 4) for r in rs],
        "mapped_s": [round(r[5], 4) for r in rs],
        "mapped_median_s": statistics.median(r[5] for r in rs),
        "private_kib": [r[3] for r in rs],
        "libraries": len(rs[-1][6]),
        "library_names": sorted(os.path.basename(x) for x in rs[-1][6]),
        "pss_kib": [r[1] for r in rs],
        "startup_median_s": statistics.median(r[0] for r in rs),
        "pss_median_kib": statistics.median(r[1] for r in rs),
        "pss_by_process_last": rs[-1][2],
        "private_median_kib": statistics.median(r[3] for r in rs),
        "ui_private_median_kib": statistics.median(r[4]["ui"] for r in rs),
        "ui_pss_median_kib": statistics.median(r[2]["ui"] for r in rs),
        "unique_kib": [r[7] for r in rs],
        "unique_median_kib": statistics.median(r[7] for r in rs),
        "unique_by_process_median_kib": {
            k: statistics.median(r[8].get(k, 0) for r in rs) for k in rs[-1][8]
        },
    }
with open(out_json, "w") as f:
    json.dump(summary, f)
server.shutdown()
