"""The application menu's commands and the window-state file, end to end:
the real program, built with the test settings, on an X server of its own
with a window manager, against a test server that plays the app origin.

The app page polls /control for actions that the test queues (navigate,
evaluate an expression and report its value) and posts to /record: every
load ("loaded", with an id of its own), every "pageshow" ("shown") and the
reports. It notes every key press that reaches it in its session storage,
which outlives a reload, and keeps (preventDefault) the chords listed in
`window.keep`. Keyboard shortcuts and dialog buttons go through the X server
(xdotool), as a user's would. Run one test per session: ctest starts each
under its own dbus-run-session (see tests/e2e_menu_window_state.cmake)."""

import json
import os
import unittest

import desktop
import harness
from harness import ARTIFACTS, NETWORK, PORT, PROGRAM, TITLE, TRUST, wait_for

BUNDLE_IDENTIFIER = "io.quorvantel.desktop"
ROLES = {"app": 2, "google": 3, "provider": 4, "apple": 5, "checkout": 6, "billing": 7}
KEYS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"]
CREATED_SIZE = (1440, 900)

APP_PAGE = """<!doctype html><html><head><title>Quorvantel app</title><style>
body { margin: 0; background: #20232a; color: #fff; font: 16px sans-serif; }
</style></head><body><h1 id="where"></h1>
""" + harness.PAGE_DRIVER + """<script>
document.getElementById('where').textContent = location.pathname + ' ' + load;
addEventListener('pageshow', e => post('shown', {persisted: e.persisted}));
addEventListener('keydown', e => {
  if (['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) return;
  const chord = (e.ctrlKey ? 'ctrl+' : '') + (e.shiftKey ? 'shift+' : '') + e.key.toLowerCase();
  const seen = JSON.parse(sessionStorage.getItem('keys') || '[]');
  sessionStorage.setItem('keys', JSON.stringify(seen.concat([chord])));
  if ((window.keep || []).includes(chord)) e.preventDefault();
});
</script></body></html>"""


