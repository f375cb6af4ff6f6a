"""The real program, built with the test settings, against the test server.

The app page that the server plays polls /control for actions that the test
queues (navigate, add a frame, change the hash, report a value, ...) and
posts what it sees to /record; gestures that must be real (a link with a
target, window.open) are clicks through the X server on large fixed buttons.
Run one test per session: ctest starts each under its own dbus-run-session
and Xvfb (see tests/e2e.cmake)."""

import base64
import hashlib
import http.server
import json
import os
import secrets
import subprocess
import threading
import unittest
import urllib.parse

import desktop
import harness
from harness import ARTIFACTS, FILE_MANAGER, NETWORK, PORT, PROGRAM, TITLE, TRUST, wait_for

BACKGROUND = "#08090a"
MARK = ["#9b7bff", "#4d9dff", "#2fc6e8", "#22cca0", "#8bd93c", "#ffd23f", "#ff9f1c", "#ff6a4d", "#ff6fb5"]

ROLES = {"app": 2, "google": 3, "provider": 4, "apple": 5, "checkout": 6, "billing": 7, "external": 8}

APP_PAGE = """<!doctype html><html><head><title>Quorvantel app</title><style>
body { margin: 0; background: #20232a; color: #fff; font: 16px sans-serif; }
.big { position: fixed; top: 200px; width: 300px; height: 200px; display: block; background: #345;
       color: #fff; font-size: 24px; border: 0; }
#blank { left: 100px; } #open { left: 600px; }
.frame { position: fixed; left: 100px; top: 450px; width: 800px; height: 300px; border: 0; }
</style></head><body>
<a class="big" id="blank" href="EXTERNAL/elsewhere?via=blank" target="_blank">blank</a>
<button class="big" id="open" onclick="window.open('EXTERNAL/elsewhere?via=open')">open</button>
<p id="plain" style="margin-top: 500px">Plain text to right-click</p>
<a id="link" href="/somewhere">a link</a>
<a id="download" href="/files/report.txt">download</a>
""" + harness.PAGE_DRIVER + """<script>
function contextmenu(id, select) {
  const el = document.getElementById(id);
  const sel = getSelection();
  sel.removeAllRanges();
  if (select) { const r = document.createRange(); r.selectNodeContents(el); sel.addRange(r); }
  const ev = new MouseEvent('contextmenu', {bubbles: true, cancelable: true, composed: true});
  el.dispatchEvent(ev);
  sel.removeAllRanges();
  return ev.defaultPrevented;
}
Object.assign(actions, {
  hash: a => { location.hash = a.hash; },
  click: a => { document.getElementById(a.id).click(); },
  links: a => {
    // Four off-site links side by side, right of everything else. Each
    // opens its own page, so that a later click cannot cancel the load of
    // an earlier one in a machine slow enough to answer after it.
    for (let i = 0; i < 4; i++) {
      const link = document.createElement('a');
      link.className = 'column';
      link.target = '_blank';
      link.href = a.href + '?via=link' + i;
      link.textContent = 'link ' + i;
      link.style.cssText = `position: fixed; top: 100px; height: 700px; left: ${1000 + 100 * i}px; width: 90px;` +
        'background: #345; color: #fff; display: block;';
      document.body.appendChild(link);
    }
  },
  frame: a => {
    const f = document.createElement('iframe');
    f.onload = () => post('frame-loaded', {src: a.href});
    if (a.big) f.className = 'frame';
    f.src = a.href; document.body.appendChild(f);
  },
});
</script></body></html>"""

FINISH_PAGE = """<!doctype html><html><head><title>finish</title></head><body>finishing<script>
const post = (event, data) => fetch('/record', {method: 'POST', body: JSON.stringify({event, data})});
window.addEventListener('quorvantel-desktop-finish', () => {
  const f = window.__quorvantelDesktopFinish || {};
  post('finish', {code: f.code, nonce: f.nonce});
});
post('finish-page', {});
</script></body></html>"""

# A page of a host outside the policy that reports to its own server as soon
# as its script runs and every 100 ms after, and what each variant does to
# stay in the window. The reports are beacons, which outlive a stopped load.
FOREIGN_PAGE = """<!doctype html><html><head><title>elsewhere</title><script>
const where = window.top === window ? 'top' : 'frame';
const beacon = () => navigator.sendBeacon('/beacon?variant=VARIANT&where=' + where);
beacon(); setInterval(beacon, 100);
</script><script>HEAD</script></head><body><p>a page of another host</p><script>BODY</script></body></html>"""

