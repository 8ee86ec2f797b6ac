#!/usr/bin/env bash
# The test suite (with the fuzz-replay corpus) in the checking build: every kernel
# call runs its fast form and its literal operator form and aborts at the first
# difference in output or overflow flag. Then the plain scalar build (no vector
# forms) against the golden vectors.
set -euo pipefail
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-check-fast -DCMAKE_BUILD_TYPE=Release -DLARK_WERROR=ON -DLARK_CHECK_FAST=ON \
  -DLARK_BUILD_BENCH=OFF
cmake --build build-check-fast -j "$jobs"
ctest --test-dir build-check-fast --output-on-failure -j "$jobs" --timeout 600
cmake -S . -B build-scalar -DCMAKE_BUILD_TYPE=Release -DLARK_WERROR=ON -DLARK_SIMD=OFF \
  -DLARK_BUILD_BENCH=OFF
cmake --build build-scalar -j "$jobs"
ctest --test-dir build-scalar --output-on-failure -j "$jobs" --timeout 600
