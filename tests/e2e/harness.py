"""Shared pieces of the end-to-end suite.

Each test runs inside its own `dbus-run-session -- xvfb-run` (ctest starts it
that way), so DISPLAY and the session bus belong to that test alone. A
Session gives it a throwaway HOME and XDG folders, a test certificate
authority and one HTTPS server answering on several loopback addresses, a
recorder registered as the desktop's handler for https and mailto, and a fake
file manager on the bus. Everything waits on conditions with generous limits.
"""

import http.server
import itertools
import json
import os
import queue
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

LIMIT = float(os.environ.get("QV_E2E_LIMIT", "45"))

# What ctest hands the tests of the program (see tests/e2e.cmake): the
# end-to-end build, the fake file manager, the folder for logs and
# screenshots, the loopback network and port compiled into the build, and the
# file of certificates that the build trusts.
PROGRAM = os.environ.get("QV_PROGRAM_BIN", "")
FILE_MANAGER = os.environ.get("QV_FM_BIN", "")
ARTIFACTS = os.environ.get("QV_ARTIFACTS", "/tmp/qv-e2e-artifacts")
NETWORK = os.environ.get("QV_E2E_NETWORK", "127.0.0")
PORT = int(os.environ.get("QV_E2E_PORT", "0"))
TRUST = os.environ.get("QV_E2E_TRUST", "")
# The main window's title.
TITLE = "Quorvantel"


