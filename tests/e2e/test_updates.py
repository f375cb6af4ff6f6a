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
import shutil
import subprocess
import unittest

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
        self.wait_loaded()
        # The check at start-up runs at once.
        wait_for("the check at start-up", lambda: self.manifest_requests() >= 1)
        return harness.windows(test_program.TITLE)[0]

    def choose_check_for_updates(self, window):
        before = self.manifest_requests()
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        # F10 opens the application submenu with nothing selected: About,
        # then "Check for Updates…".
        harness.run(["xdotool", "key", "--clearmodifiers", "--delay", "150", "F10", "Down", "Down", "Return"])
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
        self.assertEqual(self.report("1 + 1"), 2)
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


UPDATE_PROGRAM = os.environ.get("QV_UPDATE_PROGRAM_BIN", "")
UPDATE_KEYS = os.environ.get("QV_UPDATE_KEYS", "")
NEWER = "2026.47.0"


class InstallTest(UpdateTest):
    """The program built with an update key whose secret key the test holds,
    so that it accepts the releases the test signs."""

    def setUp(self):
        if not UPDATE_PROGRAM or not os.path.exists(UPDATE_PROGRAM):
            self.skipTest("the end-to-end build with the test update key is missing")
        super().setUp()
        shutil.copy2(UPDATE_PROGRAM, self.executable)
        self.marker = os.path.join(self.session.root, "new-build.log")

    def publish_newer_release(self):
        """Signs and serves an install folder whose executable records that it
        ran, with its version and arguments, and ends."""
        work = os.path.join(self.session.root, "release")
        folder = os.path.join(work, "Quorvantel")
        os.makedirs(folder)
        new_build = os.path.join(folder, "quorvantel-desktop")
        with open(new_build, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s %s\\n' {NEWER} \"$*\" >> '{self.marker}'\n")
        os.chmod(new_build, 0o755)
        archive = os.path.join(work, "Quorvantel.tar.gz")
        subprocess.run(["tar", "-czf", archive, "-C", work, "Quorvantel"], check=True)
        subprocess.run(["minisign", "-S", "-s", os.path.join(UPDATE_KEYS, "update.key"), "-m", archive,
                        "-t", f"version:{NEWER}"], check=True, capture_output=True)
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        with open(archive, "rb") as f:
            archive_bytes = f.read()
        self.server.pages[("app", "/releases/Quorvantel.tar.gz")] = lambda q, h: (
            200, "application/octet-stream", archive_bytes, {})
        url = self.server.origin("app") + "/releases/Quorvantel.tar.gz"
        self.answer_manifest(200, json.dumps({
            "version": "v" + NEWER,
            "pub_date": "2026-01-15T10:00:00Z",
            "platforms": {"linux-x86_64-app": {"url": url, "signature": signature}}}))
        with open(new_build) as f:
            return f.read()

    def offer_title(self):
        return f"Quorvantel {NEWER} is ready"

    def installed_and_offered(self):
        new_build = self.publish_newer_release()
        window = self.start_installed_program()
        # Nobody asked: the installed update is offered all the same.
        wait_for("the restart offer", lambda: harness.windows(self.offer_title()))
        with open(self.executable) as f:
            self.assertEqual(f.read(), new_build)
        return window

    def answer(self, title, key):
        dialog = wait_for(f"the dialog {title!r}", lambda: harness.windows(title))[0]
        harness.run(["xdotool", "windowfocus", "--sync", str(dialog)])
        harness.run(["xdotool", "key", "--window", str(dialog), key])
        wait_for(f"the dialog {title!r} gone", lambda: not harness.windows(title))

    def new_build_runs(self):
        return wait_for("the new build", lambda: os.path.exists(self.marker) and open(self.marker).read())

    def test_later_keeps_the_update_and_the_item_offers_it_again_then_restart_now(self):
        window = self.installed_and_offered()
        checks = self.manifest_requests()
        self.answer(self.offer_title(), "Escape")  # Later
        self.assertEqual(self.report("1 + 1"), 2)
        self.assertFalse(os.path.exists(self.marker))
        # The item now offers the restart again and checks nothing.
        harness.run(["xdotool", "windowfocus", "--sync", str(window)])
        harness.run(["xdotool", "key", "--clearmodifiers", "--delay", "150", "F10", "Down", "Down", "Return"])
        wait_for("the restart offer again", lambda: harness.windows(self.offer_title()))
        self.assertEqual(self.manifest_requests(), checks)
        # Restart Now on an idle page restarts at once into the new build.
        self.answer(self.offer_title(), "Return")
        self.assertEqual(self.program.wait_exit(), 0)
        self.assertEqual(self.new_build_runs(), f"{NEWER} \n")
        self.assertEqual(harness.windows(CONFIRMATION), [])

    def test_restart_now_on_a_busy_page_asks_first(self):
        self.installed_and_offered()
        self.assertEqual(self.report(
            "(window.addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'x'; }), 1)"), 1)
        self.answer(self.offer_title(), "Return")  # Restart Now
        wait_for("the leave-page confirmation", lambda: harness.windows(CONFIRMATION))
        self.assertFalse(os.path.exists(self.marker))
        self.assertIsNone(self.program.proc.poll())
        # Any answer but "Stay" restarts.
        self.answer(CONFIRMATION, "Escape")
        self.assertEqual(self.program.wait_exit(), 0)
        self.assertEqual(self.new_build_runs(), f"{NEWER} \n")


if __name__ == "__main__":
    unittest.main()
