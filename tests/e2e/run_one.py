"""Runs one end-to-end test on an X server of its own; exits 77 (ctest's
skip code here) when the test was skipped, so a skip never reads as a pass.

    [isolated.sh DIR] dbus-run-session -- python3 run_one.py <module.Class.test>

It keeps running while no client is connected (-noreset), so a program that
restarts finds it, and it picks its own free display number (-displayfd): tests that
start at the same moment, this suite's or another's, never claim the same one
(xvfb-run -a can race there)."""

import os
import subprocess
import sys
import unittest


def start_x_server():
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                               "-noreset"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        sys.exit("the X server did not start")
    os.environ["DISPLAY"] = ":" + number
    return server


def main():
    # Tests run at the same time and some share a method name (or a
    # screenshot's), so each leaves its logs in a folder named after it.
    artifacts = os.environ.get("QV_ARTIFACTS")
    if artifacts:
        os.environ["QV_ARTIFACTS"] = os.path.join(artifacts, sys.argv[1])
    server = start_x_server()
    try:
        suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        server.terminate()
        server.wait()
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and result.testsRun == len(result.skipped) else 0)


if __name__ == "__main__":
    main()
