#!/usr/bin/python3
"""The start page's behaviour in WebKitGTK.

Serves ui/index.html and ui/start.js from a custom scheme, as the shell
does, with test values put into the served text only: APP_URL names a
loopback server that this test drives, and the policy's connect-src names it
too. The files on disk stay as shipped. Run under a display and a session bus:

    dbus-run-session -- xvfb-run -a /usr/bin/python3 startpage_test.py UI_DIR

For the Mac strategy (a user agent with "Macintosh") a small script served
before start.js makes the deadline and re-check timers manual and records
every probe, so that the test decides the order of events instead of racing
real timers.
"""

import base64
import hashlib
import http.server
import json
import re
import os
import secrets
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import traceback

WORK = tempfile.mkdtemp(prefix="qv-startpage-")
for _var in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"):
    os.environ[_var] = os.path.join(WORK, _var.lower())
    os.makedirs(os.environ[_var], mode=0o700)

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import GLib, Gio, Gtk, Soup, WebKit2  # noqa: E402

SCHEME = "qvtest"
LIMIT = 60.0  # seconds; generous, since nothing here should take more than one
# Test values of the two constants. They are distinct numbers so that the
# timer wrapper can tell the deadline and the re-check apart from other timers.
TEST_TIMEOUT = 600_000
TEST_RECHECK = 4_321

INSTRUMENT_JS = """
(() => {
  const realSet = window.setTimeout.bind(window);
  const realClear = window.clearTimeout.bind(window);
  window.__timers = [];
  window.setTimeout = (fn, ms, ...args) => {
    if (ms === %(timeout)d || ms === %(recheck)d) {
      window.__timers.push({ms, fn, args, done: false});
      return "manual-" + (window.__timers.length - 1);
    }
    return realSet(fn, ms, ...args);
  };
  window.clearTimeout = (id) => {
    if (typeof id === "string" && id.startsWith("manual-")) {
      window.__timers[Number(id.slice(7))].done = true;
      return;
    }
    realClear(id);
  };
  // Fires the index-th pending manual timer of the given delay.
  window.__fire = (ms, index) => {
    const t = window.__timers.filter((t) => t.ms === ms)[index];
    if (!t || t.done) return false;
    t.done = true;
    t.fn(...t.args);
    return true;
  };
  // WebKitGTK fails every fetch that a page starts while its navigation is
  // pending, so the Mac strategy's probes are settled by the test.
  window.__probes = [];
  window.fetch = (url, options) => new Promise((resolve, reject) => {
    window.__probes.push({url: String(url), mode: options.mode, cache: options.cache,
                          signal: options.signal instanceof AbortSignal, state: "pending",
                          resolve: () => { window.__probes[i].state = "fulfilled"; resolve(new Response("")); },
                          reject: () => { window.__probes[i].state = "rejected"; reject(new TypeError("Load failed")); }});
    const i = window.__probes.length - 1;
  });
})();
""" % {"timeout": TEST_TIMEOUT, "recheck": TEST_RECHECK}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- the application origin, on loopback ------------------------------------

class AppServer(http.server.ThreadingHTTPServer):
    """A stand-in for the app origin. Navigations and fetches are told apart
    by their Accept header; each kind answers with `status`, is held until
    the mode changes, or has its connection closed without an answer."""

    daemon_threads = True

    def __init__(self, listening=True):
        super().__init__(("127.0.0.1", 0), AppHandler, bind_and_activate=False)
        self.server_bind()
        self.port = self.server_address[1]
        self.cond = threading.Condition()
        self.modes = {"navigate": "respond", "fetch": "respond"}
        self.status = 200
        self.log = []  # kinds, in order of arrival
        self.held = {"navigate": 0, "fetch": 0}
        self.stopping = False
        self.thread = None
        if listening:
            self.listen()

    def listen(self):
        # Until now the socket is bound but not listening, so connections to
        # the port are refused.
        self.server_activate()
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def set_mode(self, kind, mode):
        with self.cond:
            self.modes[kind] = mode
            self.cond.notify_all()

    def count(self, kind):
        with self.cond:
            return self.log.count(kind)

    def holding(self, kind):
        with self.cond:
            return self.held[kind]

    def stop(self):
        with self.cond:
            self.stopping = True
            self.cond.notify_all()
        if self.thread:
            self.shutdown()
        self.server_close()

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.port


class AppHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        srv = self.server
        kind = "navigate" if "text/html" in self.headers.get("Accept", "") else "fetch"
        with srv.cond:
            srv.log.append(kind)
            srv.held[kind] += 1
            srv.cond.notify_all()
            while srv.modes[kind] == "hold" and not srv.stopping:
                srv.cond.wait()
            srv.held[kind] -= 1
            mode = "close" if srv.stopping else srv.modes[kind]
        if mode == "close":
            # Reset rather than an orderly close: the client sees a network
            # error, never a response.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        body = b"<!doctype html><title>app</title><p>app page</p>"
        self.send_response(srv.status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


# --- the local origin stand-in ----------------------------------------------

def replace_once(text, old, new, what):
    check(text.count(old) == 1, "%s: expected exactly one %r in the shipped file" % (what, old))
    return text.replace(old, new)


class StartPage:
    """Serves the shipped files with the test values, under SCHEME."""

    def __init__(self, ui_dir, app_url, instrument):
        with open(os.path.join(ui_dir, "index.html"), encoding="utf-8") as f:
            self.index = f.read()
        with open(os.path.join(ui_dir, "start.js"), encoding="utf-8") as f:
            script = f.read()
        check(len(re.findall(r'^const APP_URL = "[^"]*";$', script, re.M)) == 1, "start.js: one APP_URL line")
        script = re.sub(r'^const APP_URL = "[^"]*";$', 'const APP_URL = "%s";' % app_url, script, flags=re.M)
        script = replace_once(script, "const TIMEOUT = 15_000;", "const TIMEOUT = %d;" % TEST_TIMEOUT, "start.js")
        script = replace_once(script, "const RECHECK_AFTER = 1_000;",
                              "const RECHECK_AFTER = %d;" % TEST_RECHECK, "start.js")
        self.script = script
        self.instrument = instrument
        self.app_url = app_url
        self.script_hash = "'sha256-%s'" % base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()

    def respond(self, request):
        path = request.get_path()
        if path == "/start.js":
            return self.finish(request, self.script.encode(), "text/javascript", None)
        if path == "/instrument.js" and self.instrument:
            return self.finish(request, INSTRUMENT_JS.encode(), "text/javascript", None)
        nonce = str(secrets.randbits(64))
        page = replace_once(self.index, "{{QV_STYLE_NONCE}}", nonce, "index.html")
        if self.instrument:
            page = replace_once(page, '<script src="start.js"></script>',
                                '<script src="instrument.js"></script><script src="start.js"></script>',
                                "index.html")
        policy = ("default-src 'self'; script-src 'self' %s; style-src 'self' 'unsafe-inline' 'nonce-%s'; "
                  "connect-src 'self' ipc: ipc://qvbridge.local %s" % (self.script_hash, nonce,
                                                                      self.app_url.rstrip("/")))
        return self.finish(request, page.encode(), "text/html", policy)

    @staticmethod
    def finish(request, body, media_type, policy):
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body))
        response = WebKit2.URISchemeResponse.new(stream, len(body))
        response.set_content_type(media_type)
        headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
        headers.append("Content-Type", media_type)
        if policy:
            headers.append("Content-Security-Policy", policy)
        response.set_http_headers(headers)
        request.finish_with_response(response)


# --- driving the web view ----------------------------------------------------

