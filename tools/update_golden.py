#!/usr/bin/env python3
"""Refreshes the rows of the golden table in tests/golden_test.cpp whose values
the current build no longer produces (rows are matched by clip, rate, DTX and
loss pattern; the others stay as they are). Run only for an intended change of
behaviour, and say why in the commit.   python3 tools/update_golden.py [build-dir]"""
import re
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
run = subprocess.run([f"{build}/tests/golden_test"], capture_output=True, text=True)
key = re.compile(r"\{(\d+), Rate::(\w+), (\w+), Loss::(\w+),")
fresh = {}
for line in run.stdout.splitlines():
    m = re.search(r"now: (\{.*\},)", line)
    if m:
        row = m.group(1)
        fresh[key.match(row).groups()] = row
path = "tests/golden_test.cpp"
lines = open(path).read().split("\n")
changed = 0
for i, line in enumerate(lines):
    m = key.search(line)
    if m and m.groups() in fresh and fresh[m.groups()] not in line:
        indent = line[: len(line) - len(line.lstrip())]
        lines[i] = indent + fresh[m.groups()]
        changed += 1
open(path, "w").write("\n".join(lines))
print(f"updated {changed} rows")
