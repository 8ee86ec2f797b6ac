#!/usr/bin/env bash
# The WebAssembly package and the listening page: built with emscripten (the
# resampler from Debian's source package), then the node tests and the page in
# headless Chromium, whose decoded speech is also compared with the native `lark
# roundtrip`. The browser test's screenshots are kept in ci-logs/.
set -euo pipefail
dir=build-web
# Debian's nodejs comes without npm, which is a package of its own there; a node
# that brings its own npm has it already.
if ! command -v npm >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 npm >/dev/null
fi
bash web/build.sh "$dir"
# The native program, for the comparison (only its target).
bash .ci/install_deps.sh base tool
cmake -S . -B "$dir-native" -DCMAKE_BUILD_TYPE=Release -DLARK_BUILD_TESTS=OFF -DLARK_BUILD_BENCH=OFF
cmake --build "$dir-native" -j "$(nproc 2>/dev/null || echo 2)" --target lark_tool
LARK_PKG=$dir/web/pkg node --test web/test/node.test.mjs
# puppeteer-core and typescript as pinned by the lock file; no browser is downloaded.
(cd web/test && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts)
LARK_PKG=$dir/web/pkg node --test web/test/package.test.mjs
mkdir -p ci-logs
LARK_PAGE=$dir/web LARK_SCREENSHOTS=ci-logs LARK_NATIVE_TOOL=$dir-native/lark \
  node --test web/test/browser.test.mjs
