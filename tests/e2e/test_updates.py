"""The update checks of the real program against the test server's update
endpoint: the check at start-up, "Check for Updates…" chosen from the
application menu, and a release that the program must refuse.

Dialogs are found by their window title; the menu item is chosen with the
keyboard (F10 opens the menu bar's first submenu). The program under test is
a copy of the end-to-end build in a throwaway install folder "Quorvantel",
so that an update could only ever replace that copy."""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tarfile
import unittest
import urllib.parse

import desktop
import harness
import test_program
from harness import wait_for

ENDPOINT = "/download/mac/latest.json"
UP_TO_DATE = "You're up to date"
CHECK_FAILED = "Couldn't check for updates"
# Window names are searched as regular expressions.
CONFIRMATION = r"Restart Quorvantel\?"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class UpdateTest(test_program.ProgramTest):
    def setUp(self):
        super().setUp()
        self.install = os.path.join(self.session.root, "apps", "Quorvantel")
        os.makedirs(self.install)
        self.executable = os.path.join(self.install, "quorvantel-desktop")
        shutil.copy2(test_program.PROGRAM, self.executable)
        self.answer_manifest(204)

    def answer_manifest(self, status, body=""):
        self.server.pages[("app", ENDPOINT)] = lambda q, h: (status, "application/json", body, {})

    def manifest_requests(self):
        return len(self.server.records.find(role="app", method="GET", path=ENDPOINT))

    def start_installed_program(self):
        self.server.start()
        self.program = self.session.start([self.executable])
        wait_for("the window, or the program's end",
                 lambda: harness.windows(test_program.TITLE) or self.program.proc.poll() is not None)
        self.assertIsNone(self.program.proc.poll(), "the program ended early")
        self.page.wait_loaded()
        # The check at start-up runs at once.
        wait_for("the check at start-up", lambda: self.manifest_requests() >= 1)
        return harness.windows(test_program.TITLE)[0]

    def choose_update_item(self, window):
        """Chooses the update item by keyboard, as a user would: F10 opens the
        application submenu with nothing selected (About, then the update
        item), and only once it is open do the arrows go to it. Sent at once,
        they would reach the page first, which has F10 still in hand on a
        loaded machine and would keep the arrows for scrolling."""
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "F10"])
        wait_for("the application submenu open", harness.popup_menus)
        harness.run(["xdotool", "key", "--clearmodifiers", "--delay", "150", "Down", "Down", "Return"])
        wait_for("the application submenu closed", lambda: not harness.popup_menus())

    def choose_check_for_updates(self, window):
        before = self.manifest_requests()
        self.choose_update_item(window)
        wait_for("the chosen check", lambda: self.manifest_requests() > before)

    def dismiss(self, title):
        dialog = wait_for(f"the dialog {title!r}", lambda: harness.windows(title))[0]
        harness.run(["xdotool", "windowfocus", "--sync", str(dialog)])
        harness.run(["xdotool", "key", "--window", str(dialog), "Return"])
        wait_for(f"the dialog {title!r} gone", lambda: not harness.windows(title))

    def test_the_check_at_start_up_shows_no_dialog(self):
        self.answer_manifest(200, json.dumps({"version": "2026.46.1", "platforms": {}}))
        self.start_installed_program()
        # The page still answers after the check: the program is running on.
        self.assertEqual(self.page.report("1 + 1"), 2)
        for title in (UP_TO_DATE, CHECK_FAILED):
            self.assertEqual(harness.windows(title), [], title)
        self.assertEqual(self.manifest_requests(), 1)

    def test_nothing_newer_when_asked_says_up_to_date(self):
        self.answer_manifest(200, json.dumps({"version": "v2026.46.1", "platforms": {}}))
        window = self.start_installed_program()
        self.choose_check_for_updates(window)
        self.dismiss(UP_TO_DATE)
        self.assertEqual(harness.windows(CHECK_FAILED), [])

    def test_a_failing_endpoint_when_asked_says_so(self):
        self.answer_manifest(500, "{}")
        window = self.start_installed_program()
        self.choose_check_for_updates(window)
        self.dismiss(CHECK_FAILED)

    def test_a_release_signed_with_another_key_leaves_the_program_in_place(self):
        if not shutil.which("minisign"):
            self.skipTest("minisign is missing")
        keys = os.path.join(self.session.root, "keys")
        os.makedirs(keys)
        secret = os.path.join(keys, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys, "other.pub"), "-s", secret],
                       check=True, capture_output=True)
        archive = os.path.join(keys, "Quorvantel.tar.gz")
        staged = os.path.join(keys, "Quorvantel")
        os.makedirs(staged)
        with open(os.path.join(staged, "quorvantel-desktop"), "w") as f:
            f.write("#!/bin/sh\necho replaced\n")
        os.chmod(os.path.join(staged, "quorvantel-desktop"), 0o755)
        subprocess.run(["tar", "-czf", archive, "-C", keys, "Quorvantel"], check=True)
        subprocess.run(["minisign", "-S", "-s", secret, "-m", archive, "-t", "version:2026.47.0"],
                       check=True, capture_output=True)
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        self.server.pages[("app", "/releases/Quorvantel.tar.gz")] = lambda q, h: (
            200, "application/octet-stream", archive_bytes, {})
        url = self.server.origin("app") + "/releases/Quorvantel.tar.gz"
        self.answer_manifest(200, json.dumps({
            "version": "2026.47.0",
            "pub_date": "2026-01-15T10:00:00Z",
            "platforms": {"linux-x86_64-app": {"url": url, "signature": signature}}}))
        before = digest(self.executable)

        window = self.start_installed_program()
        # The check at start-up fetched the archive and refused it silently.
        wait_for("the archive fetched at start-up", lambda: self.server.records.find(
            role="app", path="/releases/Quorvantel.tar.gz"))
        self.choose_check_for_updates(window)
        self.dismiss(CHECK_FAILED)
        self.assertEqual(harness.windows(UP_TO_DATE), [])
        self.assertEqual(digest(self.executable), before)
        self.assertEqual(sorted(os.listdir(self.install)), ["quorvantel-desktop"])
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.install))), ["Quorvantel"])