class DesktopProgramTest(unittest.TestCase):
    """The program under a window manager, with its own HOME and XDG
    folders and the test server on the addresses compiled into the build."""

    def setUp(self):
        if not PROGRAM or not os.path.exists(PROGRAM):
            self.skipTest("the end-to-end build of the program is missing")
        self.name = self.id().split(".")[-1]
        self.session = harness.Session(self.name, ARTIFACTS)
        self.addCleanup(self.session.close)
        self.hosts = {role: f"{NETWORK}.{n}" for role, n in ROLES.items()}
        pages = {
            ("app", "/"): self._page,
            ("app", "/second"): self._page,
            ("app", "/download/mac/latest.json"): lambda q, h: (404, "text/plain", "none", {}),
        }
        self.server = harness.trusted_server(self.session, self.hosts, PORT, TRUST, pages)
        self.page = harness.PageDriver(self.server)
        self.server.start()
        self.addCleanup(self.server.stop)
        self.wm = desktop.WindowManager(self.session)
        self.addCleanup(self.wm.stop)
        self.program = None

    # -- the server's pages --------------------------------------------------------

    def _page(self, query, handler):
        return 200, "text/html", APP_PAGE, {}

    # -- the program -----------------------------------------------------------------

    def start_program(self):
        """Starts the program; returns its main window once it is on screen
        in a frame of the window manager."""
        if self.program is not None:
            # A run that a failed check left behind would take this start's
            # place (a second process hands over to the first and ends).
            self.program.stop()
        self.program = self.session.start([PROGRAM])
        found = wait_for("the main window, or the program's end",
                         lambda: desktop.find_windows(TITLE) or self.program.proc.poll() is not None)
        self.assertIsNone(self.program.proc.poll(), "the program ended at start-up")
        window = found[0]
        wait_for("the window manager's frame", lambda: desktop.frame_extents(window))
        return window

    def start_and_load(self):
        """Starts the program and waits for its first load of the app page.
        Measures what GTK draws around the web view inside the window (its
        title bar and borders) from the page's own size, at actual size."""
        loads = len(self.page.records("loaded"))
        window = self.start_program()
        self.page.wait_loaded(loads + 1)
        width, height = self.page.report("[innerWidth, innerHeight]")
        rect = desktop.rectangle(window)
        self.decoration = (rect[2] - width, rect[3] - height)
        self.assertGreaterEqual(self.decoration[0], 0, "borders")
        self.assertGreater(self.decoration[1], 20, "a title bar above the page")
        return window

    def inner(self, rect):
        """The web view's size in a window rectangle (the program's inner size)."""
        return (rect[2] - self.decoration[0], rect[3] - self.decoration[1])

    def sync_by_reload(self, window):
        """Returns once the program has handled every X event sent to it so
        far: it takes them in order, and a reload asked for by key after
        them has loaded."""
        loads = len(self.page.records("loaded"))
        desktop.keys(window, "ctrl+r")
        self.page.wait_loaded(loads + 1)

    def quit_with(self, window, chord):
        desktop.keys(window, chord)
        self.assertEqual(self.program.wait_exit(), 0, "exit status")

    # -- the leave-page confirmation ------------------------------------------------

    def confirmation(self, title):
        return wait_for(f"the confirmation {title!r}", lambda: desktop.find_windows(title))[0]

    def choose_second_button(self, dialog):
        """Clicks the button left of "Stay": the message dialog lays its two
        buttons out side by side along its bottom edge, "Stay", the default,
        on the right."""
        _, _, width, height = desktop.rectangle(dialog)
        desktop.click(dialog, width // 4, height - 18)

    # -- what the page tells ------------------------------------------------------

    def page_requests(self):
        return len(self.server.records.find(role="app", method="GET", path="/"))

    def wait_shown(self, count):
        return wait_for(f"{count} page show(s)",
                        lambda: self.page.records("shown") if len(self.page.records("shown")) >= count else None)

    def path(self, record):
        return record["href"][len(self.server.origin("app")):]

    def keys_seen(self):
        """The chords that reached the page's key handler, in order."""
        return json.loads(self.page.report("sessionStorage.getItem('keys') || '[]'"))

    def wait_keys_seen(self, count):
        return json.loads(self.page.wait_report(f"{count} key(s) at the page", "sessionStorage.getItem('keys') || '[]'",
                                                lambda text: len(json.loads(text)) >= count))

    def zoom_shows(self, width, factor):
        """Waits until the page's layout width is the view's `width` over the
        zoom factor."""
        return self.page.wait_report(f"zoom {factor} in the page", "innerWidth", lambda w: abs(w * factor - width) <= 2)

    # -- the window-state file ---------------------------------------------------

    def state_folder(self):
        return os.path.join(self.session.config, BUNDLE_IDENTIFIER)

    def state_file(self):
        return os.path.join(self.state_folder(), ".window-state.json")

    def write_state(self, text):
        os.makedirs(self.state_folder(), exist_ok=True)
        with open(self.state_file(), "w") as f:
            f.write(text)

    def read_state(self):
        """The written file, checked for the layout that every write has: its
        records and the window's record."""
        with open(self.state_file()) as f:
            text = f.read()
        document = json.loads(text)
        # Two-space indentation, one member a line, ": " and "," as Python
        # writes them at indent=2, and no newline after the final brace.
        self.assertEqual(text, json.dumps(document, indent=2), "the file's layout")
        record = document["main"]
        self.assertEqual(list(record), KEYS, "the record's keys and their order")
        for key in KEYS[:6]:
            self.assertIs(type(record[key]), int, key)
        for key in KEYS[6:]:
            self.assertIs(type(record[key]), bool, key)
        self.assertEqual([record[k] for k in KEYS[6:]], [False, True, True, False],
                         "maximized, visible, decorated, fullscreen")
        self.assertEqual(os.listdir(self.state_folder()), [".window-state.json"],
                         "no temporary file is left beside the file")
        return document, record

    def expect_record_of(self, window_rect, extents, record):
        """The record holds the window's inner size and its frame's position."""
        x, y, _, _ = window_rect
        left, _, top, _ = extents
        self.assertEqual((record["width"], record["height"]), self.inner(window_rect), "remembered size")
        self.assertEqual((record["x"], record["y"]), (x - left, y - top), "remembered position (the frame's)")


class MenuTest(DesktopProgramTest):

    def test_reload_asks_a_busy_page_first(self):
        window = self.start_and_load()
        requests = self.page_requests()

        # An idle page reloads at once, without a question.
        desktop.keys(window, "ctrl+r")
        self.page.wait_loaded(2)
        self.assertEqual(self.page_requests(), requests + 1, "the server sees the reload")
        self.assertEqual(desktop.find_windows("Reload this page?", visible=False), [])

        listeners = [
            # name, the page's "beforeunload" listener, whether that is busy
            ("prevent_default", "e => e.preventDefault()", True),
            ("return_value", "e => { e.returnValue = 'an upload is running'; }", True),
            ("empty_return_value", "e => { e.returnValue = ''; }", False),
        ]
        for name, listener, busy in listeners:
            with self.subTest(listener=name):
                loads = len(self.page.records("loaded"))
                requests = self.page_requests()
                marker = f"kept-{name}"
                self.assertEqual(self.page.report(f"addEventListener('beforeunload', {listener}); "
                                             f"window.marker = '{marker}'"), marker)
                desktop.keys(window, "ctrl+r")
                if not busy:
                    self.page.wait_loaded(loads + 1)
                    self.assertEqual(self.page.report("typeof window.marker"), "undefined")
                    self.assertEqual(desktop.find_windows("Reload this page?", visible=False), [])
                    continue

                dialog = self.confirmation("Reload this page?")
                shot = desktop.shot(os.path.join(ARTIFACTS, f"reload-confirmation-{name}.png"), dialog)
                # Dialogs share the application's dark appearance.
                _, _, dialog_width, dialog_height = desktop.rectangle(dialog)
                self.assertLess(desktop.region(shot[:-4] + "-window.png", 0, 0, dialog_width, dialog_height)[2], 128,
                                "a dark dialog")
                # Return answers with the default button, "Stay".
                desktop.keys(dialog, "Return")
                wait_for("the confirmation gone", lambda: not desktop.find_windows("Reload this page?"))
                self.assertEqual(self.page.report("window.marker"), marker, "the page kept its state")
                self.assertEqual(len(self.page.records("loaded")), loads)
                self.assertEqual(self.page_requests(), requests, "no request for the page")

                # "Stay" cleared the way for the next question; "Reload" reloads.
                desktop.keys(window, "ctrl+r")
                dialog = self.confirmation("Reload this page?")
                self.choose_second_button(dialog)
                wait_for("the confirmation gone", lambda: not desktop.find_windows("Reload this page?"))
                self.page.wait_loaded(loads + 1)
                self.assertEqual(self.page.report("typeof window.marker"), "undefined", "a new page")
                self.assertEqual(self.page_requests(), requests + 1)
                self.assertEqual(len(self.page.records("loaded")), loads + 1, "one reload")

    def test_closing_the_confirmation_without_a_button_keeps_the_page(self):
        window = self.start_and_load()
        self.assertEqual(self.page.report("addEventListener('beforeunload', e => e.preventDefault()); "
                                          "window.marker = 'kept'"), "kept")
        loads = len(self.page.records("loaded"))
        requests = self.page_requests()
        # Escape, then the window manager's close (Alt+F4): each is "Stay".
        for name, chord in (("escape", "Escape"), ("window manager's close", "alt+F4")):
            with self.subTest(closed_by=name):
                desktop.keys(window, "ctrl+r")
                dialog = self.confirmation("Reload this page?")
                desktop.keys(dialog, chord)
                wait_for("the confirmation gone", lambda: not desktop.find_windows("Reload this page?"))
                self.assertEqual(self.page.report("window.marker"), "kept", "the page kept its state")
                self.assertEqual(len(self.page.records("loaded")), loads, "no reload")
                self.assertEqual(self.page_requests(), requests, "no request for the page")
        # The labelled button still reloads.
        desktop.keys(window, "ctrl+r")
        self.choose_second_button(self.confirmation("Reload this page?"))
        self.page.wait_loaded(loads + 1)
        self.assertEqual(self.page.report("typeof window.marker"), "undefined", "a new page")
        self.assertEqual(self.page_requests(), requests + 1)

    def test_about_shows_the_program_icon(self):
        window = self.start_and_load()
        border = self.decoration[0] // 2
        top = self.decoration[1] - border
        # The application submenu, first in the menu bar at the title bar's
        # left, opens by mouse below it; its first item is About.
        below = (border + 4, top + 4, 150, 60)
        before = desktop.region(desktop.shot(os.path.join(ARTIFACTS, "about-before.png"), window)[:-4]
                                + "-window.png", *below)[2]
        desktop.click(window, border + 20, top // 2 + border // 2)

        def menu_shown():
            shot = desktop.shot(os.path.join(ARTIFACTS, "about-menu.png"), window)
            return abs(desktop.region(shot[:-4] + "-window.png", *below)[2] - before) > 3

        wait_for("the menu drawn below its title", menu_shown)
        harness.run(["xdotool", "key", "Down", "Return"])
        dialog = wait_for("the About dialog", lambda: desktop.find_windows("About Quorvantel"))[0]
        _, _, width, _ = desktop.rectangle(dialog)

        def logo_colour():
            """The strongest colour at the top of the dialog, once it is drawn."""
            shot = desktop.shot(os.path.join(ARTIFACTS, "about.png"), dialog)
            r = harness.run(["convert", shot[:-4] + "-window.png", "-crop", f"{width}x120+0+0", "+repage",
                             "-colorspace", "HSL", "-channel", "G", "-separate", "-format",
                             "%[fx:int(255*maxima)]", "info:"])
            return int(r.stdout.strip() or 0)

        # The logo sits above the program's name: the icon's coloured dots,
        # where GTK would otherwise draw its grey "image missing" sign. (Its
        # grey text and the dialog's background are drawn first or with it.)
        wait_for("the dialog drawn", lambda: desktop.region(
            desktop.shot(os.path.join(ARTIFACTS, "about-drawn.png"), dialog)[:-4] + "-window.png",
            0, 0, width, 120)[1] > 150)
        self.assertGreater(logo_colour(), 128, "a coloured logo at the top of the dialog")
        desktop.keys(dialog, "Escape")
        wait_for("the About dialog gone", lambda: not desktop.find_windows("About Quorvantel"))
        self.quit_with(window, "ctrl+q")

    def test_title_bar_is_one_dark_strip_with_the_menu(self):
        window = self.start_and_load()
        _, _, width, height = desktop.rectangle(window)
        border = self.decoration[0] // 2
        top = self.decoration[1] - border  # the title bar and the border above it
        path = desktop.shot(os.path.join(ARTIFACTS, "title-bar.png"), window)
        crop = path[:-4] + "-window.png"
        # The window's own colour, and no title text where a title goes (the
        # middle third), only the thin border line at the very top.
        self.assertTrue(all(abs(a - b) <= 3 for a, b in zip(desktop.pixel(crop, width // 2, top // 2), (8, 9, 10))),
                        "the title bar has the window's background colour")
        _, brightest, _ = desktop.region(crop, width // 3, border, width // 3, top - border)
        self.assertLess(brightest, 40, "no title text")
        # The menu at the start, the window's buttons at the end.
        self.assertGreater(desktop.region(crop, border, border, 300, top - border)[1], 150, "the menu's titles")
        self.assertGreater(desktop.region(crop, width - 140, border, 130, top - border)[1], 150, "window buttons")

        # The menu's accelerators still reach the window.
        view_width = self.page.report("innerWidth")
        desktop.keys(window, "ctrl+equal")
        self.page.wait_report("zoom 1.1", "innerWidth", lambda w: abs(w * 1.1 - view_width) <= 2)

        # The first menu opens by mouse, over the page just below it, and its
        # last item, Quit, ends the program.
        below = (border + 4, top + 4, 150, 60)
        before = desktop.region(crop, *below)[2]
        desktop.click(window, border + 20, top // 2 + border // 2)

        def menu_shown():
            shot = desktop.shot(os.path.join(ARTIFACTS, "title-bar-menu.png"), window)
            mean = desktop.region(shot[:-4] + "-window.png", *below)[2]
            return mean if abs(mean - before) > 3 else None

        # Menus share the application's dark appearance.
        self.assertLess(wait_for("the menu drawn below its title", menu_shown), 128, "a dark menu")
        harness.run(["xdotool", "key", "Up", "Return"])
        self.assertEqual(self.program.wait_exit(), 0, "exit status")

    def test_zoom_in_out_and_actual_size(self):
        window = self.start_and_load()
        width = self.page.report("innerWidth")
        self.assertGreater(width, 1000)

        def zoom_shows(factor):
            # The page's layout width is the view's width over the zoom factor.
            return self.page.wait_report(f"zoom {factor} in the page", "innerWidth", lambda w: abs(w * factor - width) <= 2)

        desktop.keys(window, "ctrl+equal", "ctrl+equal", "ctrl+equal")
        zoom_shows(1.3)
        desktop.keys(window, "ctrl+minus")
        zoom_shows(1.2)
        # The zoom belongs to the view, not the page: a reload keeps it.
        desktop.keys(window, "ctrl+r")
        self.page.wait_loaded(2)
        zoom_shows(1.2)
        desktop.keys(window, "ctrl+0")
        self.page.wait_report("actual size", "innerWidth", lambda w: w == width)
        # Zoom out stops at 50 percent: seven steps from 100 end there.
        desktop.keys(window, *["ctrl+minus"] * 7)
        zoom_shows(0.5)
        desktop.keys(window, "ctrl+equal")
        zoom_shows(0.6)

        # The zoom is not remembered: the next run starts at actual size.
        desktop.keys(window, *["ctrl+equal"] * 7)
        zoom_shows(1.3)
        self.quit_with(window, "ctrl+q")
        self.start_and_load()
        self.assertEqual(self.page.report("innerWidth"), width, "the next run's zoom")

    def test_back_and_forward_move_through_history(self):
        window = self.start_and_load()
        self.page.act(do="navigate", href=self.server.origin("app") + "/second")
        self.assertEqual(self.path(self.page.wait_loaded(2)[-1]), "/second")
        shows = 2  # "pageshow" follows the load: one of "/", one of "/second"
        self.assertEqual(self.path(self.wait_shown(shows)[-1]), "/second")

        # Each step: the chord, a "beforeunload" listener that the page adds
        # first (one added before stays until the page is left), the
        # confirmation it brings up and the answer, and where the window ends
        # up.
        steps = [
            ("ctrl+bracketleft", None, None, None, "/"),
            ("ctrl+bracketright", None, None, None, "/second"),
            ("ctrl+bracketleft", "e => e.preventDefault()", "Go back?", "stay", "/second"),
            ("ctrl+bracketleft", None, "Go back?", "leave", "/"),
            ("ctrl+bracketright", "e => { e.returnValue = 'saving'; }", "Go forward?", "stay", "/"),
            ("ctrl+bracketright", None, "Go forward?", "leave", "/second"),
        ]
        for chord, listener, title, answer, where in steps:
            with self.subTest(chord=chord, title=title, answer=answer):
                if listener:
                    self.assertEqual(self.page.report(f"addEventListener('beforeunload', {listener}); 'busy'"), "busy")
                desktop.keys(window, chord)
                if title:
                    dialog = wait_for(f"the confirmation {title!r}", lambda: desktop.find_windows(title))[0]
                    desktop.shot(os.path.join(ARTIFACTS, f"confirmation-{title.split()[1][:-1]}-{answer}.png"), dialog)
                    if answer == "stay":
                        desktop.keys(dialog, "Return")
                    else:
                        self.choose_second_button(dialog)
                    wait_for("the confirmation gone", lambda: not desktop.find_windows(title))
                if answer == "stay":
                    self.assertEqual(self.page.report("location.pathname"), where)
                    self.assertEqual(len(self.page.records("shown")), shows, "the page stayed")
                    continue
                shows += 1
                self.assertEqual(self.path(self.wait_shown(shows)[-1]), where)
                self.assertEqual(self.page.report("location.pathname"), where)


class WindowStateTest(DesktopProgramTest):

    def test_moved_and_resized_window_comes_back(self):
        self.assertFalse(os.path.exists(self.state_file()))
        window = self.start_and_load()
        created = desktop.rectangle(window)
        self.assertEqual(self.inner(created), CREATED_SIZE)

        # No --sync: a refused change would keep xdotool waiting; the waits
        # below have a limit. Two moves, so that the file shows the first
        # as the position before the latest.
        harness.run(["xdotool", "windowsize", str(window), "1200", "700"])
        harness.run(["xdotool", "windowmove", str(window), "310", "170"])
        first = wait_for("the new size and the first move",
                         lambda: (lambda r: r if r[2:] == (1200, 700) and r[:2] != created[:2] else None)(
                             desktop.rectangle(window)))
        # The program takes X events in order: once it has handled a later
        # key, it has seen the first move too, and the second is a move of
        # its own, not one merged with the first.
        self.sync_by_reload(window)
        harness.run(["xdotool", "windowmove", str(window), "420", "260"])
        moved = wait_for("the second move",
                         lambda: (lambda r: r if r[:2] != first[:2] else None)(desktop.rectangle(window)))
        self.assertEqual(moved[2:], (1200, 700))
        extents = desktop.frame_extents(window)
        desktop.shot(os.path.join(ARTIFACTS, "window-state-moved.png"), window)
        self.quit_with(window, "ctrl+q")
        _, record = self.read_state()
        self.expect_record_of(moved, extents, record)
        self.assertEqual((record["prev_x"], record["prev_y"]), (first[0] - extents[0], first[1] - extents[2]),
                         "the position before the latest move")

        window = self.start_and_load()
        self.assertEqual(desktop.rectangle(window), moved, "the window is back where it was left")
        desktop.shot(os.path.join(ARTIFACTS, "window-state-restored.png"), window)
        # Closed through the window manager this time.
        self.quit_with(window, "alt+F4")
        _, again = self.read_state()
        self.expect_record_of(moved, extents, again)

    def test_maximized_at_exit_keeps_the_size_from_before(self):
        window = self.start_and_load()
        created = desktop.rectangle(window)
        harness.run(["xdotool", "windowsize", str(window), "1200", "700"])
        harness.run(["xdotool", "windowmove", str(window), "310", "170"])
        sized = wait_for("the new size and position",
                         lambda: (lambda r: r if r[2:] == (1200, 700) and r[:2] != created[:2] else None)(
                             desktop.rectangle(window)))
        self.sync_by_reload(window)

        desktop.keys(window, "alt+F10")
        maximized = wait_for("the maximized window",
                             lambda: (lambda r: r if r[2] > 1800 and r[3] > 1000 else None)(desktop.rectangle(window)))
        extents = desktop.frame_extents(window)
        desktop.shot(os.path.join(ARTIFACTS, "window-state-maximized.png"), window)
        self.quit_with(window, "ctrl+q")
        _, record = self.read_state()
        # The size from before; the position that maximizing moved it to.
        self.assertEqual((record["width"], record["height"]), self.inner(sized), "the size from before maximizing")
        self.assertEqual((record["x"], record["y"]), (maximized[0] - extents[0], maximized[1] - extents[2]))

        window = self.start_and_load()
        left, _, top, _ = desktop.frame_extents(window)
        self.assertEqual(desktop.rectangle(window), (record["x"] + left, record["y"] + top) + sized[2:],
                         "at the maximized position, with the size from before")

    def test_position_on_no_monitor_keeps_the_created_position(self):
        # The first run, with no file, shows where the window manager puts a
        # window that asks for no position.
        window = self.start_and_load()
        created = desktop.rectangle(window)
        self.quit_with(window, "ctrl+q")

        other = {"width": 640, "height": 480, "x": 20, "y": 30, "prev_x": 5, "prev_y": 6,
                 "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        for name, x, y in (("left_of_the_screen", -4000, 100), ("below_the_screen", 200, 1080)):
            with self.subTest(where=name):
                remembered = {"width": 1100, "height": 700, "x": x, "y": y, "prev_x": x, "prev_y": y,
                              "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
                self.write_state(json.dumps({"main": remembered, "settings": other}, indent=2))
                window = self.start_and_load()
                now = desktop.rectangle(window)
                self.assertEqual(self.inner(now), (1100, 700), "the remembered size")
                self.assertEqual(now[:2], created[:2], "the created position")
                extents = desktop.frame_extents(window)
                self.quit_with(window, "ctrl+q")
                document, record = self.read_state()
                self.expect_record_of(now, extents, record)
                self.assertEqual(document["settings"], other, "another window's record is kept")

    def test_corrupt_file_is_ignored_and_replaced(self):
        valid = {"width": 1100, "height": 700, "x": 300, "y": 200, "prev_x": 0, "prev_y": 0,
                 "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        texts = {
            "cut_short": json.dumps({"main": valid}, indent=2)[:-20],
            "not_json": "\x00\xff window state \x7f",
            "key_missing": json.dumps({"main": {k: v for k, v in valid.items() if k != "fullscreen"}}),
            "negative_width": json.dumps({"main": dict(valid, width=-1100)}),
        }
        for name, text in texts.items():
            with self.subTest(file=name):
                self.write_state(text)
                window = self.start_and_load()
                now = desktop.rectangle(window)
                self.assertEqual(self.inner(now), CREATED_SIZE, "the window as created")
                self.assertNotEqual(now[:2], (300, 200))
                extents = desktop.frame_extents(window)
                self.quit_with(window, "alt+F4")
                _, record = self.read_state()
                self.expect_record_of(now, extents, record)

    def test_maximized_record_restores_the_same_position_every_run(self):
        remembered = {"width": 1100, "height": 700, "x": 300, "y": 200, "prev_x": 100, "prev_y": 50,
                      "maximized": True, "visible": True, "decorated": True, "fullscreen": False}
        self.write_state(json.dumps({"main": remembered}, indent=2))
        for run in (1, 2, 3):
            with self.subTest(run=run):
                window = self.start_and_load()
                x, y, _, _ = desktop.rectangle(window)
                left, _, top, _ = desktop.frame_extents(window)
                self.assertEqual((x - left, y - top), (100, 50), "the position from before maximizing")
                self.quit_with(window, "ctrl+q")
                with open(self.state_file()) as f:
                    record = json.load(f)["main"]
                self.assertEqual((record["prev_x"], record["prev_y"]), (100, 50), "what the next run restores")
                self.assertEqual((record["x"], record["y"]), (100, 50))
                self.assertTrue(record["maximized"])

    def test_a_move_right_after_start_up_is_saved(self):
        remembered = {"width": 1100, "height": 700, "x": 100, "y": 50, "prev_x": 7, "prev_y": 9,
                      "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        self.write_state(json.dumps({"main": remembered}, indent=2))
        window = self.start_and_load()
        restored = desktop.rectangle(window)
        harness.run(["xdotool", "windowmove", str(window), "400", "300"])
        moved = wait_for("the move", lambda: (lambda r: r if r[:2] != restored[:2] else None)(desktop.rectangle(window)))
        self.sync_by_reload(window)
        extents = desktop.frame_extents(window)
        self.quit_with(window, "ctrl+q")
        _, record = self.read_state()
        self.expect_record_of(moved, extents, record)
        self.assertEqual((record["prev_x"], record["prev_y"]), (100, 50), "the restored position, before the move")

    def test_a_path_that_is_no_small_regular_file_is_replaced(self):
        def fifo(path):
            os.mkfifo(path)

        def endless(path):
            os.symlink("/dev/zero", path)

        def oversize(path):
            # Sparse: 100 MB to read, none of it on the disk.
            with open(path, "wb") as f:
                f.truncate(100 * 1024 * 1024)

        for name, make in (("fifo", fifo), ("link_to_dev_zero", endless), ("100_mb", oversize)):
            with self.subTest(path=name):
                os.makedirs(self.state_folder(), exist_ok=True)
                if os.path.lexists(self.state_file()):
                    os.remove(self.state_file())
                make(self.state_file())
                window = self.start_and_load()
                now = desktop.rectangle(window)
                self.assertEqual(self.inner(now), CREATED_SIZE, "the window as created")
                extents = desktop.frame_extents(window)
                self.quit_with(window, "ctrl+q")
                self.assertFalse(os.path.islink(self.state_file()))
                _, record = self.read_state()
                self.expect_record_of(now, extents, record)


class MinimumSizeTest(DesktopProgramTest):

    def test_the_page_keeps_its_minimum_size_when_the_window_is_made_smaller(self):
        window = self.start_and_load()
        minimum = [1024, 640]

        def shrink(name):
            # From a size above the minimum, so that each resize shows.
            harness.run(["xdotool", "windowsize", str(window), "1200", "800"])
            larger = wait_for(f"a larger window ({name})",
                              lambda: (lambda r: r if r[2:] == (1200, 800) else None)(desktop.rectangle(window)))
            harness.run(["xdotool", "windowsize", str(window), "300", "200"])
            wait_for(f"the resize ({name})", lambda: desktop.rectangle(window) != larger)
            self.page.wait_report(f"the smallest page ({name})", "[innerWidth, innerHeight]", lambda s: s == minimum)
            self.assertEqual(self.inner(desktop.rectangle(window)), tuple(minimum), name)

        shrink("windowed")
        # The title bar goes and comes back with full screen; the minimum
        # still holds for the page alone.
        desktop.keys(window, "F11")
        self.page.wait_report("full screen", "innerHeight", lambda h: h == 1080)
        desktop.keys(window, "F11")
        self.page.wait_report("windowed again", "innerHeight", lambda h: h < 1080)
        shrink("after full screen")
        desktop.shot(os.path.join(ARTIFACTS, "minimum-size.png"), window)

        self.quit_with(window, "ctrl+q")
        _, record = self.read_state()
        self.assertEqual((record["width"], record["height"]), tuple(minimum), "the remembered size")


class KeysTest(DesktopProgramTest):
    """Key presses reach the page first; the menu gets only those that the
    page lets go, once."""

    # The menu's chords, as xdotool names them and as the page notes them.
    MENU_KEYS = [
        ("ctrl+z", "ctrl+z"), ("ctrl+shift+z", "ctrl+shift+z"), ("ctrl+x", "ctrl+x"), ("ctrl+c", "ctrl+c"),
        ("ctrl+v", "ctrl+v"), ("ctrl+a", "ctrl+a"), ("ctrl+r", "ctrl+r"), ("ctrl+bracketleft", "ctrl+["),
        ("ctrl+bracketright", "ctrl+]"), ("ctrl+0", "ctrl+0"), ("ctrl+equal", "ctrl+="), ("ctrl+minus", "ctrl+-"),
        ("ctrl+w", "ctrl+w"), ("ctrl+q", "ctrl+q"), ("ctrl+m", "ctrl+m"), ("F11", "f11"),
    ]

    def test_a_page_that_keeps_the_menu_keys_gets_them_and_the_menu_does_not_act(self):
        window = self.start_and_load()
        self.page.act(do="navigate", href=self.server.origin("app") + "/second")
        self.assertEqual(self.path(self.page.wait_loaded(2)[-1]), "/second")
        width = self.page.report("innerWidth")
        rect = desktop.rectangle(window)
        self.assertEqual(self.page.report("document.body.insertAdjacentHTML('beforeend', '<textarea id=t></textarea>'); "
                                     "document.getElementById('t').focus(); document.activeElement.id"), "t")
        desktop.keys(window, "a", "b", "c")
        self.page.wait_report("the typed text", "document.getElementById('t').value", lambda v: v == "abc")
        self.assertEqual(self.page.report("sessionStorage.setItem('keys', '[]'); window.keep = "
                                     + json.dumps([noted for _, noted in self.MENU_KEYS]) + "; 'kept'"), "kept")

        desktop.keys(window, *[chord for chord, _ in self.MENU_KEYS])
        self.assertEqual(self.wait_keys_seen(len(self.MENU_KEYS)), [noted for _, noted in self.MENU_KEYS],
                         "the page sees every chord, once, in order")
        # A chord that the page lets go comes back after the kept ones: once
        # its command has acted, none of theirs can still be on its way.
        self.assertEqual(self.page.report("window.keep = []; 'none'"), "none")
        desktop.keys(window, "ctrl+equal")
        self.zoom_shows(width, 1.1)

        self.assertEqual(self.page.report("document.getElementById('t').value"), "abc",
                         "no undo, cut or paste of the menu's or the web view's own")
        self.assertEqual(self.page.report("[location.pathname, document.activeElement.id]"), ["/second", "t"])
        self.assertEqual(len(self.page.records("loaded")), 2, "no reload")
        self.assertIsNone(self.program.proc.poll(), "neither quit nor closed")
        self.assertEqual(desktop.rectangle(window), rect, "neither minimized nor in full screen")
        self.assertEqual(self.keys_seen(), [noted for _, noted in self.MENU_KEYS] + ["ctrl+="])

        # Let go, the same chord undoes the typing.
        desktop.keys(window, "ctrl+z")
        wait_for("the typing undone", lambda: self.page.report("document.getElementById('t').value") == "")
        self.quit_with(window, "ctrl+q")

    def test_a_page_that_lets_ctrl_r_go_sees_it_and_the_menu_reloads(self):
        window = self.start_and_load()
        desktop.keys(window, "ctrl+r")
        self.page.wait_loaded(2)
        # A command whose effect shows after the reload's: by then a second
        # reload, had the key come round again, would have started too.
        width = self.page.report("innerWidth")
        desktop.keys(window, "ctrl+equal")
        self.zoom_shows(width, 1.1)
        self.assertEqual(self.keys_seen(), ["ctrl+r", "ctrl+="], "each chord reaches the page once")
        self.assertEqual(len(self.page.records("loaded")), 2, "one reload")

        # A busy page sees the chord, then the leave-page confirmation asks.
        self.assertEqual(self.page.report("addEventListener('beforeunload', e => e.preventDefault()); 'busy'"), "busy")
        desktop.keys(window, "ctrl+r")
        dialog = wait_for("the confirmation", lambda: desktop.find_windows("Reload this page?"))[0]
        self.assertEqual(self.keys_seen(), ["ctrl+r", "ctrl+=", "ctrl+r"])
        desktop.keys(dialog, "Return")
        wait_for("the confirmation gone", lambda: not desktop.find_windows("Reload this page?"))
        self.assertEqual(len(self.page.records("loaded")), 2, "Stay keeps the page")
        self.quit_with(window, "ctrl+q")


class HungPageTest(DesktopProgramTest):
    """A page whose script never returns (its web process answers nothing)
    keeps neither the keyboard nor the way out of it: the window's keys act,
    each once, and Reload ends the hung page for a fresh one."""

    # Sent from a timer, so that the report that starts it gets out first; the
    # synchronous request tells the test that the loop is about to begin.
    HANG = ("setTimeout(() => { const x = new XMLHttpRequest(); x.open('POST', '/record', false); "
            "x.send(JSON.stringify({event: 'hanging', load, data: {}, href: location.href})); for (;;) {} }, 0); "
            "'hanging'")

    def hang_page(self):
        hung = len(self.page.records("hanging"))
        self.assertEqual(self.page.report(self.HANG), "hanging")
        wait_for("the page in its loop", lambda: len(self.page.records("hanging")) > hung)

    def test_ctrl_q_quits_while_the_page_hangs(self):
        window = self.start_and_load()
        self.hang_page()
        self.quit_with(window, "ctrl+q")

    def test_f11_enters_full_screen_while_the_page_hangs(self):
        window = self.start_and_load()
        windowed = desktop.rectangle(window)
        self.hang_page()
        desktop.keys(window, "F11")
        wait_for("the window in full screen", lambda: desktop.rectangle(window) == (0, 0, 1920, 1080))
        # Known not to answer now, the page no longer holds the keys at all.
        desktop.keys(window, "F11")
        wait_for("the window back to its size", lambda: desktop.rectangle(window)[2:] == windowed[2:])
        self.quit_with(window, "ctrl+q")

    def test_ctrl_r_asks_and_reload_gives_a_fresh_live_page(self):
        window = self.start_and_load()
        self.hang_page()
        loads = len(self.page.records("loaded"))
        requests = self.page_requests()
        # A page that cannot answer counts as busy: the user decides.
        desktop.keys(window, "ctrl+r")
        dialog = self.confirmation("Reload this page?")
        desktop.keys(dialog, "Escape")
        wait_for("the confirmation gone", lambda: not desktop.find_windows("Reload this page?"))
        self.assertEqual(self.page_requests(), requests, "Stay keeps even a hung page")

        desktop.keys(window, "ctrl+r")
        self.choose_second_button(self.confirmation("Reload this page?"))
        wait_for("the confirmation gone", lambda: not desktop.find_windows("Reload this page?"))
        self.page.wait_loaded(loads + 1)
        self.assertEqual(self.page_requests(), requests + 1, "the server sees the reload")
        self.assertEqual(self.page.report("1 + 1"), 2, "a live page")
        # The fresh page takes its keys first again, and each key acts once.
        width = self.page.report("innerWidth")
        desktop.keys(window, "ctrl+equal")
        self.zoom_shows(width, 1.1)
        self.assertEqual(self.keys_seen()[-1:], ["ctrl+="])
        self.assertEqual(len(self.page.records("loaded")), loads + 1, "one reload")
        self.assertEqual(desktop.find_windows("Reload this page?", visible=False), [])
        self.assertIsNone(self.program.proc.poll())
        self.quit_with(window, "ctrl+q")

    def test_view_reload_by_mouse_asks_and_reloads_a_hung_page(self):
        window = self.start_and_load()
        self.hang_page()
        loads = len(self.page.records("loaded"))
        requests = self.page_requests()
        # The menu bar, in the title bar, is the window's own: neither the
        # click nor the menu's keys go to the page. The application submenu
        # opens by mouse; three steps right is "View", whose first item is
        # Reload.
        border = self.decoration[0] // 2
        top = self.decoration[1] - border
        desktop.click(window, border + 20, top // 2 + border // 2)
        harness.run(["xdotool", "key", "--delay", "150", "Right", "Right", "Right", "Down", "Return"])
        # The page cannot answer the probe; that counts as busy.
        self.choose_second_button(self.confirmation("Reload this page?"))
        self.page.wait_loaded(loads + 1)
        self.assertEqual(self.page_requests(), requests + 1, "the server sees the reload")
        self.assertEqual(self.page.report("1 + 1"), 2, "a live page")
        self.quit_with(window, "ctrl+q")

    def test_a_page_busy_in_chunks_still_gets_each_key_first_and_once(self):
        window = self.start_and_load()
        width = self.page.report("innerWidth")
        # Busy for 900 ms at a time, answering in between: never a hung page.
        self.assertEqual(self.page.report(
            "sessionStorage.setItem('keys', '[]'); window.keep = ['ctrl+z']; "
            "(function chunk() { const end = Date.now() + 900; while (Date.now() < end) {} "
            "if (!window.rest) setTimeout(chunk, 0); })(); 'busy'"), "busy")
        desktop.keys(window, "ctrl+z", "ctrl+equal", "ctrl+equal")
        self.assertEqual(self.wait_keys_seen(3), ["ctrl+z", "ctrl+=", "ctrl+="], "each key at the page once")
        self.assertEqual(self.page.report("window.rest = true; 'resting'"), "resting")
        self.zoom_shows(width, 1.2)
        # A command whose effect shows after the zoom's: by then a third
        # step, had a key come round twice, would have shown as well.
        desktop.keys(window, "ctrl+minus")
        self.zoom_shows(width, 1.1)
        self.assertEqual(self.keys_seen(), ["ctrl+z", "ctrl+=", "ctrl+=", "ctrl+-"])
        self.assertEqual(len(self.page.records("loaded")), 1, "no reload")
        self.quit_with(window, "ctrl+q")


class FullScreenTest(DesktopProgramTest):
    """F11 and the menu in full screen, on the test's 1920 x 1080 screen."""

    SCREEN = [1920, 1080]

    def wait_full_screen(self, size):
        return self.page.wait_report(f"a page of {size}", "[innerWidth, innerHeight]", lambda s: s == size)

    def test_f11_enters_and_leaves_and_every_accelerator_works_in_full_screen(self):
        window = self.start_and_load()
        windowed = self.page.report("[innerWidth, innerHeight]")
        # The title bar goes with full screen: the page fills the screen.
        desktop.keys(window, "F11")
        self.wait_full_screen(self.SCREEN)
        desktop.keys(window, "ctrl+equal")
        self.zoom_shows(self.SCREEN[0], 1.1)
        desktop.keys(window, "ctrl+0")
        self.zoom_shows(self.SCREEN[0], 1.0)
        desktop.keys(window, "ctrl+r")
        self.page.wait_loaded(2)
        desktop.keys(window, "F11")
        self.wait_full_screen(windowed)
        self.assertEqual(self.keys_seen(), ["f11", "ctrl+=", "ctrl+0", "ctrl+r", "f11"])
        before = desktop.rectangle(window)
        extents = desktop.frame_extents(window)
        desktop.keys(window, "F11")
        self.wait_full_screen(self.SCREEN)
        self.quit_with(window, "ctrl+q")
        # Left in full screen: the next run starts as the window it was.
        _, record = self.read_state()
        self.expect_record_of(before, extents, record)

    def top_strip(self, name):
        """(darkest, brightest, mean) grey level of the screen's top 8 rows."""
        path = desktop.shot(os.path.join(ARTIFACTS, f"full-screen-{name}.png"))
        return desktop.region(path, 0, 0, self.SCREEN[0], 8)

    def test_the_title_bar_shows_while_the_pointer_is_at_the_top_edge(self):
        window = self.start_and_load()
        # A white page, so that the dark title bar stands out over it.
        self.assertEqual(self.page.report("document.body.innerHTML = ''; "
                                     "document.body.style.background = '#fff'; 'white'"), "white")
        desktop.keys(window, "F11")
        self.wait_full_screen(self.SCREEN)

        def moved(x, y):
            harness.run(["xdotool", "mousemove", "--sync", str(x), str(y)])

        for turn in (1, 2):
            with self.subTest(turn=turn):
                moved(960, 540)
                wait_for("the page alone at the top", lambda: self.top_strip(f"page-{turn}")[0] > 240)
                moved(960, 0)
                wait_for("the title bar at the top", lambda: self.top_strip(f"title-bar-{turn}")[2] < 40)
                path = desktop.shot(os.path.join(ARTIFACTS, f"full-screen-title-bar-{turn}.png"))
                self.assertGreater(desktop.region(path, 4, 4, 300, 20)[1], 150, "the menu's titles")

        # The menu opens by mouse, and its first submenu's last item quits.
        moved(20, 12)
        harness.run(["xdotool", "click", "1"])
        wait_for("the menu below the title bar",
                 lambda: desktop.region(desktop.shot(os.path.join(ARTIFACTS, "full-screen-menu.png")),
                                        10, 60, 120, 60)[2] < 200)
        harness.run(["xdotool", "key", "Up", "Return"])
        self.assertEqual(self.program.wait_exit(), 0, "exit status")


class SmallScreenTest(DesktopProgramTest):
    """The program on a 1280 x 720 screen of its own, smaller than the
    window's created size with its frame."""

    SCREEN = (1280, 720)

    def setUp(self):
        server, display = desktop.start_x_server(f"{self.SCREEN[0]}x{self.SCREEN[1]}")
        saved = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = display

        def restore():
            if saved is None:
                os.environ.pop("DISPLAY", None)
            else:
                os.environ["DISPLAY"] = saved
            server.terminate()
            server.wait()
        self.addCleanup(restore)
        super().setUp()

    def outer(self, window):
        """The window's outer rectangle: what GTK draws and the manager's frame."""
        x, y, width, height = desktop.rectangle(window)
        left, right, top, bottom = desktop.frame_extents(window)
        return (x - left, y - top, width + left + right, height + top + bottom)

    def test_revealed_window_fits_the_work_area(self):
        window = self.start_and_load()
        x, y, width, height = self.outer(window)
        desktop.shot(os.path.join(ARTIFACTS, "small-screen.png"))
        # Fitted to the work area minus the frame: the frame fills it exactly.
        self.assertEqual((width, height), self.SCREEN, "the outer size")
        self.assertEqual((x, y), (0, 0), "inside the work area")
        inner_width, inner_height = self.inner(desktop.rectangle(window))
        self.assertTrue(1024 <= inner_width < CREATED_SIZE[0] and 640 <= inner_height < CREATED_SIZE[1],
                        "fitted, never below the minimum")

    def test_title_bar_above_the_screen_is_recentred_with_the_frame(self):
        remembered = {"width": 1100, "height": 650, "x": 100, "y": -500, "prev_x": 0, "prev_y": 0,
                      "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
        self.write_state(json.dumps({"main": remembered}, indent=2))
        window = self.start_and_load()
        x, y, width, height = self.outer(window)
        desktop.shot(os.path.join(ARTIFACTS, "small-screen-recentred.png"))
        self.assertEqual(self.inner(desktop.rectangle(window)), (1100, 650), "the remembered size fits")
        self.assertGreater(height, 650, "the frame is counted")
        # Centred with the frame: equal room on both sides (half a pixel
        # each way for rounding).
        self.assertLessEqual(abs(2 * x - (self.SCREEN[0] - width)), 1, (x, width))
        self.assertLessEqual(abs(2 * y - (self.SCREEN[1] - height)), 1, (y, height))


if __name__ == "__main__":
    unittest.main()
