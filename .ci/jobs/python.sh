#!/usr/bin/env bash
# The Python package: builds the lark program (the tests compare with it) and
# installs larkcodec into a fresh virtual environment of Debian's python3, the
# way python/README.md says, then runs python/tests. Everything in build-python/.
set -euo pipefail
jobs=$(nproc 2>/dev/null || echo 2)
build=build-python
cmake -S . -B "$build/tool" -DCMAKE_BUILD_TYPE=Release -DLARK_WERROR=ON \
  -DLARK_BUILD_TESTS=OFF -DLARK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build/tool" -j "$jobs" --target lark_tool
rm -rf "$build/venv"
/usr/bin/python3 -m venv --system-site-packages "$build/venv"
LARKCODEC_WERROR=1 CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
  "$build/venv/bin/pip" install --no-build-isolation --no-index ./python
# From the repository root, so that the installed package is the one imported.
LARK_TOOL="$PWD/$build/tool/lark" "$build/venv/bin/python" -m pytest -p no:cacheprovider -q python/tests
