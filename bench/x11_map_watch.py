"""The moment a top-level window is mapped on the X display, seen from
outside the program: a minimal X11 client that asks the root window for
SubstructureNotify events and reports each MapNotify of a child of the root.
Only the standard library: the bench machine has no Xlib binding.

    watch = MapWatch()            # connects to $DISPLAY with $XAUTHORITY
    watch.reset()                 # before starting a program
    t = watch.wait(60)            # time.monotonic() of the first map, or None
"""

import os
import socket
import struct
import threading
import time

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 0x80000
CW_EVENT_MASK = 0x800


def _pad(n):
    return (4 - n % 4) % 4


def _cookie(display_number):
    path = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
    try:
        data = open(path, "rb").read()
    except OSError:
        return b"", b""
    i = 0
    while i + 2 <= len(data):
        i += 2  # family
        fields = []
        for _ in range(4):
            (n,) = struct.unpack(">H", data[i:i + 2])
            fields.append(data[i + 2:i + 2 + n])
            i += 2 + n
        _address, number, name, value = fields
        if number.decode(errors="replace") in (display_number, "") and name == b"MIT-MAGIC-COOKIE-1":
            return name, value
    return b"", b""


class MapWatch:
    def __init__(self, display=None):
        display = display or os.environ["DISPLAY"]
        number = display.split(":", 1)[1].split(".", 1)[0]
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"/tmp/.X11-unix/X{number}")
        name, value = _cookie(number)
        setup = struct.pack("<BxHHHHxx", ord("l"), 11, 0, len(name), len(value))
        setup += name + b"\0" * _pad(len(name)) + value + b"\0" * _pad(len(value))
        self.sock.sendall(setup)
        head = self._read(8)
        if head[0] != 1:
            raise RuntimeError("the X server refused the connection")
        (extra_words,) = struct.unpack("<H", head[6:8])
        body = self._read(extra_words * 4)
        vendor_length, = struct.unpack("<H", body[16:18])
        formats = body[21]
        screens_at = 32 + vendor_length + _pad(vendor_length) + 8 * formats
        (self.root,) = struct.unpack("<I", body[screens_at:screens_at + 4])
        # ChangeWindowAttributes(root, event-mask = SubstructureNotify)
        self.sock.sendall(struct.pack("<BxHIII", 2, 4, self.root, CW_EVENT_MASK, SUBSTRUCTURE_NOTIFY_MASK))
        self.lock = threading.Lock()
        self.mapped = threading.Event()
        self.mapped_at = None
        threading.Thread(target=self._listen, daemon=True).start()

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise RuntimeError("the X server closed the connection")
            out += chunk
        return out

    def _listen(self):
        while True:
            packet = self._read(32)
            code = packet[0] & 0x7F
            if code == 1:  # a reply: skip its extra length
                (extra,) = struct.unpack("<I", packet[4:8])
                self._read(extra * 4)
                continue
            if code != MAP_NOTIFY:
                continue
            event_window, = struct.unpack("<I", packet[4:8])
            override_redirect = packet[12]
            if event_window == self.root and not override_redirect:
                with self.lock:
                    if self.mapped_at is None:
                        self.mapped_at = time.monotonic()
                        self.mapped.set()

    def reset(self):
        with self.lock:
            self.mapped_at = None
            self.mapped.clear()

    def wait(self, timeout):
        if not self.mapped.wait(timeout):
            return None
        return self.mapped_at
