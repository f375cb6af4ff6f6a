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


if __name__ == "__main__":
    unittest.main()