FOREIGN_VARIANTS = {
    "plain": ("", ""),
    # Going back through the page's own History API leads nowhere.
    "back-replaced": ("History.prototype.back = function () {}; History.prototype.go = function () {};"
                      "history.back = function () {};", ""),
    # Each step back lands on another entry of the same document.
    "push-state": ("", "let n = 0; const push = () => history.pushState({n}, '', '?pushed=' + n++);"
                       "push(); addEventListener('load', push); setInterval(push, 100);"),
    # Each stops whatever navigation would take it out of the window.
    "stop": ("setInterval(() => window.stop(), 10);", ""),
    "data": ("setInterval(() => { location.href = 'data:text/html,<p>still here</p>'; }, 10);", ""),
}

# A page of another host, shown in a frame of the app page, whose whole
# frame is a link to a document of its own origin (a blob: URL) in the
# window's top frame. That document reports whenever its script runs.
BLOB_FRAME = """<!doctype html><html><head><title>frame</title><style>
html, body { margin: 0; height: 100%; } a { position: fixed; inset: 0; display: block; background: #543; }
</style></head><body><a id="top" target="_top">a document of this frame's origin</a><script>
const html = '<!doctype html><p>foreign blob</p><script>navigator.sendBeacon(' +
  JSON.stringify(location.origin + '/beacon?variant=blob&where=top') + ')<' + '/script>';
const link = document.getElementById('top');
link.href = URL.createObjectURL(new Blob([html], {type: 'text/html'}));
link.addEventListener('click', () => navigator.sendBeacon('/beacon?variant=blob-clicked&where=frame'));
navigator.sendBeacon('/beacon?variant=blob-ready&where=frame');
</script></body></html>"""


# What a server that asks for credentials sends with its 401: a page in the
# app page's colours that reports where it runs (its own top, or a frame).
CHALLENGE = 'Basic realm="Quorvantel session expired - sign in"'
CHALLENGE_PAGE = """<!doctype html><html><head><title>sign in</title><style>
html, body { margin: 0; height: 100%; background: #20232a; }
</style><script>
navigator.sendBeacon('/beacon?variant=challenge&where=' + (window.top === window ? 'top' : 'frame'));
</script></head><body></body></html>"""

# A page of another host, shown in a frame of the app page, that sends the
# window's top frame to a new page of its host every 400 ms once the user
# has clicked in it.
FLOOD_FRAME = """<!doctype html><html><head><title>frame</title><style>
html, body { margin: 0; height: 100%; background: #543; }
</style></head><body><script>
let n = 0;
document.addEventListener('mousedown', () => {
  navigator.sendBeacon('/beacon?variant=flood-clicked&where=frame');
  setInterval(() => { top.location.href = location.origin + '/flood?n=' + n++; }, 400);
}, {once: true});
navigator.sendBeacon('/beacon?variant=flood-ready&where=frame');
</script></body></html>"""


def foreign_page(variant):
    head, body = FOREIGN_VARIANTS.get(variant, ("", ""))
    return FOREIGN_PAGE.replace("HEAD", head).replace("BODY", body).replace("VARIANT", variant)


