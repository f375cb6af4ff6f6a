"""A desktop for the end-to-end tests that need one: a window manager on the
test's X server, and what the tests read from and do to its windows.

The window manager is Openbox with a configuration of our own, so that its
placement does not depend on what the machine's default configuration says:
new windows go to the top-left corner of the free area (not its centre),
Alt+F4 closes the active window the way a desktop does (WM_DELETE_WINDOW) and
Alt+F10 maximizes it or gives it back its size."""

import os
import re
import subprocess

import harness
from harness import wait_for

OPENBOX_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>no</center><monitor>Primary</monitor></placement>
  <theme><name>Clearlooks</name><titleLayout>NLIMC</titleLayout></theme>
  <desktops><number>1</number></desktops>
  <margins><top>0</top><bottom>0</bottom><left>0</left><right>0</right></margins>
  <keyboard>
    <keybind key="A-F4"><action name="Close"/></keybind>
    <keybind key="A-F10"><action name="ToggleMaximize"/></keybind>
  </keyboard>
  <mouse></mouse>
  <applications></applications>
</openbox_config>
"""


def root_property(name):
    r = harness.run(["xprop", "-root", name])
    return r.stdout.strip() if r.returncode == 0 else ""


class WindowManager:
    """Openbox, started on the session's display; stop() ends it."""

    def __init__(self, session):
        config = os.path.join(session.root, "openbox-rc.xml")
        with open(config, "w") as f:
            f.write(OPENBOX_CONFIG)
        self.process = session.start(["openbox", "--config-file", config])
        # Managing once it names its check window on the root window.
        wait_for("the window manager", lambda: "window id" in root_property("_NET_SUPPORTING_WM_CHECK")
                 or self.process.proc.poll() is not None)
        if self.process.proc.poll() is not None:
            raise AssertionError("the window manager ended at start-up")

    def stop(self):
        self.process.stop()


def find_windows(title, visible=True):
    """Windows whose title is exactly `title` (no pattern characters)."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^" + re.escape(title) + "$"]
    r = harness.run(args)
    return [int(w) for w in r.stdout.split()] if r.returncode == 0 else []


def frame_extents(window):
    """(left, right, top, bottom) of the frame around a managed window."""
    r = harness.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"])
    numbers = re.findall(r"-?\d+", r.stdout.split("=", 1)[1]) if "=" in r.stdout else []
    return tuple(int(n) for n in numbers) if len(numbers) == 4 else None


def rectangle(window):
    """(x, y, width, height) of the window's inner area in root coordinates.
    (xdotool's getwindowgeometry counts a frame's offset twice.)"""
    r = harness.run(["xwininfo", "-id", str(window)])
    fields = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)",
                             r.stdout, re.M))
    if len(fields) != 4:
        return None
    return tuple(int(fields[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def activate(window):
    harness.run(["xdotool", "windowactivate", "--sync", str(window)])
    wait_for("the window's focus", lambda: harness.focused_window() == window)


def keys(window, *names):
    """Types key chords into the window, which gets the focus first."""
    activate(window)
    for name in names:
        r = harness.run(["xdotool", "key", "--clearmodifiers", name])
        if r.returncode != 0:
            raise AssertionError(f"xdotool key {name} failed: {r.stderr}")


def click(window, x, y):
    """A left click at (x, y) inside the window."""
    r = harness.run(["xdotool", "mousemove", "--window", str(window), "--sync", str(x), str(y), "click", "1"])
    if r.returncode != 0:
        raise AssertionError(f"click at {x},{y} failed: {r.stderr}")


def shot(path, window=None):
    """A screenshot of the whole screen; with a window, also its crop beside it."""
    harness.screenshot(path)
    if window is not None:
        rect = rectangle(window)
        if rect:
            x, y, w, h = rect
            base, ext = os.path.splitext(path)
            harness.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", f"{base}-window{ext}"])
    return path


def start_x_server(size):
    """An X server of its own with one screen of `size` ("1280x720"); returns
    the process and its display name."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24", "-nolisten", "tcp",
                               "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        raise AssertionError("the X server did not start")
    return server, ":" + number


def pixel(path, x, y):
    """(r, g, b) of one pixel of a screenshot."""
    r = harness.run(["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],%[fx:int(255*p{{{x},{y}}}.g)],"
                     f"%[fx:int(255*p{{{x},{y}}}.b)]", "info:"])
    return tuple(int(v) for v in r.stdout.strip().split(","))


def region(path, x, y, width, height):
    """(darkest, brightest, mean) grey level, 0 to 255, within a region of a
    screenshot."""
    r = harness.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-colorspace", "Gray",
                     "-format", "%[fx:int(255*minima)],%[fx:int(255*maxima)],%[fx:255*mean]", "info:"])
    low, high, mean = r.stdout.strip().split(",")
    return int(low), int(high), float(mean)