def wait_for(what, condition, limit=LIMIT, interval=0.05):
    """Polls `condition` until it returns a true value, which is returned."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {limit:.0f} s waiting for {what}")
        time.sleep(interval)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


# ---------------------------------------------------------------------------
# Certificates


def make_certificates(folder, addresses):
    """A CA and a leaf for every address; returns (ca_pem, leaf_pem, key_pem)."""
    ca_key = os.path.join(folder, "ca.key")
    ca_pem = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "leaf.key")
    csr = os.path.join(folder, "leaf.csr")
    leaf = os.path.join(folder, "leaf.pem")
    ext = os.path.join(folder, "leaf.ext")
    def ok(args):
        r = run(args)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed: {r.stderr}")
    ok(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
        "-days", "2", "-subj", "/CN=Quorvantel end-to-end test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    ok(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=quorvantel-e2e"])
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                ",".join(f"IP:{a}" for a in addresses) + "\n")
    ok(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", leaf, "-days", "2", "-extfile", ext])
    return ca_pem, leaf, key


# ---------------------------------------------------------------------------
# The test web server


class Records:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, **item):
        with self.lock:
            self.items.append(item)

    def find(self, **match):
        with self.lock:
            return [i for i in self.items if all(i.get(k) == v for k, v in match.items())]


class Server:
    """One HTTPS server on several loopback addresses. `pages` maps
    (role, path) to a function(query, handler) -> (status, type, body, headers),
    or None to close the connection unanswered."""

    def __init__(self, hosts, port, cert, key, pages):
        self.hosts = hosts  # role -> address
        self.roles = {a: r for r, a in hosts.items()}
        self.port = port
        self.pages = pages
        self.records = Records()
        self.log = None  # a file that receives one line per request
        self.servers = []
        self.cert, self.key = cert, key

    def origin(self, role):
        return f"https://{self.hosts[role]}:{self.port}"

    def start(self, roles=None):
        for role in roles or self.hosts:
            self.start_role(role)
            if self.port == 0:
                self.port = self.servers[-1][1].server_address[1]

    def start_role(self, role):
        address = self.hosts[role]
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                self.answer(b"")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.answer(self.rfile.read(length))

            def answer(self, body_in):
                parsed = urllib.parse.urlsplit(self.path)
                outer.records.add(role=role, method=self.command, path=parsed.path, query=parsed.query,
                                  body=body_in.decode("utf-8", "replace"))
                if outer.log and parsed.path != "/control":
                    with open(outer.log, "a") as f:
                        f.write(f"server {role} {self.command} {self.path} {body_in[:200]!r}\n")
                page = outer.pages.get((role, parsed.path)) or outer.pages.get((role, "*"))
                if page is None:
                    status, ctype, body, headers = 404, "text/plain", b"not here", {}
                else:
                    answer = page(urllib.parse.parse_qs(parsed.query), self)
                    if answer is None:
                        # The page plays a server that went away: the
                        # connection closes without an answer.
                        self.close_connection = True
                        return
                    status, ctype, body, headers = answer
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)

        class TLSServer(http.server.ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def get_request(self):
                sock, addr = self.socket.accept()
                return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

            def handle_error(self, request, client_address):
                pass  # aborted probes and TLS resets are expected

        server = TLSServer((address, self.port), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.servers.append((role, server))

    def stop_role(self, role):
        for r, s in list(self.servers):
            if r == role:
                s.shutdown()
                s.server_close()
                self.servers.remove((r, s))

    def stop(self):
        for role, _ in list(self.servers):
            self.stop_role(role)


# ---------------------------------------------------------------------------
# A process whose standard output is read line by line


class Process:
    def __init__(self, args, env, log_path):
        self.lines = []
        self.lock = threading.Lock()
        self.log = open(log_path, "a")
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.log.write("> " + line + "\n")
            self.log.flush()
            with self.lock:
                self.lines.append(line)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def seen(self, prefix, start=0):
        with self.lock:
            return [l for l in self.lines[start:] if l.startswith(prefix)]

    def count(self):
        with self.lock:
            return len(self.lines)

    def wait_line(self, prefix, start=0, limit=LIMIT):
        return wait_for(f"output line {prefix!r}", lambda: self.seen(prefix, start), limit)[0]

    def wait_exit(self, limit=LIMIT):
        return self.proc.wait(timeout=limit)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------------------
# The session


# What ASan, LSan and UBSan write when they find a fault. Every process of a
# session writes its standard error to the session's log, instances started
# by a restart included.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def sanitizer_report(log_path, context=40):
    """The log from the first sanitizer report on (at most `context` lines), or ""."""
    try:
        with open(log_path, errors="replace") as f:
            lines = f.readlines()
    except FileNotFoundError:
        return ""
    for i, line in enumerate(lines):
        if any(marker in line for marker in SANITIZER_MARKERS):
            return "".join(lines[i:i + context])
    return ""


def lines_of(path):
    """The lines of a log that a helper process appends to; none before it exists."""
    try:
        with open(path) as f:
            return [l.rstrip("\n") for l in f]
    except FileNotFoundError:
        return []


class Session:
    def __init__(self, name, artifacts):
        self.root = tempfile.mkdtemp(prefix=f"qv-e2e-{name}-")
        self.artifacts = artifacts
        os.makedirs(artifacts, exist_ok=True)
        self.home = os.path.join(self.root, "home")
        self.downloads = os.path.join(self.home, "Downloads")
        self.config = os.path.join(self.root, "config")
        self.cache = os.path.join(self.root, "cache")
        self.data = os.path.join(self.root, "data")
        for d in (self.home, self.downloads, self.config, self.cache, self.data):
            os.makedirs(d, exist_ok=True)
        self.recorder_log = os.path.join(self.root, "recorder.log")
        self.reveal_log = os.path.join(self.root, "reveals.log")
        self.processes = []
        self.log_path = os.path.join(artifacts, f"{name}.log")
        open(self.log_path, "w").close()
        self.env = dict(os.environ)
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=self.config, XDG_CACHE_HOME=self.cache,
                        XDG_DATA_HOME=self.data, XDG_DOWNLOAD_DIR=self.downloads, GDK_BACKEND="x11",
                        NO_AT_BRIDGE="1", GIO_USE_VFS="local")
        self.env.pop("XDG_DATA_DIRS", None)
        with open(os.path.join(self.config, "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')
        self._install_recorder()

    def _install_recorder(self):
        """The browser and mail program of this session: records what it is given."""
        apps = os.path.join(self.data, "applications")
        os.makedirs(apps, exist_ok=True)
        script = os.path.join(self.root, "recorder.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + self.recorder_log + "'\n")
        os.chmod(script, 0o755)
        with open(os.path.join(apps, "qv-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script + " %u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;"
                    "inode/directory;\nNoDisplay=true\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for mime in ("x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/mailto",
                         "inode/directory"):
                f.write(f"{mime}=qv-recorder.desktop\n")

    def recorded(self):
        """The URLs handed to the desktop's browser and mail program, in order."""
        return lines_of(self.recorder_log)

    def reveals(self):
        """What the fake file manager was asked to show, in order."""
        return lines_of(self.reveal_log)

    def wait_revealed(self, path):
        """Waits until the file manager was asked to show the file at `path`."""
        uri = "file://" + urllib.parse.quote(path, safe="/()")
        wait_for(f"the reveal of {path}", lambda: f"ShowItems {uri}" in self.reveals())

    def start_file_manager(self, binary, *mode):
        fm = Process([binary, self.reveal_log, *mode], self.env, self.log_path)
        self.processes.append(fm)
        fm.wait_line("ready")
        return fm

    def start(self, args):
        p = Process(args, self.env, self.log_path)
        self.processes.append(p)
        return p

    def close(self):
        for p in reversed(self.processes):
            p.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        report = sanitizer_report(self.log_path)
        if report:
            raise AssertionError(f"a sanitizer reported in {self.log_path}:\n{report}")