def wait_for(condition, what, limit=LIMIT):
    """Runs the main loop until condition() holds."""
    deadline = time.monotonic() + limit
    context = GLib.MainContext.default()
    # A periodic wake-up so that conditions on other threads' state (the app
    # server's) are seen even when the main loop has nothing else to do.
    source = GLib.timeout_add(10, lambda: True)
    try:
        while not condition():
            if time.monotonic() > deadline:
                raise Failure("timed out waiting for " + what)
            context.iteration(True)
    finally:
        GLib.source_remove(source)


class Page:
    def __init__(self, ui_dir, server, mac=False, handle_failed_loads=False):
        self.start_page = StartPage(ui_dir, server.url, instrument=mac)
        self.context = WebKit2.WebContext.new_ephemeral()
        self.context.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
        self.context.register_uri_scheme(SCHEME, self.start_page.respond)
        security = self.context.get_security_manager()
        security.register_uri_scheme_as_secure(SCHEME)
        security.register_uri_scheme_as_cors_enabled(SCHEME)
        self.view = WebKit2.WebView(web_context=self.context)
        if mac:
            settings = self.view.get_settings()
            settings.set_user_agent(
                "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)")
        self.committed = []
        self.failed = []
        self.view.connect("load-changed", self.on_load_changed)
        self.handle_failed_loads = handle_failed_loads
        self.view.connect("load-failed", self.on_load_failed)
        self.window = Gtk.Window()
        self.window.set_default_size(800, 600)
        self.window.add(self.view)
        self.window.show_all()
        self.start_url = SCHEME + "://localhost/index.html"
        self.view.load_uri(self.start_url)

    def on_load_changed(self, view, event):
        if event == WebKit2.LoadEvent.COMMITTED:
            self.committed.append(view.get_uri())

    def on_load_failed(self, view, event, uri, error):
        self.failed.append(uri)
        # WebKit on the Mac keeps the page and shows no error page; returning
        # True here does the same in WebKitGTK.
        return self.handle_failed_loads

    def js(self, script):
        """Evaluates script in the page and returns its value as JSON text."""
        box = {}

        def done(view, result, _data=None):
            try:
                value = view.evaluate_javascript_finish(result)
                box["value"] = value.to_json(0) if value is not None else None
            except GLib.Error as e:
                box["error"] = e.message

        self.view.evaluate_javascript(script, -1, None, None, None, done, None)
        wait_for(lambda: box, "a script's answer")
        if "error" in box:
            raise Failure("script %r failed: %s" % (script, box["error"]))
        return box["value"]

    def truthy(self, expression):
        return self.js("!!(%s)" % expression) == "true"

    def holds(self, expression):
        """Like truthy, but a page that is not there yet (or has no such
        element yet) counts as false rather than as a failure."""
        return self.js("(() => { try { return !!(%s); } catch (e) { return false; } })()" % expression) == "true"

    def wait_js(self, expression, what):
        wait_for(lambda: self.holds(expression), what)

    def close(self):
        self.window.destroy()
        wait_for(lambda: True, "nothing")


OFFLINE_SHOWN = ("document.getElementById('offline').hidden === false && "
                 "document.getElementById('mark').hidden === true && "
                 "getComputedStyle(document.getElementById('offline')).display !== 'none' && "
                 "getComputedStyle(document.getElementById('mark')).display === 'none'")
STYLED = "getComputedStyle(document.body).backgroundColor === 'rgb(8, 9, 10)'"
CONNECTING = ("document.getElementById('offline').hidden === true && "
              "document.getElementById('mark').hidden === false && "
              "getComputedStyle(document.getElementById('offline')).display === 'none'")


# --- the cases -----------------------------------------------------------------

def test_default_user_agent_takes_probe_then_go(ui_dir):
    server = AppServer()
    try:
        page = Page(ui_dir, server)
        wait_for(lambda: page.committed, "the start page to commit")
        ua = page.js("navigator.userAgent")
        check("Macintosh" not in ua, "WebKitGTK's default user agent names Macintosh: " + ua)
        page.close()
    finally:
        server.stop()


