#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a while.
#
#   bash tools/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60), counted once the corpus has been loaded;
# targets decoder, encoder, parsers, file_reader, rtp_depacketizer (default all).
# Each corpus grows in build-fuzz/corpus/TARGET, seeded from tests/data/fuzz/TARGET
# and from the encoder's output on the committed clips; a crash, sanitizer report,
# hang or broken invariant is saved in build-fuzz/crashes/TARGET/. Reproduce one
# with: build-fuzz/fuzz/TARGET_fuzzer FILE
# Comparisons are not traced: in this arithmetic-heavy code tracing them makes every run
# about five times slower, and the structured inputs need no help to find the
# few magic values.
# Warnings stay warnings here: the CI builds hold them as errors, and a warning
# that only clang gives must not stop a fuzzing run.
# Environment: FUZZ_BUILD (build folder), FUZZ_FORK (parallel worker processes
# per target, default 1), FUZZ_ARGS (more libFuzzer options).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder encoder parsers file_reader rtp_depacketizer)
dir=${FUZZ_BUILD:-build-fuzz}
fork=${FUZZ_FORK:-1}

need=(clang libclang-rt-14-dev cmake make libsndfile1-dev libsoxr-dev pkg-config)
missing=()
for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLARK_WERROR=OFF -DLARK_BUILD_FUZZ=ON -DLARK_SANITIZE=ON -DLARK_BUILD_TESTS=OFF -DLARK_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp" >/dev/null
build_targets=(lark_fuzz_seeds)
for t in "${targets[@]}"; do build_targets+=("${t}_fuzzer"); done
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${build_targets[@]}"

seeds="$dir/seeds"
rm -rf "$seeds"
"$dir/fuzz/lark_fuzz_seeds" "$seeds" samples/speech.raw tests/data/*.raw

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  crashes="$dir/crashes/$t"
  mkdir -p "$corpus" "$crashes" "$seeds/$t"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
        -print_final_stats=1 -artifact_prefix="$crashes/")
  [ "$fork" -gt 1 ] && args+=(-fork="$fork")
  # shellcheck disable=SC2206
  [ -n "${FUZZ_ARGS:-}" ] && args+=(${FUZZ_ARGS})
  echo "== $t: ${seconds} s"
  if ! "$dir/fuzz/${t}_fuzzer" "${args[@]}" "$corpus" "$seeds/$t" "tests/data/fuzz/$t"; then
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs under $dir/crashes/)" >&2
  exit 1
fi
echo "fuzzing found nothing in: ${targets[*]}"