HTTP_ENDPOINT_PROGRAM = os.environ.get("QV_HTTP_ENDPOINT_PROGRAM_BIN", "")


class StartUpTest(test_program.ProgramTest):
    """A settings file whose update endpoint is plain http: the update
    client refuses it when it is registered, so the program never starts."""

    def test_an_http_update_endpoint_stops_start_up(self):
        if not HTTP_ENDPOINT_PROGRAM or not os.path.exists(HTTP_ENDPOINT_PROGRAM):
            self.skipTest("the end-to-end build with an http update endpoint is missing")
        self.server.start()
        # The refusal is under test here, not what a process that ends at
        # start-up leaves unreleased.
        env = dict(self.session.env, ASAN_OPTIONS="detect_leaks=0")
        r = subprocess.run([HTTP_ENDPOINT_PROGRAM], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=harness.LIMIT)
        self.assertEqual(r.returncode, 101, r.stderr)
        endpoint = "http://" + urllib.parse.urlsplit(self.server.origin("app")).netloc + ENDPOINT
        self.assertRegex(r.stderr, "(?m)^error while running Quorvantel: .*" + re.escape(endpoint))
        # A build that trusts test certificates says so first.
        self.assertRegex(r.stderr, r"\Aquorvantel-desktop: test build: trusts the certificates in \S+\n")
        self.assertEqual(harness.windows(test_program.TITLE, visible=False), [])
        self.assertEqual(self.server.records.find(role="app"), [])


UPDATE_PROGRAM = os.environ.get("QV_UPDATE_PROGRAM_BIN", "")
UPDATE_RELEASE = os.environ.get("QV_UPDATE_RELEASE", "")
# The version that tests/e2e/build_update_program.py built and packaged.
NEWER = "2026.47.0"


