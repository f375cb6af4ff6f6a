#!/usr/bin/env python3
"""Picks a small seed corpus from a large one: runs the fuzz target's merge
with a control file (which records the coverage features of every input) and
keeps, greedily, the inputs that add the most features not yet covered, up
to LIMIT files. libFuzzer's own -merge=1 keeps every input that adds any
feature, which is thousands here; the few dozen that cover most of them make a
seed corpus small enough to keep in the repository.

    fuzz_seed_pick.py FUZZ_BINARY CORPUS_DIR OUT_DIR [LIMIT]"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

binary, corpus, out = sys.argv[1:4]
limit = int(sys.argv[4]) if len(sys.argv) > 4 else 40

work = tempfile.mkdtemp()
control = os.path.join(work, "control")
empty = os.path.join(work, "empty")
os.mkdir(empty)
subprocess.run([binary, "-merge=1", f"-merge_control_file={control}", "-close_fd_mask=3", empty, corpus],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
lines = open(control).read().splitlines()
count = int(lines[0])
files = lines[2:2 + count]
features = {}
for line in lines[2 + count:]:
    parts = line.split()
    if parts and parts[0] == "FT":
        features[int(parts[1])] = set(map(int, parts[2:]))
covered, picked = set(), []
total = set().union(*features.values()) if features else set()
while len(picked) < limit:
    best = max(features, key=lambda i: (len(features[i] - covered), -os.path.getsize(files[i])), default=None)
    if best is None or not features[best] - covered:
        break
    covered |= features.pop(best)
    picked.append(files[best])
os.makedirs(out, exist_ok=True)
for f in picked:
    data = open(f, "rb").read()
    with open(os.path.join(out, hashlib.sha1(data).hexdigest()), "wb") as g:
        g.write(data)
shutil.rmtree(work)
print(f"{len(picked)} files cover {len(covered)} of {len(total)} features")
