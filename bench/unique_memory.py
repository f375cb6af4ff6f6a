"""Memory of a process tree with every physical page counted once.

PSS splits a shared page among every process on the machine that maps it, so
another WebKit program started beside the bench moves a program's PSS
although the program itself did not change. Counting the distinct physical
frames that the tree's own processes map does not depend on anyone else:
a page shared by the UI and the web process counts once, a library page
that the whole machine shares counts once as well, and outside processes
cannot add or take away anything.

Frame numbers come from /proc/PID/pagemap, which shows them only to a
process with CAP_SYS_ADMIN (root); without it every frame reads as 0 and
`unique_frames` raises rather than report a wrong figure.

    total_kib, per_process_kib = unique_frames([("ui", pid), ("WebKitWebProcess", pid2)])

`per_process_kib` gives each process the frames it maps that no process
listed before it maps (so the parts add up to the total); list the UI
process first.
"""

import array
import os

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1
# Read pagemap in pieces of this many entries (8 bytes each).
CHUNK = 1 << 16


def _resident_ranges(pid):
    """(start, end) of every mapping with resident pages, from smaps, so that
    the large reserved but untouched regions of the web process (its
    JavaScript heaps reserve many gigabytes) are never read page by page."""
    ranges = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                start, end = (int(x, 16) for x in head.split("-"))
                current = (start, end)
            elif head == "Rss:" and current is not None:
                if int(line.split()[1]) > 0:
                    ranges.append(current)
                current = None
    return ranges


def _frames(pid):
    """The set of physical frame numbers that the process maps now."""
    frames = set()
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end in _resident_ranges(pid):
            first, last = start // PAGE, end // PAGE
            for at in range(first, last, CHUNK):
                count = min(CHUNK, last - at)
                pagemap.seek(at * 8)
                entries = array.array("Q")
                try:
                    entries.frombytes(pagemap.read(count * 8))
                except (OSError, ValueError):
                    break  # [vsyscall] and friends cannot be read
                frames.update(e & PFN_MASK for e in entries if e & PRESENT)
    return frames


def unique_frames(processes):
    """(total KiB, {name: KiB}) over `processes`, (name, pid) pairs in the
    order in which frames are attributed. Processes that are gone count 0;
    processes of the same name add up."""
    seen = set()
    per = {}
    for name, pid in processes:
        try:
            frames = _frames(pid)
        except OSError:
            frames = set()
        if frames and frames == {0}:
            raise PermissionError("pagemap hides frame numbers: run the bench as root")
        new = frames - seen
        seen |= frames
        per[name] = per.get(name, 0) + len(new) * PAGE // 1024
    return len(seen) * PAGE // 1024, per