# ---------------------------------------------------------------------------
# The app page's driver

# The script that makes a page of the test server drivable: the page polls
# /control for the test's actions and posts to /record what it sees: every
# load ("loaded", with an id of its own), and the values of the expressions
# that the test asks for ("report"). A page adds actions of its own to
# `actions` in a script after this one.
PAGE_DRIVER = """<script>
const load = Math.random().toString(36).slice(2);
const post = (event, data) => fetch('/record', {method: 'POST', cache: 'no-store',
  body: JSON.stringify({event, load, data, href: location.href})});
const actions = {
  navigate: a => { location.href = a.href; },
  report: async a => {
    let value; try { value = await eval(a.expr); } catch (e) { value = 'error: ' + e; }
    await post('report', {id: a.id, value});
  },
};
post('loaded', {});
(async () => {
  for (;;) {
    try {
      const r = await fetch('/control', {cache: 'no-store'});
      const a = await r.json();
      if (a.do) { await (actions[a.do] || (() => {}))(a); continue; }
    } catch (e) {}
    await new Promise(r => setTimeout(r, 100));
  }
})();
</script>"""


class PageDriver:
    """The test's side of PAGE_DRIVER on the server's `role`: it answers the
    page's /control and /record and reads what the page recorded."""

    def __init__(self, server, role="app"):
        self.server = server
        self.role = role
        self.actions = queue.Queue()
        self.ids = itertools.count(1)
        server.pages[(role, "/control")] = self._control
        server.pages[(role, "/record")] = lambda q, h: (204, "text/plain", "", {})

    def _control(self, query, handler):
        try:
            return 200, "application/json", json.dumps(self.actions.get_nowait()), {}
        except queue.Empty:
            return 200, "application/json", "{}", {}

    def act(self, **action):
        """Queues `action` ({"do": name, ...}) for the page."""
        self.actions.put(action)

    def records(self, event):
        """What the page posted as `event`, in order."""
        out = []
        for r in self.server.records.find(role=self.role, method="POST", path="/record"):
            try:
                body = json.loads(r["body"])
            except ValueError:
                continue
            if body.get("event") == event:
                out.append(body)
        return out

    def wait_loaded(self, count=1):
        """The page's loads once there are `count` of them."""
        return wait_for(f"the app page loaded {count} time(s)",
                        lambda: self.records("loaded") if len(self.records("loaded")) >= count else None)

    def report(self, expr):
        """The value of `expr` in the page (a promise is awaited)."""
        rid = next(self.ids)
        self.act(do="report", id=rid, expr=expr)
        found = wait_for(f"the page's report of {expr}",
                         lambda: [r for r in self.records("report") if r["data"]["id"] == rid])
        return found[0]["data"].get("value")

    def wait_report(self, what, expr, accept):
        """Asks the page for `expr` until `accept` takes its value."""
        return wait_for(what, lambda: (lambda value: value if accept(value) else None)(self.report(expr)))


