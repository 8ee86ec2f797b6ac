#!/usr/bin/env bash
# Configures, builds and runs every test.
#   bash tools/test.sh                 Release build in build/
#   bash tools/test.sh asan            AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   bash tools/test.sh count           operator-counting build in build-count/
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
cmake -S . -B "$dir" -DLARK_WERROR=ON "${flags[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