def archive_contents(path):
    """What the archive holds below its bundle folder: relative path ->
    (kind, permission bits, modification time, SHA-256 or link target)."""
    out = {}
    with tarfile.open(path, "r:gz") as tar:
        for m in tar.getmembers():
            top, _, rel = m.name.partition("/")
            if top != "Quorvantel":
                raise AssertionError(f"archive entry outside Quorvantel/: {m.name}")
            rel = rel.rstrip("/")
            if not rel:
                continue
            if m.isdir():
                out[rel] = ("dir", m.mode & 0o7777, m.mtime, None)
            elif m.issym():
                out[rel] = ("link", None, None, m.linkname)
            elif m.isfile():
                out[rel] = ("file", m.mode & 0o7777, m.mtime, hashlib.sha256(tar.extractfile(m).read()).hexdigest())
            else:
                out[rel] = ("other", None, None, None)
    return out


def folder_contents(folder):
    """The same description of an unpacked folder."""
    out = {}
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(parent, name)
            rel = os.path.relpath(full, folder)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", None, None, os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), int(st.st_mtime), None)
            elif stat.S_ISREG(st.st_mode):
                out[rel] = ("file", stat.S_IMODE(st.st_mode), int(st.st_mtime), digest(full))
            else:
                out[rel] = ("other", None, None, None)
    return out


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class InstallTest(UpdateTest):
    """The program built with an update key whose secret key the test holds,
    updated to the newer build of the same sources that scripts/package
    packaged and signed with that key."""

    def setUp(self):
        if not UPDATE_PROGRAM or not os.path.exists(UPDATE_PROGRAM):
            self.skipTest("the end-to-end build with the test update key is missing")
        self.restarted = []
        super().setUp()
        shutil.copy2(UPDATE_PROGRAM, self.executable)

    def tearDown(self):
        # The new build was started by the program, not by the session.
        for pid in self.restarted:
            if not process_gone(pid):
                os.kill(pid, signal.SIGTERM)
                try:
                    wait_for(f"the new build ({pid}) to end", lambda: process_gone(pid), limit=10)
                except AssertionError:
                    os.kill(pid, signal.SIGKILL)
        super().tearDown()

    def publish_newer_release(self):
        """Serves the release as scripts/package made it: its manifest at the
        update endpoint and its archive at the URL the manifest names."""
        name = f"Quorvantel-{NEWER}-linux-x86_64.tar.gz"
        self.archive = os.path.join(UPDATE_RELEASE, name)
        with open(self.archive + ".manifest.json") as f:
            manifest_text = f.read()
        manifest = json.loads(manifest_text)
        self.assertEqual(manifest["version"], NEWER)
        url = urllib.parse.urlsplit(manifest["platforms"]["linux-x86_64-app"]["url"])
        self.assertEqual(f"{url.scheme}://{url.netloc}", self.server.origin("app"))
        self.archive_path = url.path
        with open(self.archive, "rb") as f:
            archive_bytes = f.read()
        self.server.pages[("app", self.archive_path)] = lambda q, h: (
            200, "application/octet-stream", archive_bytes, {})
        self.answer_manifest(200, manifest_text)
        contents = archive_contents(self.archive)
        self.assertEqual(contents["quorvantel-desktop"][0], "file")
        self.assertNotEqual(contents["quorvantel-desktop"][3], digest(self.executable))
        return contents

    def archive_requests(self):
        return len(self.server.records.find(role="app", method="GET", path=self.archive_path))

    def offer_title(self):
        return f"Quorvantel {NEWER} is ready"

    def installed_and_offered(self):
        contents = self.publish_newer_release()
        window = self.start_installed_program()
        # Nobody asked: the installed update is offered all the same.
        wait_for("the restart offer", lambda: harness.windows(self.offer_title()))
        # The install folder holds what the archive held, nothing more.
        self.assertEqual(folder_contents(self.install), contents)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.install))), ["Quorvantel"])
        self.assertEqual(self.archive_requests(), 1)
        return window

    def answer(self, title, key):
        dialog = wait_for(f"the dialog {title!r}", lambda: harness.windows(title))[0]
        harness.run(["xdotool", "windowfocus", "--sync", str(dialog)])
        harness.run(["xdotool", "key", "--window", str(dialog), key])
        wait_for(f"the dialog {title!r} gone", lambda: not harness.windows(title))

    def new_build_runs(self):
        """The window of the process that the restart started: the installed
        executable, started with the same (no) arguments, showing the page."""
        old = self.program.proc.pid
        executable = os.path.realpath(self.executable)

        def new_window():
            for window in harness.windows(test_program.TITLE):
                r = harness.run(["xdotool", "getwindowpid", str(window)])
                if r.returncode != 0 or not r.stdout.strip():
                    continue
                pid = int(r.stdout)
                if pid == old:
                    continue
                if pid not in self.restarted:
                    self.restarted.append(pid)
                try:
                    if os.readlink(f"/proc/{pid}/exe") == executable:
                        return window, pid
                except OSError:
                    continue
            return None
        window, pid = wait_for("the new build's window", new_window)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [self.executable.encode()])
        self.page.wait_loaded(2)
        return window

    def test_later_keeps_the_update_and_the_item_offers_it_again_then_restart_now(self):
        window = self.installed_and_offered()
        checks = self.manifest_requests()
        self.answer(self.offer_title(), "Escape")  # Later
        self.assertEqual(self.page.report("1 + 1"), 2)
        self.assertEqual(harness.windows(test_program.TITLE), [window], "something else started")
        # The item now offers the restart again and checks nothing.
        self.choose_update_item(window)
        wait_for("the restart offer again", lambda: harness.windows(self.offer_title()))
        self.assertEqual(self.manifest_requests(), checks)
        # Restart Now on an idle page restarts at once into the new build.
        self.answer(self.offer_title(), "Return")
        self.assertEqual(self.program.wait_exit(), 0)
        new_window = self.new_build_runs()
        self.assertEqual(harness.windows(CONFIRMATION), [])
        # It is the new version: the same release is nothing newer to it.
        # (Asked while its check at start-up still runs, that check reports.)
        wait_for("the new build's check at start-up", lambda: self.manifest_requests() > checks)
        self.choose_update_item(new_window)
        self.dismiss(UP_TO_DATE)
        self.assertEqual(harness.windows(self.offer_title()), [])
        self.assertEqual(self.archive_requests(), 1)
        self.assertEqual(folder_contents(self.install), archive_contents(self.archive))

    def test_restart_now_on_a_busy_page_asks_first(self):
        window = self.installed_and_offered()
        self.assertEqual(self.page.report(
            "(window.addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'x'; }), 1)"), 1)
        self.answer(self.offer_title(), "Return")  # Restart Now
        wait_for("the leave-page confirmation", lambda: harness.windows(CONFIRMATION))
        self.assertIsNone(self.program.proc.poll())
        self.assertEqual(harness.windows(test_program.TITLE), [window], "restarted before the answer")
        # Closing the question without a button is "Stay": nothing restarts.
        self.answer(CONFIRMATION, "Escape")
        self.assertEqual(self.page.report("1 + 1"), 2)
        self.assertIsNone(self.program.proc.poll(), "restarted on Escape")
        self.assertEqual(harness.windows(test_program.TITLE), [window])
        # Offered again through the item, Restart Now asks again, and its
        # "Restart" button restarts.
        self.choose_update_item(window)
        self.answer(self.offer_title(), "Return")  # Restart Now
        dialog = wait_for("the leave-page confirmation again", lambda: harness.windows(CONFIRMATION))[0]
        # The button left of "Stay", the default, along the dialog's bottom edge.
        _, _, width, height = desktop.rectangle(dialog)
        desktop.click(dialog, width // 4, height - 18)
        self.assertEqual(self.program.wait_exit(), 0)
        self.new_build_runs()


if __name__ == "__main__":
    unittest.main()