def trusted_server(session, hosts, port, trust, pages):
    """The test server for `hosts`, its certificates made in the session's
    folder. The test build's web view trusts exactly the leaf certificate
    written first to `trust`, for the addresses it names; its update client
    takes the CA written after it as one more anchor."""
    ca, leaf, key = make_certificates(session.root, hosts.values())
    with open(trust, "w") as dst:
        for pem in (leaf, ca):
            with open(pem) as src:
                dst.write(src.read())
    server = Server(hosts, port, leaf, key, pages)
    server.log = session.log_path
    return server


# ---------------------------------------------------------------------------
# The X display


def windows(pattern, visible=True):
    """Windows whose whole title matches the regular expression `pattern`."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", f"^{pattern}$"]
    r = run(args)
    return [int(w) for w in r.stdout.split()] if r.returncode == 0 else []


def windows_titled(title, visible=True):
    """Windows whose title is exactly `title`."""
    return windows("".join("\\" + c if c in ".^$*+?()[]{}|\\" else c for c in title), visible)


def popup_menus():
    """Visible popup menus (an open submenu of a menu bar) of any program."""
    r = run(["xdotool", "search", "--onlyvisible", "--class", "."])
    menus = []
    for window in (r.stdout.split() if r.returncode == 0 else []):
        kind = run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"])
        if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in kind.stdout:
            menus.append(int(window))
    return menus


def focused_window():
    r = run(["xdotool", "getwindowfocus"])
    return int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip() else None


def geometry(window):
    r = run(["xdotool", "getwindowgeometry", "--shell", str(window)])
    values = dict(l.split("=", 1) for l in r.stdout.split() if "=" in l)
    return {k: int(v) for k, v in values.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}


def all_toplevels():
    """Every mapped child of the root window (no window manager here)."""
    r = run(["xwininfo", "-root", "-children"])
    out = []
    for line in r.stdout.splitlines():
        line = line.strip()
        if line.startswith("0x") and "(has no name)" not in line:
            out.append(line)
    return out


def screenshot(path):
    r = run(["import", "-window", "root", path])
    if r.returncode != 0:
        raise AssertionError(f"screenshot failed: {r.stderr}")
    return path


def colour_histogram(path, region=None):
    """Share of each colour (hex) in the image, quantised to 8 bits a channel."""
    args = ["convert", path]
    if region:
        args += ["-crop", region, "+repage"]
    args += ["-depth", "8", "-format", "%c", "histogram:info:-"]
    r = run(args)
    counts = {}
    total = 0
    for line in r.stdout.splitlines():
        parts = line.strip().split()
        if not parts or not parts[0].endswith(":"):
            continue
        n = int(parts[0][:-1])
        hexes = [p for p in parts if p.startswith("#")]
        if not hexes:
            continue
        colour = hexes[0][:7].lower()
        counts[colour] = counts.get(colour, 0) + n
        total += n
    return {c: n / total for c, n in counts.items()} if total else {}


def near(histogram, colour, tolerance=6):
    """Share of pixels within `tolerance` of `colour` on every channel."""
    want = [int(colour[i:i + 2], 16) for i in (1, 3, 5)]
    share = 0.0
    for c, s in histogram.items():
        got = [int(c[i:i + 2], 16) for i in (1, 3, 5)]
        if all(abs(a - b) <= tolerance for a, b in zip(want, got)):
            share += s
    return share
