#!/usr/bin/env bash
# Builds the WebAssembly package and the listening page, in one command:
#   bash web/build.sh [BUILD_DIR]        (default build-wasm)
# installs what it needs from Debian (.ci/packages/web.txt), unpacks the
# resampler's Debian source package into BUILD_DIR/soxr-src, and builds with
# emscripten. Output: BUILD_DIR/web/index.html (the page, self-contained) and
# BUILD_DIR/web/pkg/ (the npm package lark-codec).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-wasm}
bash .ci/install_deps.sh web
bash web/scripts/soxr-source.sh "$dir/soxr-src"
emcmake cmake -S . -B "$dir" -DLARK_WASM=ON -DLARK_SOXR_SOURCE_DIR="$PWD/$dir/soxr-src"
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"
echo "page: $dir/web/index.html   package: $dir/web/pkg/"
