"""The GTK backend on its own, driven through the small backend_smoke program.

Run one test per session: ctest starts each under its own dbus-run-session and
Xvfb (see tests/e2e.cmake)."""

import json
import os
import random
import subprocess
import threading
import time
import unittest

import harness
from harness import wait_for

SMOKE = os.environ.get("QV_SMOKE_BIN", "")
FILE_MANAGER = os.environ.get("QV_FM_BIN", "")
ARTIFACTS = os.environ.get("QV_ARTIFACTS", "/tmp/qv-e2e-artifacts")
TITLE = "Backend Smoke"


def app_page(server):
    other = server.origin("other")
    return f"""<!doctype html><html><head><title>app</title></head><body>
<a id="blocked" href="/blocked">blocked</a>
<a id="mail" href="mailto:someone@example.com?subject=Hi">mail</a>
<a id="blank" href="{other}/elsewhere?via=blank" target="_blank">blank</a>
<button id="open" onclick="window.open('{other}/elsewhere?via=open')">open</button>
<a id="download" href="/files/report.txt">download</a>
<iframe id="frame" src="{other}/frame"></iframe>
<script>
window.addEventListener('message', e => {{ window.frameReport = e.data; }});
</script></body></html>"""


# Stops every navigation that would take it out of the window, and reports
# to its server while it runs.
CLINGY_PAGE = """<!doctype html><html><head><script>
setInterval(() => window.stop(), 10);
setInterval(() => navigator.sendBeacon('/beacon'), 50);
</script></head><body>clingy</body></html>"""


