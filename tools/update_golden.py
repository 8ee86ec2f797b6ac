#!/usr/bin/env python3
"""Rewrites the golden table of tests/golden_test.cpp with the values the current
build produces. Run only for an intended change of behaviour, and say why in the
commit.   python3 tools/update_golden.py [build-dir]"""
import re
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build"
run = subprocess.run([f"{build}/tests/golden_test"], capture_output=True, text=True)
rows = []
for line in run.stdout.splitlines():
    m = re.search(r"now: (\{.*\},)", line)
    if m and m.group(1) not in rows:
        rows.append(m.group(1))
if not rows:
    print("golden_test reports no differences")
    sys.exit(0)
path = "tests/golden_test.cpp"
src = open(path).read()
start = src.index("const std::vector<Golden> table = {") + len("const std::vector<Golden> table = {")
end = src.index("};", start)
body = "".join(f"\n      {r}" for r in rows) + "\n  "
open(path, "w").write(src[:start] + body + src[end:])
print(f"updated {len(rows)} rows")