PAGE_FACTS = r"""(() => {
  const rules = [...document.styleSheets[0].cssRules];
  const rule = (selector) => rules.find((r) => r.selectorText === selector).style;
  const body = rule("body");
  const svg = document.querySelector("#mark > svg");
  return {
    lang: document.documentElement.lang,
    charset: document.characterSet,
    title: document.title,
    selectors: rules.map((r) => r.selectorText || (r.type === CSSRule.KEYFRAMES_RULE ? "@keyframes " + r.name : "?")),
    body: [body.margin, body.height, body.display, body.placeItems, body.backgroundColor, body.color,
           body.fontSize, body.lineHeight, body.fontFamily, body.textAlign],
    mark: [rule("#mark").opacity, rule("#mark").animation, rule("#mark svg").display],
    keyframe: rules.find((r) => r.type === CSSRule.KEYFRAMES_RULE).cssRules[0].keyText,
    markAttrs: [document.getElementById("mark").getAttribute("aria-hidden"), svg.getAttribute("width"),
                svg.getAttribute("height"), svg.getAttribute("viewBox")],
    rects: [...svg.children].map((r) => ["x", "y", "width", "height", "rx", "fill"].map((a) => r.getAttribute(a))),
    offline: [document.getElementById("offline").tagName, document.getElementById("offline").getAttribute("hidden")],
    retry: [document.getElementById("retry").tagName, document.getElementById("retry").type],
    last: [document.body.lastElementChild.tagName, document.body.lastElementChild.getAttribute("src"),
           document.body.lastElementChild.nonce],
    children: [...document.body.children].map((e) => e.tagName),
  };
})()"""


def test_page_structure(ui_dir):
    server = AppServer()
    server.set_mode("fetch", "hold")  # keeps the page connecting, as served
    try:
        page = Page(ui_dir, server)
        wait_for(lambda: server.holding("fetch") == 1, "the probe")
        check(page.truthy(CONNECTING), "connecting while the probe runs")
        facts = json.loads(page.js(PAGE_FACTS))
        fills = ["#9b7bff", "#4d9dff", "#2fc6e8", "#22cca0", "#8bd93c", "#ffd23f", "#ff9f1c", "#ff6a4d", "#ff6fb5"]
        expected = {
            "lang": "en",
            "charset": "UTF-8",
            "title": "Quorvantel",
            "selectors": [":root", "body", "p", "h1", "button", "button:focus-visible", "#mark", "#mark svg",
                          "@keyframes appear"],
            "body": ["0px", "100vh", "grid", "center", "rgb(8, 9, 10)", "rgb(247, 248, 248)", "15px", "1.5",
                     '-apple-system, "Segoe UI", sans-serif', "center"],
            "mark": ["0", "200ms ease-out 300ms forwards appear", "block"],
            "keyframe": "100%",
            "markAttrs": ["true", "56", "56", "0 0 56 56"],
            "rects": [[str(x), str(y), "16", "16", "4", fills[i]]
                      for i, (y, x) in enumerate((y, x) for y in (0, 20, 40) for x in (0, 20, 40))],
            "offline": ["MAIN", ""],
            "retry": ["BUTTON", "button"],
            "last": ["SCRIPT", "start.js", ""],
            "children": ["DIV", "MAIN", "SCRIPT"],
        }
        for key, value in expected.items():
            check(facts.get(key) == value, "%s: %r, expected %r" % (key, facts.get(key), value))
        page.close()
    finally:
        server.stop()


def test_reachable_origin_is_opened(ui_dir, status):
    server = AppServer()
    server.status = status
    try:
        page = Page(ui_dir, server)
        wait_for(lambda: server.url in page.committed, "the app page (status %d) to commit" % status)
        check(page.committed[0] == page.start_url, "the start page came first: %r" % page.committed)
        # No navigation before the probe was answered.
        check(server.log[:2] == ["fetch", "navigate"], "probe, then navigation: %r" % server.log)
        # location.replace leaves no history entry for the start page.
        check(page.js("history.length") == "1", "the start page left a history entry")
        page.close()
    finally:
        server.stop()