FRAME_PAGE = """<!doctype html><html><body>frame<script>
parent.postMessage(window.__smokeFirst === undefined ? 'no start scripts' : 'start scripts ran', '*');
</script></body></html>"""


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class BackendTest(unittest.TestCase):
    def setUp(self):
        self.session = harness.Session(self.id().split(".")[-1], ARTIFACTS)
        net = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}"
        hosts = {"app": f"{net}.2", "other": f"{net}.3"}
        _, leaf, key = harness.make_certificates(self.session.root, hosts.values())
        self.trust = leaf
        pages = {}
        self.server = harness.Server(hosts, 0, leaf, key, pages)
        pages[("app", "/")] = lambda q, h: (200, "text/html", app_page(self.server), {})
        pages[("app", "/files/report.txt")] = lambda q, h: (
            200, "application/octet-stream", "downloaded bytes\n",
            {"Content-Disposition": 'attachment; filename="report.txt"'})
        pages[("other", "/frame")] = lambda q, h: (200, "text/html", FRAME_PAGE, {})
        pages[("other", "/elsewhere")] = lambda q, h: (200, "text/html", "<p>elsewhere</p>", {})
        pages[("other", "/refused")] = lambda q, h: (200, "text/html", "<p>refused</p>", {})
        pages[("other", "/clingy")] = lambda q, h: (200, "text/html", CLINGY_PAGE, {})
        self.release = threading.Event()
        pages[("app", "/slow")] = lambda q, h: (self.release.wait(harness.LIMIT) and 200, "text/html",
                                                "<title>slow</title><p>at last</p>", {})
        self.server.start()
        self.session.start_file_manager(FILE_MANAGER)
        if self._testMethodName not in ("test_window_stays_hidden_until_the_first_commit",
                                        "test_start_up_failures_end_the_process"):
            self.launch("index.html")

    def launch(self, start):
        self.app = self.session.start([SMOKE, start, self.trust])
        self.ready = self.app.wait_line("ready ")

    def tearDown(self):
        self.release.set()
        # A restarted instance is no child of ours: end it by its id, and
        # let it go before its folders are removed.
        pids = [int(l.split()[1]) for l in (self.app.seen("ready ") if hasattr(self, "app") else [])]
        for pid in pids:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        wait_for("the instances gone", lambda: not any(running(p) for p in pids), limit=20)
        self.server.stop()
        self.session.close()

    # -- helpers ---------------------------------------------------------------

    def evaluate(self, script):
        start = self.app.count()
        self.app.send("eval " + script)
        return self.app.wait_line("answer", start)[len("answer "):]

    def window(self):
        return wait_for("the window on screen", lambda: harness.windows(TITLE))[0]

    def open_app_page(self):
        start = self.app.count()
        origin = self.server.origin("app")
        self.app.send(f"navigate {origin}/")
        self.app.wait_line(f"finished {origin}/", start)
        wait_for("the frame's report", lambda: self.evaluate("window.frameReport ?? null") != "null")
        return origin

    def click(self, element_id):
        # A real click carries a user gesture, which window.open needs.
        self.app.send(f"run document.getElementById('{element_id}').click()")

    # -- scenarios -------------------------------------------------------------

    def test_local_origin_reveal_and_scripts(self):
        self.app.wait_line("started qvlocal://localhost/index.html")
        window = self.window()
        # Shown only once the first page committed.
        started_at = [i for i, l in enumerate(self.app.lines) if l.startswith("started ")]
        self.assertTrue(started_at, "a window was shown before any page committed")
        # The start page's own navigation was decided by the hook, before it
        # committed: the view's handlers were connected before the load began.
        decided_at = [i for i, l in enumerate(self.app.lines) if l == "navigation qvlocal://localhost/index.html"]
        self.assertTrue(decided_at and decided_at[0] < started_at[0], "the start page's navigation was never decided")
        self.assertEqual(wait_for("focus", lambda: harness.focused_window() == window or None, 20), True)
        g = harness.geometry(window)
        self.assertEqual((g["WIDTH"], g["HEIGHT"]), (1440, 900))
        # The first page was laid out once, at the size the view has on screen
        # (the window less its menu bar), and not again when it was shown.
        sizes = json.loads(self.evaluate("window.__smokeSizes"))
        self.assertEqual(len(sizes), 1, sizes)
        self.assertEqual(sizes, [self.evaluate("innerWidth + 'x' + innerHeight").strip('"')])
        self.assertTrue(sizes[0].startswith("1440x"), sizes)

        self.app.wait_line("finished qvlocal://localhost/index.html")
        self.assertEqual(self.evaluate("document.title"), '"start"')
        # The script of the local origin ran under its policy: the header
        # carried its media type.
        self.assertEqual(self.evaluate("window.localScriptRan === true"), "true")
        # Document-start scripts ran in order, before the page's own.
        self.assertEqual(self.evaluate("[window.__smokeFirst, window.__smokeSecond]"), "[1,2]")
        # An object comes back as JSON text; the order of its members is the
        # engine's to choose.
        self.assertEqual(json.loads(self.evaluate("({a: 'x', n: 2})")), {"a": "x", "n": 2})
        self.assertEqual(self.evaluate("undefined"), "")
        self.assertEqual(self.evaluate("(() => { throw new Error('boom'); })()"), "")

    def test_window_stays_hidden_until_the_first_commit(self):
        origin = self.server.origin("app")
        self.launch(origin + "/slow")
        wait_for("the slow page asked for", lambda: self.server.records.find(role="app", path="/slow"))
        # The window exists (realized, so its page lays out at its size) and
        # its page is on its way, but nothing committed: nothing is mapped.
        self.assertFalse(self.app.seen("started "))
        self.assertEqual(harness.windows(TITLE), [])
        self.release.set()
        self.app.wait_line(f"started {origin}/slow")
        window = self.window()
        wait_for("focus", lambda: harness.focused_window() == window)

    def test_start_up_failures_end_the_process(self):
        r = subprocess.run([SMOKE, "--fail-setup"], env=self.session.env, capture_output=True, text=True,
                           timeout=harness.LIMIT)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Smoke: the application's setup step failed: no window today", r.stderr)
        r = subprocess.run([SMOKE, "--fail-build"], env=self.session.env, capture_output=True, text=True,
                           timeout=harness.LIMIT)
        self.assertEqual(r.returncode, 1)
        self.assertIn("backend_smoke: no menu today", r.stderr)
        self.assertNotIn("ready", r.stdout)

    def test_navigation_new_windows_and_frames(self):
        origin = self.open_app_page()
        other = self.server.origin("other")
        # The iframe loaded another host: asked about, no page-load event,
        # and the document-start scripts did not run inside it.
        self.assertTrue(self.app.seen(f"navigation {other}/frame"))
        self.assertFalse(self.app.seen(f"started {other}/frame"))
        self.assertEqual(self.evaluate("window.frameReport"), '"no start scripts"')

        start = self.app.count()
        self.click("blocked")
        self.app.wait_line(f"navigation {origin}/blocked", start)
        self.assertEqual(self.evaluate("location.pathname"), '"/"')
        self.assertFalse(self.server.records.find(role="app", path="/blocked"))

        self.click("mail")
        wait_for("the mail link at the recorder",
                 lambda: "mailto:someone@example.com?subject=Hi" in self.session.recorded())
        self.assertEqual(self.evaluate("location.pathname"), '"/"')

        before = harness.all_toplevels()
        start = self.app.count()
        self.click("blank")
        self.app.wait_line(f"new-window {other}/elsewhere?via=blank", start)
        self.click("open")
        self.app.wait_line(f"new-window {other}/elsewhere?via=open", start)
        wait_for("both new-window URLs at the recorder",
                 lambda: {f"{other}/elsewhere?via=blank", f"{other}/elsewhere?via=open"} <= set(self.session.recorded()))
        self.assertEqual(len(self.app.seen("new-window ", start)), 2, "each request reaches the hook once")
        self.assertFalse(self.server.records.find(role="other", path="/elsewhere"), "nothing loaded the page")
        self.assertEqual(harness.all_toplevels(), before, "no window opened")

    def test_main_frame_responses_failures_and_leaving(self):
        origin = self.open_app_page()
        other = self.server.origin("other")
        # Only the main frame's document is asked about, never a frame's.
        self.assertTrue(self.app.seen(f"response {origin}/"))
        self.assertFalse(self.app.seen(f"response {other}/frame"))

        # A refused response commits nothing: the page stays, and the
        # interruption is no failed load.
        start = self.app.count()
        self.app.send(f"navigate {other}/refused")
        self.app.wait_line(f"response {other}/refused", start)
        self.assertEqual(self.evaluate("location.href"), f'"{origin}/"')
        # A load cancelled by the next one is no failed load either.
        self.app.send(f"navigate {origin}/slow")
        wait_for("the slow page asked for", lambda: self.server.records.find(role="app", path="/slow"))
        self.app.send(f"navigate {origin}/")
        self.app.wait_line(f"finished {origin}/", start)
        # A host that serves nothing fails before any answer.
        unserved = self.server.hosts["app"].rsplit(".", 1)[0] + ".9"
        failing = f"https://{unserved}:{self.server.port}/x"
        self.app.send(f"navigate {failing}")
        self.app.wait_line(f"load-failed {failing}", start)
        self.assertEqual(self.app.seen("load-failed ", start), [f"load-failed {failing}"])
        self.assertFalse(self.app.seen(f"started {other}/refused", start))
        self.assertFalse(self.app.seen(f"response {failing}", start))

        # A committed page that stops every navigation is left all the same,
        # for the page before it, and stops running.
        start = self.app.count()
        self.app.send(f"navigate {other}/clingy")
        self.app.wait_line(f"started {other}/clingy", start)
        self.app.wait_line(f"finished {origin}/", start)
        self.assertEqual(self.evaluate("location.href"), f'"{origin}/"')
        beacons = lambda: len(self.server.records.find(role="other", path="/beacon"))
        seen = beacons()
        # Thirty of its report periods, on the clock of the page now shown.
        since = float(self.evaluate("performance.now()"))
        wait_for("1.5 s of the page's time", lambda: float(self.evaluate("performance.now()")) > since + 1500)
        self.assertEqual(self.evaluate("location.href"), f'"{origin}/"')
        self.assertEqual(beacons(), seen, "the page left is still running")

    def test_download_gets_a_free_name_and_is_revealed(self):
        with open(os.path.join(self.session.downloads, "report.txt"), "w") as f:
            f.write("already here\n")
        origin = self.open_app_page()
        taken = os.path.join(self.session.downloads, "report.txt")
        # The shell proposes the server's name as it is, taken or not: the
        # program's hook picks the free name. A hook that keeps a taken name
        # gets no overwrite: the download fails and the file stays.
        start = self.app.count()
        self.click("download")
        line = self.app.wait_line("download-requested", start)
        self.assertEqual(line, f"download-requested {origin}/files/report.txt {taken}")
        self.app.wait_line(f"download-finished {origin}/files/report.txt 0", start)
        with open(taken) as f:
            self.assertEqual(f.read(), "already here\n")
        self.assertEqual(sorted(os.listdir(self.session.downloads)), ["report.txt"])

        # The name that the hook picks is where the download lands.
        start = self.app.count()
        link = f"{origin}/files/report.txt?save_as=report+(1).txt"
        self.app.send(f"navigate {link}")
        line = self.app.wait_line("download-requested", start)
        self.assertEqual(line, f"download-requested {link} {taken}")
        self.app.wait_line(f"download-finished {link} 1", start)
        expected = os.path.join(self.session.downloads, "report (1).txt")
        with open(expected) as f:
            self.assertEqual(f.read(), "downloaded bytes\n")
        with open(taken) as f:
            self.assertEqual(f.read(), "already here\n")
        try:
            self.session.wait_revealed(expected)
        except AssertionError:
            self.fail(f"expected the reveal of {expected}, file manager saw {self.session.reveals()}")

    def test_second_process_forwards_its_link(self):
        self.app.wait_line("finished qvlocal://localhost/index.html")
        link = "quorvantel://sign-in?code=abc_DEF-123&challenge=xyz"
        second = subprocess.run([SMOKE, "index.html", self.trust, link, "https://not-ours.example/"],
                                env=self.session.env, capture_output=True, text=True, timeout=harness.LIMIT)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("ready", second.stdout, "the second process must not become an instance")
        line = self.app.wait_line("deep-link ")
        self.assertEqual(json.loads(line[len("deep-link "):]), [link])

    def test_dialog_label_and_menu_accelerator(self):
        window = self.window()
        self.app.wait_line("finished qvlocal://localhost/index.html")
        start = self.app.count()
        self.app.send("alert")
        dialog = wait_for("the dialog", lambda: harness.windows("Smoke dialog"))[0]
        harness.run(["xdotool", "windowfocus", "--sync", str(dialog)])
        harness.run(["xdotool", "key", "--window", str(dialog), "Return"])
        self.assertEqual(self.app.wait_line("alert ", start), "alert 1 worker")
        wait_for("the dialog gone", lambda: not harness.windows("Smoke dialog"))

        self.app.send("label smoke-item Renamed Item")
        self.assertEqual(self.app.wait_line("labelled ", start), "labelled ok")

        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "ctrl+j"])
        self.app.wait_line("menu smoke-item", start)

    def test_geometry_monitors_and_folders(self):
        self.window()
        self.app.send("monitors")
        monitors = json.loads(self.app.wait_line("monitors ")[len("monitors "):])
        self.assertEqual(len(monitors), 1)
        m = monitors[0]
        self.assertEqual((m["x"], m["y"], m["w"], m["h"], m["scale"]), (0, 0, 1920, 1080, 1.0))
        self.app.send("geometry")
        g = json.loads(self.app.wait_line("geometry ")[len("geometry "):])
        self.assertEqual(g["inner"], [1440, 900])
        self.assertEqual(g["scale"], 1.0)
        self.assertFalse(g["minimized"])
        self.assertEqual(g["downloads"], self.session.downloads)
        self.assertEqual(g["config"], os.path.join(self.session.config, "io.quorvantel.backendsmoke"))
        self.assertEqual(g["executable"], os.path.realpath(SMOKE))

    def test_closing_the_window_ends_with_status_zero(self):
        window = self.window()
        self.app.wait_line("finished qvlocal://localhost/index.html")
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "ctrl+w"])
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertTrue(self.app.seen("window CloseRequested"))
        self.assertTrue(self.app.seen("exit"), "the exit step ran")

    def test_restart_from_a_worker_runs_the_exit_step(self):
        self.window()
        self.app.send("restart")
        self.app.wait_line("exit")
        self.assertEqual(self.app.wait_exit(), 0)
        self._check_new_primary()

    def test_restart_on_the_main_thread_skips_the_exit_step(self):
        self.window()
        self.app.send("restart-main")
        self.assertEqual(self.app.wait_exit(), 0)
        self._check_new_primary()
        self.assertFalse(self.app.seen("exit"))

    def _check_new_primary(self):
        wait_for("a new instance", lambda: len(self.app.seen("ready ")) == 2)
        new_pid = int(self.app.seen("ready ")[1].split()[1])
        self.assertNotEqual(new_pid, self.app.proc.pid)
        # Same arguments: the same start page; and it owns the name now.
        start = self.app.count()
        self.app.wait_line("finished qvlocal://localhost/index.html", start - 3 if start > 3 else 0)
        link = "quorvantel://sign-in?code=x&challenge=y"
        second = subprocess.run([SMOKE, "index.html", self.trust, link], env=self.session.env,
                                capture_output=True, text=True, timeout=harness.LIMIT)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(json.loads(self.app.wait_line("deep-link ")[len("deep-link "):]), [link])


if __name__ == "__main__":
    unittest.main()
