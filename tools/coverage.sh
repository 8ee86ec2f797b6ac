#!/usr/bin/env bash
# Line and branch coverage of src/ reached by the fuzz corpora: builds the library
# and the fuzz entry points with GCC's coverage instrumentation (build-coverage/),
# replays every corpus and reports with gcovr (Debian: gcovr).
#
#   bash tools/coverage.sh [TARGET...]
#
# TARGET: the entry points to replay (default all). Corpora: tests/data/fuzz/TARGET,
# and build-fuzz/corpus/TARGET as well when a fuzzing run has left one (set
# COVERAGE_CORPUS to use another folder of TARGET/ corpora, or "" for the
# committed corpus alone). Prints a summary and the per-file table; the
# annotated sources go to build-coverage/coverage.html.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder decoder_frame encoder encoder_frame parsers file_reader rtp_depacketizer kernels)
dir=build-coverage
extra=${COVERAGE_CORPUS-build-fuzz/corpus}

# A fresh build: notes of objects an earlier layout left behind would be counted.
rm -rf "$dir"
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O0 --coverage" \
  -DLARK_BUILD_FUZZ=ON -DLARK_BUILD_TESTS=OFF -DLARK_BUILD_BENCH=OFF -DLARK_BUILD_PROGRAMS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target lark_fuzz_replay

for t in "${targets[@]}"; do
  corpora=("tests/data/fuzz/$t")
  [ -n "$extra" ] && [ -d "$extra/$t" ] && corpora+=("$extra/$t")
  "$dir/fuzz/lark_fuzz_replay" "$t" "${corpora[@]}"
done

gcovr_args=(-r . --filter 'src/' --object-directory "$dir" --exclude-directories "$dir/CMakeFiles/[0-9.]+" --exclude-throw-branches --exclude-unreachable-branches)
gcovr "${gcovr_args[@]}" --txt - --print-summary
gcovr "${gcovr_args[@]}" --html-details "$dir/coverage.html" >/dev/null
echo "annotated sources: $dir/coverage.html"