def test_refused_origin_shows_offline_and_retry_tries_again(ui_dir):
    server = AppServer(listening=False)  # bound, not listening: refused
    try:
        page = Page(ui_dir, server)
        page.wait_js(OFFLINE_SHOWN, "the offline screen")
        check(page.truthy(STYLED), "the style element was refused (its nonce is not in the policy)")
        check(page.committed == [page.start_url], "stayed on the start page: %r" % page.committed)
        check(page.js("document.querySelector('#offline h1').textContent") == '"Can\'t reach Quorvantel"', "title")
        check(page.js("document.querySelector('#offline p').textContent") ==
              '"Check your connection and try again."', "message")
        check(page.js("document.getElementById('retry').textContent") == '"Try again"', "button")

        # Now the origin listens but holds the probe: the retry shows the mark
        # again while it waits.
        server.set_mode("fetch", "hold")
        server.listen()
        page.js("document.getElementById('retry').click()")
        page.wait_js(CONNECTING, "the mark again after Try again")
        wait_for(lambda: server.holding("fetch") == 1, "the retry's probe to arrive")
        check(server.count("navigate") == 0, "navigated before the probe was answered")
        check(page.js("document.getElementById('mark').getAnimations().length") == "1",
              "the mark's fade-in did not start again")
        server.set_mode("fetch", "respond")
        wait_for(lambda: server.url in page.committed, "the app page after the retry")
        page.close()
    finally:
        server.stop()


def probe_state(page, index):
    return page.js("__probes[%d] && __probes[%d].state" % (index, index))


def settle(page, index, how):
    check(page.truthy("__probes[%d] && __probes[%d].state === 'pending'" % (index, index)),
          "probe %d is not pending" % index)
    page.js("__probes[%d].%s()" % (index, how))


def test_mac_gives_up_after_the_second_failed_probe(ui_dir):
    server = AppServer()
    server.set_mode("navigate", "hold")
    try:
        page = Page(ui_dir, server, mac=True, handle_failed_loads=True)
        wait_for(lambda: server.holding("navigate") == 1, "the navigation to start at once")
        page.wait_js("window.__probes && __probes.length === 1", "the first probe")
        request = json.loads(page.js("[__probes[0].url, __probes[0].mode, __probes[0].cache, __probes[0].signal]"))
        check(request == [server.url, "no-cors", "no-store", True], "the probe's request: %r" % request)
        settle(page, 0, "reject")
        check(page.truthy(CONNECTING), "one failed probe is not enough to give up")
        # The second probe waits for the re-check delay.
        page.wait_js("__timers.some((t) => t.ms === %d && !t.done)" % TEST_RECHECK, "the re-check wait")
        check(page.js("__probes.length") == "1", "probed again before the re-check delay")
        check(page.truthy("__fire(%d, 0)" % TEST_RECHECK), "the re-check wait was not set")
        page.wait_js("__probes.length === 2", "the second probe")
        settle(page, 1, "reject")
        page.wait_js(OFFLINE_SHOWN, "the offline screen after the second probe")
        check(page.js("__timers.filter((t) => t.ms === %d && !t.done).length" % TEST_TIMEOUT) == "0",
              "the offline screen clears the deadline")
        page.close()
    finally:
        server.stop()


def test_mac_fulfilled_probe_lets_the_navigation_go_on(ui_dir):
    server = AppServer()
    server.set_mode("navigate", "hold")
    try:
        page = Page(ui_dir, server, mac=True, handle_failed_loads=True)
        page.wait_js("window.__probes && __probes.length === 1", "the first probe")
        settle(page, 0, "resolve")
        check(page.truthy(CONNECTING), "a fulfilled probe gave up")
        check(page.js("__probes.length") == "1", "a fulfilled probe probed again")
        server.set_mode("navigate", "respond")
        wait_for(lambda: server.url in page.committed, "the app page to commit")
        page.close()
    finally:
        server.stop()