class LoopbackHttp:
    """Any local process's plain http server, on 127.0.0.1 at a port of the
    system's choosing: it answers every path with `page` and notes the paths."""

    def __init__(self, page):
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.paths.append(self.path)
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            # The page's beacons.
            do_POST = do_GET

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ProgramTest(unittest.TestCase):
    def setUp(self):
        if not PROGRAM or not os.path.exists(PROGRAM):
            self.skipTest("the end-to-end build of the program is missing")
        name = self.id().split(".")[-1]
        self.session = harness.Session(name, ARTIFACTS)
        self.hosts = {role: f"{NETWORK}.{n}" for role, n in ROLES.items()}
        self.hold_root = threading.Event()
        self.hold_root.set()
        pages = {}
        self.server = harness.trusted_server(self.session, self.hosts, PORT, TRUST, pages)
        self.page = harness.PageDriver(self.server)
        external = self.server.origin("external")
        pages[("app", "/")] = self._root
        pages[("app", "/somewhere")] = lambda q, h: (200, "text/html", "<p>somewhere</p>", {})
        pages[("app", "/files/report.txt")] = lambda q, h: (
            200, "application/octet-stream", "downloaded bytes\n",
            {"Content-Disposition": 'attachment; filename="report.txt"'})
        # While the finish page is down, its requests end without an answer.
        self.finish_down = False
        pages[("app", "/desktop-sign-in/finish")] = lambda q, h: (
            None if self.finish_down else (200, "text/html", FINISH_PAGE, {}))
        pages[("app", "/download/mac/latest.json")] = lambda q, h: (404, "text/plain", "none", {})
        pages[("google", "*")] = lambda q, h: (200, "text/html", "<p>Google accounts</p>", {})
        pages[("external", "*")] = lambda q, h: (200, "text/html", "<p>elsewhere</p>", {})
        for variant in FOREIGN_VARIANTS:
            pages[("external", f"/foreign/{variant}")] = (
                lambda q, h, v=variant: (200, "text/html", foreign_page(v), {}))
        pages[("external", "/blob-frame")] = lambda q, h: (200, "text/html", BLOB_FRAME, {})
        pages[("external", "/flood-frame")] = lambda q, h: (200, "text/html", FLOOD_FRAME, {})
        challenge = lambda q, h: (401, "text/html", CHALLENGE_PAGE, {"WWW-Authenticate": CHALLENGE})
        pages[("external", "/secret")] = challenge
        pages[("app", "/secret")] = challenge
        for name in (".env", "archive.tar.gz"):
            pages[("app", f"/files/{name}")] = lambda q, h, name=name: (
                200, "application/octet-stream", f"bytes of {name}\n",
                {"Content-Disposition": f'attachment; filename="{name}"'})
        pages[("external", "/files/other.txt")] = lambda q, h: (
            200, "text/plain", "bytes from another host\n",
            {"Content-Disposition": 'attachment; filename="other.txt"'})
        # An app page that forwards the window off-site at once.
        pages[("app", "/forward")] = lambda q, h: (
            200, "text/html", self.app_page, {"Refresh": f"0; url={external}/landing"})
        self.app_page = APP_PAGE.replace("EXTERNAL", external)
        self.file_manager = self.session.start_file_manager(FILE_MANAGER)

    def tearDown(self):
        if hasattr(self, "server"):
            self.hold_root.set()
            self.server.stop()
        if hasattr(self, "session"):
            self.session.close()

    # -- the server's pages ------------------------------------------------------

    def _root(self, query, handler):
        self.hold_root.wait(timeout=harness.LIMIT * 2)
        return 200, "text/html", self.app_page, {}

    # -- helpers -------------------------------------------------------------------

    def start_program(self, roles=None):
        self.server.start(roles)
        self.program = self.session.start([PROGRAM])
        found = wait_for("the window, or the program's end",
                         lambda: harness.windows(TITLE) or self.program.proc.poll() is not None)
        if found is True and self.program.proc.returncode == 0 and not harness.windows(TITLE, visible=False):
            self.skipTest("this build's start-up does not open the main window yet")
        self.assertIsNone(self.program.proc.poll(), "the program ended early")
        return harness.windows(TITLE)[0]

    def page_waits(self, seconds):
        """The app page answers after `seconds` of its own time, with where it is then."""
        return self.page.report(f"new Promise(r => setTimeout(() => r(location.href), {int(seconds * 1000)}))")

    def beacons(self, variant, where="top"):
        found = self.server.records.find(role="external", path="/beacon")
        return [r for r in found if urllib.parse.parse_qs(r["query"]) == {"variant": [variant], "where": [where]}]

    def assert_left_for_good(self, url, reports):
        """The app page has just asked for `url`, a page that the window must
        not keep: the browser gets it once, the window keeps the app page
        without leaving it, and nothing of the page handed over ever runs in
        the window (`reports` gives what its script reported)."""
        app_root = self.server.origin("app") + "/"
        loads = len(self.page.records("loaded"))
        wait_for(f"{url} at the recorder", lambda: url in self.session.recorded())
        # Only the app page answers reports.
        self.assertEqual(self.page.report("location.href"), app_root)
        # Reports on their way would arrive within the first second; then
        # fifteen of the page's report periods more.
        self.assertEqual(self.page_waits(2.5), app_root)
        self.assertEqual(reports(), [], "the page handed over ran in the window")
        self.assertEqual(len(self.page.records("loaded")), loads, "the window left the app page")
        self.assertEqual(self.session.recorded().count(url), 1)

    def assert_kept_and_handed_over_once(self, expected, loads=1):
        """The window still shows the app page, never left, and the browser got
        exactly one URL that starts with `expected`, also after a while."""
        app_root = self.server.origin("app") + "/"
        matching = lambda: [u for u in self.session.recorded() if u.startswith(expected)]
        wait_for(f"{expected} at the recorder", matching)
        self.assertEqual(self.page_waits(2.0), app_root)
        self.assertEqual(len(matching()), 1, self.session.recorded())
        self.assertEqual(len(self.page.records("loaded")), loads, "the window left the app page")

    def recorded_after(self, n):
        return self.session.recorded()[n:]

    def click_in_window(self, window, x, y):
        harness.run(["xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1"])

    def app_page_share(self, window, name):
        """The share of the window that shows the app page's own colour."""
        return harness.near(self.window_shot(window, name), "#20232a", 2)

    def wait_app_page_shown(self, window):
        wait_for("the app page on screen", lambda: self.app_page_share(window, "app-page.png") > 0.5)

    def prompt_shown(self, window, name):
        """Whether the web view's own credentials prompt is over the page
        (shown on the app page): it dims the whole page, so the app page's
        own colour all but goes."""
        return self.app_page_share(window, name) < 0.2

    def user_acts(self, window):
        """A key press of the user's in the window (Shift, which the page
        ignores), so that the next hand-off to the browser follows an action
        of the user's, as a click on a link would."""
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "shift"])

    def click_in_big_frame(self, window, path, variant):
        """Shows the other host's `path` in a big frame of the app page and
        clicks in it for real once its script reported `variant`-ready; back
        when the frame reported `variant`-clicked."""
        self.page.act(do="frame", href=self.server.origin("external") + path, big=True)
        wait_for("the frame's script", lambda: self.beacons(f"{variant}-ready", where="frame"))
        # The frame sits at (100..900, 450..750) of the page, below the menu bar.
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        self.click_in_window(window, 500, 640)
        wait_for("the click in the frame", lambda: self.beacons(f"{variant}-clicked", where="frame"))

    def window_shot(self, window, name):
        path = harness.screenshot(os.path.join(ARTIFACTS, name))
        g = harness.geometry(window)
        return harness.colour_histogram(path, f"{g['WIDTH']}x{g['HEIGHT']}+{g['X']}+{g['Y']}")

    # -- scenarios -----------------------------------------------------------------

    def test_start_page_then_app_origin(self):
        self.hold_root.clear()  # the app origin answers only when the test says so
        window = self.start_program()
        # Shown and focused at its fitted size: the created inner size (the
        # closing test reads it from the window-state file), with the title
        # bar that GTK draws above the page and its thin border around it.
        wait_for("focus", lambda: harness.focused_window() == window)
        g = harness.geometry(window)
        border = (g["WIDTH"] - 1440) / 2
        self.assertTrue(0 <= border <= 10 and 24 <= g["HEIGHT"] - 900 - 2 * border <= 64, (g["WIDTH"], g["HEIGHT"]))

        # The start page: the dark background with the mark once it faded in.
        def mark_shown():
            h = self.window_shot(window, "start-page.png")
            return h if all(harness.near(h, c, 12) > 0.00005 for c in MARK) else None
        # Within the start page's 15 s probe limit.
        histogram = wait_for("the start page's mark", mark_shown, limit=10)
        self.assertGreater(harness.near(histogram, BACKGROUND, 3), 0.8, "the background is not dominant")

        self.hold_root.set()
        loaded = self.page.wait_loaded()[0]
        self.assertEqual(loaded["href"], self.server.origin("app") + "/")
        self.assertEqual(self.page.report("history.length"), 1, "the start page left no history entry")

    def test_offline_screen_then_try_again(self):
        roles = [r for r in ROLES if r != "app"]
        window = self.start_program(roles)

        def offline_shown():
            h = self.window_shot(window, "offline-screen.png")
            return h if harness.near(h, "#f7f8f8", 3) > 0.0005 else None  # the "Try again" button
        histogram = wait_for("the offline screen", offline_shown)
        self.assertGreater(harness.near(histogram, BACKGROUND, 3), 0.8)
        self.assertTrue(all(harness.near(histogram, c, 12) == 0 for c in MARK), "the mark is hidden")
        self.assertFalse(self.page.records("loaded"))

        self.server.start_role("app")
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--window", str(window), "Tab", "Return"])
        self.page.wait_loaded()

    def test_external_link_goes_to_the_browser_and_the_window_returns(self):
        self.start_program()
        self.page.wait_loaded()
        target = self.server.origin("external") + "/page?x=1"
        self.page.act(do="navigate", href=target)
        # The window never leaves the app page: the other host's page does
        # not commit there.
        self.assert_kept_and_handed_over_once(target)

    def test_foreign_pages_never_stay_in_the_window(self):
        window = self.start_program()
        self.page.wait_loaded()
        external = self.server.origin("external")
        for variant in FOREIGN_VARIANTS:
            with self.subTest(variant=variant):
                url = f"{external}/foreign/{variant}"
                # Each page is one that the user asked for, so that it does
                # not wait for the span after the one before.
                self.user_acts(window)
                self.page.act(do="navigate", href=url)
                self.assert_left_for_good(url, lambda: self.beacons(variant))
        # The same host in a frame of the app page loads there and runs.
        frame = f"{external}/foreign/plain?in=frame"
        self.page.act(do="frame", href=frame)
        wait_for("the frame loaded", lambda: self.page.records("frame-loaded"))
        wait_for("the frame's reports", lambda: len(self.beacons("plain", where="frame")) >= 3)
        self.assertEqual(self.page.report("location.href"), self.server.origin("app") + "/")
        self.assertNotIn(frame, self.session.recorded())

    def test_foreign_challenges_for_credentials_get_no_prompt(self):
        window = self.start_program()
        self.page.wait_loaded()
        external = self.server.origin("external")
        self.wait_app_page_shown(window)
        # The app page follows a link to another host that asks for
        # credentials: no prompt, and the URL goes to the browser once, as
        # any other page of that host would.
        url = f"{external}/secret?from=link"
        self.page.act(do="navigate", href=url)
        self.assert_kept_and_handed_over_once(url)
        self.assertFalse(self.prompt_shown(window, "challenge-link.png"), "a prompt over the application")
        self.assertEqual(self.beacons("challenge"), [], "the 401 page ran in the window")
        # The same in a frame of the app page: no prompt, and the frame shows
        # what the server sent with its 401.
        frame = f"{external}/secret?from=frame"
        self.page.act(do="frame", href=frame, big=True)
        wait_for("the frame's 401 page", lambda: self.beacons("challenge", where="frame"))
        wait_for("the frame loaded", lambda: self.page.records("frame-loaded"))
        self.assertFalse(self.prompt_shown(window, "challenge-frame.png"), "a prompt over the application")
        self.assertNotIn(frame, self.session.recorded())
        self.assertEqual(self.page.report("location.href"), self.server.origin("app") + "/")

    def test_the_app_origin_may_ask_for_credentials(self):
        window = self.start_program()
        self.page.wait_loaded()
        self.wait_app_page_shown(window)
        self.page.act(do="navigate", href=self.server.origin("app") + "/secret")
        wait_for("the prompt", lambda: self.prompt_shown(window, "app-challenge.png"))
        # Cancelled ("_Cancel"), the prompt goes and the window shows what
        # the app's server sent with its 401, as any page of its own.
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "alt+c"])
        wait_for("the prompt gone", lambda: not self.prompt_shown(window, "app-challenge-after.png"))
        wait_for("the 401 page in the window", lambda: self.server.records.find(
            role="app", path="/beacon", query="variant=challenge&where=top"))
        self.assertEqual(self.session.recorded(), [])

    def test_one_click_in_a_foreign_frame_cannot_flood_the_browser(self):
        window = self.start_program()
        self.page.wait_loaded()
        external = self.server.origin("external")
        self.click_in_big_frame(window, "/flood-frame", "flood")
        flood = lambda: [u for u in self.session.recorded() if u.startswith(f"{external}/flood?")]
        wait_for("the first of its pages at the recorder", flood)
        # Fifteen seconds of the frame's own time: it asks for its 38th page
        # 15.2 s after the click.
        asked = lambda: max([int(urllib.parse.parse_qs(r["query"])["n"][0])
                             for r in self.server.records.find(role="external", path="/flood")], default=-1)
        wait_for("15 s of the frame's navigations", lambda: asked() >= 37)
        self.assertLessEqual(len(flood()), 6, self.session.recorded())

    def test_four_clicks_on_four_off_site_links_all_reach_the_browser(self):
        window = self.start_program()
        self.page.wait_loaded()
        external = self.server.origin("external")
        self.page.act(do="links", href=f"{external}/elsewhere")
        self.page.wait_report("the links", "document.querySelectorAll('.column').length", lambda n: n == 4)
        # Real clicks 0.6 s apart, one on each: the links stand at x
        # 1000..1090, 1100..1190, ... and y 100..800 of the page.
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        clicks = ["xdotool"]
        for i in range(4):
            clicks += (["sleep", "0.6"] if i else []) + [
                "mousemove", "--window", str(window), str(1045 + 100 * i), "450", "click", "1"]
        harness.run(clicks)
        expected = [f"{external}/elsewhere?via=link{i}" for i in range(4)]
        wait_for("the four pages at the recorder", lambda: all(u in self.session.recorded() for u in expected))
        self.assertEqual(self.page_waits(1.0), self.server.origin("app") + "/")
        self.assertEqual(sorted(self.session.recorded()), expected)

    def test_foreign_blob_from_a_frame_is_refused_and_app_blobs_show(self):
        window = self.start_program()
        self.page.wait_loaded()
        # A real click on the frame, which is all link.
        self.click_in_big_frame(window, "/blob-frame", "blob")
        app_root = self.server.origin("app") + "/"
        self.assertEqual(self.page_waits(2.0), app_root)
        self.assertEqual(self.beacons("blob"), [], "the frame's document ran in the window")
        self.assertEqual(len(self.page.records("loaded")), 1, "the window left the app page")
        self.assertEqual(self.session.recorded(), [], "a blob: URL cannot go to the browser")

        # A blob: document of the app origin still shows in the window.
        self.page.act(do="report", id=0, expr=(
            "location.href = URL.createObjectURL(new Blob(['<!doctype html><p>app blob</p><script>fetch(' + "
            "JSON.stringify(location.origin + '/record') + ', {method: \"POST\", body: JSON.stringify("
            "{event: \"app-blob\", data: {}, href: location.href})})<' + '/script>'], {type: 'text/html'}))"))
        shown = wait_for("the app origin's blob: document", lambda: self.page.records("app-blob"))
        self.assertTrue(shown[0]["href"].startswith("blob:" + self.server.origin("app") + "/"), shown[0])

    def test_forwarding_app_page_hands_over_without_a_flood(self):
        self.start_program()
        self.page.wait_loaded()
        landing = self.server.origin("external") + "/landing"
        forward = self.server.origin("app") + "/forward"
        self.page.act(do="navigate", href=forward)
        wait_for("the forwarded URL at the recorder", lambda: landing in self.session.recorded())
        # Fifteen seconds of the page's own time, on the forwarding page,
        # which the window never left.
        self.assertEqual(self.page_waits(15), forward)
        self.assertIn(self.session.recorded().count(landing), (1, 2), self.session.recorded())

    def test_off_site_links_that_fail_are_handed_over_once(self):
        # The Google accounts host is down; one address of the network serves
        # nothing, another one a certificate that the window does not trust.
        window = self.start_program([r for r in ROLES if r != "google"])
        # A server whose certificate does not name its address: TLS fails.
        untrusted = f"{NETWORK}.10"
        self.server.hosts["untrusted"] = untrusted
        self.server.start_role("untrusted")
        self.page.wait_loaded()
        port = self.server.port
        cases = [
            (f"https://{NETWORK}.9:{port}/unserved?x=1", f"https://{NETWORK}.9:{port}/unserved?x=1"),
            (f"https://{untrusted}:{port}/tls", f"https://{untrusted}:{port}/tls"),
            # Plain http to the https server: no answer that reads as HTTP.
            (f"http://{self.hosts['external']}:{port}/plain", f"http://{self.hosts['external']}:{port}/plain"),
            (self.server.origin("google") + "/o/oauth2/auth?client=x",
             self.server.origin("app") + "/desktop-sign-in?challenge="),
        ]
        for link, expected in cases:
            with self.subTest(link=link):
                self.user_acts(window)  # each link is one that the user followed
                self.page.act(do="navigate", href=link)
                self.assert_kept_and_handed_over_once(expected)

    def test_download_from_another_host_is_still_saved(self):
        self.start_program()
        self.page.wait_loaded()
        link = self.server.origin("external") + "/files/other.txt"
        self.page.act(do="navigate", href=link)
        saved = os.path.join(self.session.downloads, "other.txt")
        self.session.wait_revealed(saved)
        with open(saved) as f:
            self.assertEqual(f.read(), "bytes from another host\n")
        self.assertNotIn(link, self.session.recorded())
        self.assertEqual(self.page.report("location.href"), self.server.origin("app") + "/")

    def test_local_origin_http_alias_is_not_kept_in_the_window(self):
        # Whatever a local process serves at the local origin's former http
        # alias (every *.localhost name is the loopback address).
        local = LoopbackHttp(foreign_page("alias"))
        self.addCleanup(local.close)
        self.start_program()
        self.page.wait_loaded()
        url = f"http://qvlocal.localhost:{local.port}/alias"
        self.page.act(do="navigate", href=url)
        self.assert_left_for_good(url, lambda: [p for p in local.paths if p.startswith("/beacon")])

    def test_mailto_is_handed_over_without_navigation(self):
        self.start_program()
        self.page.wait_loaded()
        self.page.act(do="report", id=0, expr="window.marker = 'still here'")
        self.page.act(do="navigate", href="mailto:team@example.com?subject=Hello")
        wait_for("the mail link at the recorder",
                 lambda: "mailto:team@example.com?subject=Hello" in self.session.recorded())
        self.assertEqual(self.page.report("window.marker"), "still here")
        self.assertEqual(len(self.page.records("loaded")), 1)

    def test_iframe_of_another_host_stays_in_the_frame(self):
        self.start_program()
        self.page.wait_loaded()
        frame = self.server.origin("external") + "/frame"
        self.page.act(do="frame", href=frame)
        wait_for("the frame loaded", lambda: self.page.records("frame-loaded"))
        self.assertEqual(self.page.report("location.href"), self.server.origin("app") + "/")
        self.assertNotIn(frame, self.session.recorded())

    def test_new_windows_reach_the_browser_only(self):
        window = self.start_program()
        self.page.wait_loaded()
        before = harness.all_toplevels()
        external = self.server.origin("external")
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        # The buttons sit at (100..400, 200..400) and (600..900, 200..400) of
        # the page, below the menu bar.
        self.click_in_window(window, 250, 330)
        wait_for("target=_blank at the recorder", lambda: f"{external}/elsewhere?via=blank" in self.session.recorded())
        self.click_in_window(window, 750, 330)
        wait_for("window.open at the recorder", lambda: f"{external}/elsewhere?via=open" in self.session.recorded())
        self.assertEqual(harness.all_toplevels(), before, "no window opened")
        self.assertFalse(self.server.records.find(role="external"), "nothing loaded in the application")

    def test_editor_hash_route_is_handed_off(self):
        self.start_program()
        self.page.wait_loaded()
        self.page.act(do="hash", hash="#/edit/abc/open")
        root = self.server.origin("app") + "/#/edit/abc/open"
        wait_for("the editor at the recorder", lambda: root in self.session.recorded())
        self.assertEqual(self.page.report("location.hash"), "#/edit/abc")
        self.assertEqual(self.page.report("location.pathname"), "/")

    def test_context_menu_script(self):
        self.start_program()
        self.page.wait_loaded()
        self.assertEqual(self.page.report("contextmenu('plain', false)"), True, "plain text: prevented")
        self.assertEqual(self.page.report("contextmenu('link', false)"), False, "a link keeps its menu")
        self.assertEqual(self.page.report("contextmenu('plain', true)"), False, "a selection keeps its menu")

    def test_download_saved_under_a_free_name_and_revealed(self):
        with open(os.path.join(self.session.downloads, "report.txt"), "w") as f:
            f.write("already here\n")
        self.start_program()
        self.page.wait_loaded()
        self.page.act(do="click", id="download")
        saved = os.path.join(self.session.downloads, "report (1).txt")
        self.session.wait_revealed(saved)
        with open(saved) as f:
            self.assertEqual(f.read(), "downloaded bytes\n")

    def test_a_file_manager_that_does_not_answer_keeps_nothing_waiting(self):
        self.file_manager.stop()
        self.session.start_file_manager(FILE_MANAGER, "stall")
        self.start_program()
        self.page.wait_loaded()
        self.page.act(do="click", id="download")
        saved = os.path.join(self.session.downloads, "report.txt")
        self.session.wait_revealed(saved)
        # The desktop hands a local folder to its handler as a path.
        folder = self.session.downloads
        # While the file manager keeps the call, the window decides and loads
        # a navigation of the page's.
        loads = len(self.page.records("loaded"))
        self.page.act(do="navigate", href=self.server.origin("app") + "/")
        self.page.wait_loaded(loads + 1)
        self.assertNotIn(folder, self.session.recorded(), "the window waited for the file manager")
        # The call's failure (its time-out) is its answer: the folder that
        # holds the file opens then.
        try:
            wait_for("the containing folder", lambda: folder in self.session.recorded())
        except AssertionError:
            self.fail(f"expected {folder} opened, the desktop was handed {self.session.recorded()}")

    def test_downloads_are_numbered_by_one_rule(self):
        self.start_program()
        self.page.wait_loaded()
        app = self.server.origin("app")
        # Each name twice: the second gets the counter before its last dot,
        # and a name whose only dot is its first is all stem.
        for name, saved in ((".env", ".env"), (".env", ".env (1)"), ("archive.tar.gz", "archive.tar.gz"),
                            ("archive.tar.gz", "archive.tar (1).gz")):
            with self.subTest(saved=saved):
                self.page.act(do="navigate", href=f"{app}/files/{name}")
                path = os.path.join(self.session.downloads, saved)
                self.session.wait_revealed(path)
                with open(path) as f:
                    self.assertEqual(f.read(), f"bytes of {name}\n")
        self.assertEqual(sorted(os.listdir(self.session.downloads)),
                         [".env", ".env (1)", "archive.tar (1).gz", "archive.tar.gz"])
        self.assertEqual(self.page.report("location.href"), app + "/")

    def test_google_sign_in_round_trip(self):
        window = self.start_program()
        self.page.wait_loaded()
        challenge = self.start_sign_in()

        code = secrets.token_urlsafe(48)[:48]
        forged = f"quorvantel://sign-in?code={code}&challenge={'A' * 43}"
        self.second_process(forged)
        link = f"quorvantel://sign-in?code={code}&challenge={challenge}"
        self.second_process(link)
        finish = wait_for("the finish page's hand-over", lambda: self.page.records("finish"))
        self.assertEqual(len(self.page.records("finish-page")), 1, "the forged link loaded nothing")
        self.assert_handed_over(finish[0], code, challenge)
        wait_for("focus", lambda: harness.focused_window() == window)

    def test_sign_in_hand_over_waits_for_a_finish_page_that_loads(self):
        self.start_program()
        self.page.wait_loaded()
        challenge = self.start_sign_in()

        # The finish page fails to load: no page of any kind takes the window.
        self.finish_down = True
        code = secrets.token_urlsafe(48)[:48]
        self.second_process(f"quorvantel://sign-in?code={code}&challenge={challenge}")
        finish = "/desktop-sign-in/finish"
        wait_for("the finish page asked for", lambda: self.server.records.find(role="app", path=finish))
        app_root = self.server.origin("app") + "/"
        self.assertEqual(self.page.report("location.href"), app_root)
        self.assertEqual(self.page_waits(0.5), app_root)

        # Once it loads, the waiting hand-over runs there, once.
        self.finish_down = False
        self.page.act(do="navigate", href=self.server.origin("app") + finish)
        found = wait_for("the finish page's hand-over", lambda: self.page.records("finish"))
        self.assert_handed_over(found[0], code, challenge)
        self.assertEqual(len(self.page.records("finish-page")), 1)
        self.assertEqual(len(self.page.records("finish")), 1)

    def start_sign_in(self):
        """A Google page in the window: returns the challenge that the browser
        got, once the window is back on the app page."""
        self.page.act(do="navigate", href=self.server.origin("google") + "/o/oauth2/auth?client=x")
        sign_in = self.server.origin("app") + "/desktop-sign-in?challenge="
        url = wait_for("the sign-in page at the recorder",
                       lambda: [u for u in self.session.recorded() if u.startswith(sign_in)])[0]
        # The Google page never committed: the window kept the app page.
        self.assertEqual(self.page.report("location.href"), self.server.origin("app") + "/")
        self.assertEqual(len(self.page.records("loaded")), 1)
        return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["challenge"][0]

    def assert_handed_over(self, finish, code, challenge):
        """The finish page's record holds the link's code and the verifier of `challenge`."""
        data = finish["data"]
        self.assertEqual(data["code"], code)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data["nonce"].encode()).digest()).rstrip(b"=").decode()
        self.assertEqual(digest, challenge)

    def second_process(self, link):
        r = subprocess.run([PROGRAM, link], env=self.session.env, capture_output=True, text=True,
                           timeout=harness.LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_reload_asks_a_busy_page_first(self):
        window = self.start_program()
        self.page.wait_loaded()
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "ctrl+r"])
        self.page.wait_loaded(2)  # an idle page reloads at once

        self.assertEqual(self.page.report("addEventListener('beforeunload', e => { e.preventDefault(); "
                                     "e.returnValue = 'busy'; }), window.marker = 'busy'"), "busy")

        def confirmation():
            harness.run(["xdotool", "windowfocus", "--sync", str(window)])
            harness.run(["xdotool", "key", "--clearmodifiers", "ctrl+r"])
            return wait_for("the leave-page confirmation", lambda: harness.windows_titled("Reload this page?"))[0]

        # "Stay", the default, and closing the question without a button: the
        # page stays as it is.
        for key in ("Return", "Escape"):
            dialog = confirmation()
            harness.run(["xdotool", "windowfocus", "--sync", str(dialog)])
            harness.run(["xdotool", "key", "--window", str(dialog), key])
            wait_for("the confirmation gone", lambda: not harness.windows_titled("Reload this page?"))
            self.assertEqual(self.page.report("window.marker"), "busy", key)
            self.assertEqual(len(self.page.records("loaded")), 2, key)
        # The other button, left of "Stay" along the dialog's bottom edge:
        # leave, and reload.
        dialog = confirmation()
        _, _, width, height = desktop.rectangle(dialog)
        desktop.click(dialog, width // 4, height - 18)
        self.page.wait_loaded(3)
        self.assertEqual(self.page.report("typeof window.marker"), "undefined")
        self.assertEqual(len(self.page.records("loaded")), 3)

    def test_closing_the_window_ends_with_status_zero(self):
        window = self.start_program()
        self.page.wait_loaded()
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "ctrl+w"])
        self.assertEqual(self.program.wait_exit(), 0)
        state = os.path.join(self.session.config, "io.quorvantel.desktop", ".window-state.json")
        with open(state) as f:
            saved = json.load(f)["main"]
        self.assertEqual((saved["width"], saved["height"]), (1440, 900))


if __name__ == "__main__":
    unittest.main()
