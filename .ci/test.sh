#!/usr/bin/env bash
# Installs what the build needs (Debian), configures, builds and runs every test.
#   bash .ci/test.sh                 Release build in build/
#   bash .ci/test.sh asan            AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   bash .ci/test.sh count           operator-counting build in build-count/
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=$(nproc 2>/dev/null || echo 2)
case "$flavour" in
  release) dir=build;       flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir=build-asan;  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARK_SANITIZE=ON -DLARK_BUILD_BENCH=OFF) ;;
  count)   dir=build-count; flags=(-DCMAKE_BUILD_TYPE=Release -DLARK_COUNT_OPS=ON -DLARK_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan|count]" >&2; exit 2 ;;
esac
bash .ci/install_deps.sh base tool
# Every option the flavour depends on is given, so a build directory configured
# otherwise before (say without tests) is brought back to what this script tests.
base=(-DLARK_WERROR=ON -DLARK_BUILD_TESTS=ON -DLARK_SANITIZE=OFF -DLARK_COUNT_OPS=OFF -DLARK_SIMD=ON
      -DLARK_CHECK_FAST=OFF -DLARK_BUILD_PROGRAMS=ON)
cmake -S . -B "$dir" "${base[@]}" "${flags[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