def test_mac_late_failure_of_an_older_attempt_is_ignored(ui_dir):
    server = AppServer()
    server.set_mode("navigate", "hold")  # the app is slow to load
    try:
        page = Page(ui_dir, server, mac=True, handle_failed_loads=True)
        wait_for(lambda: server.holding("navigate") == 1, "the navigation to start at once")
        page.wait_js("window.__probes && __probes.length === 1", "the first probe")
        settle(page, 0, "reject")
        page.wait_js("__timers.some((t) => t.ms === %d && !t.done)" % TEST_RECHECK, "the re-check wait")
        check(page.truthy("__fire(%d, 0)" % TEST_RECHECK), "the re-check wait was not set")
        page.wait_js("__probes.length === 2", "attempt 1's second probe")

        # Attempt 1's deadline shows the offline screen while its second
        # probe still runs.
        check(page.truthy("__fire(%d, 0)" % TEST_TIMEOUT), "attempt 1 set no deadline")
        page.wait_js(OFFLINE_SHOWN, "the offline screen at the deadline")

        # Try again: attempt 2 navigates at once and probes.
        page.js("document.getElementById('retry').click()")
        page.wait_js(CONNECTING, "the mark for attempt 2")
        wait_for(lambda: server.count("navigate") >= 2, "attempt 2's navigation")
        page.wait_js("__probes.length === 3", "attempt 2's probe")
        check(page.js("__timers.filter((t) => t.ms === %d && !t.done).length" % TEST_TIMEOUT) == "1",
              "attempt 2 has exactly one live deadline")

        # Attempt 1's second probe fails late: nothing changes.
        settle(page, 1, "reject")
        page.wait_js("__probes[1].state === 'rejected'", "the late failure")
        check(page.truthy(CONNECTING), "a late failure of attempt 1 brought the offline screen back")

        # Attempt 2's own failures still count.
        settle(page, 2, "reject")
        page.wait_js("__timers.filter((t) => t.ms === %d).length === 2" % TEST_RECHECK, "attempt 2's re-check")
        check(page.truthy("__fire(%d, 1)" % TEST_RECHECK), "attempt 2's re-check")
        page.wait_js("__probes.length === 4", "attempt 2's second probe")
        settle(page, 3, "reject")
        page.wait_js(OFFLINE_SHOWN, "the offline screen after attempt 2's second probe")
        page.close()
    finally:
        server.stop()


def main():
    ui_dir = sys.argv[1]
    Gtk.init([])
    cases = [
        ("default user agent takes probeThenGo", lambda: test_default_user_agent_takes_probe_then_go(ui_dir)),
        ("the page's elements and style rules", lambda: test_page_structure(ui_dir)),
        ("origin answering 200 is opened", lambda: test_reachable_origin_is_opened(ui_dir, 200)),
        ("origin answering 404 is opened", lambda: test_reachable_origin_is_opened(ui_dir, 404)),
        ("origin answering 500 is opened", lambda: test_reachable_origin_is_opened(ui_dir, 500)),
        ("refused origin shows offline; Try again retries",
         lambda: test_refused_origin_shows_offline_and_retry_tries_again(ui_dir)),
        ("Mac: second failed probe gives up", lambda: test_mac_gives_up_after_the_second_failed_probe(ui_dir)),
        ("Mac: a fulfilled probe lets the navigation go on",
         lambda: test_mac_fulfilled_probe_lets_the_navigation_go_on(ui_dir)),
        ("Mac: late failure of an older attempt is ignored",
         lambda: test_mac_late_failure_of_an_older_attempt_is_ignored(ui_dir)),
    ]
    failures = 0
    for name, run in cases:
        try:
            run()
            print("PASS", name, flush=True)
        except Exception:  # report every case, not only the first failure
            failures += 1
            print("FAIL", name, flush=True)
            traceback.print_exc()
    shutil.rmtree(WORK, ignore_errors=True)
    print("%d of %d cases failed" % (failures, len(cases)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
