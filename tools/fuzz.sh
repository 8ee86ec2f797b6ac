#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a while; at the end a table gives
# per target the executions, the fuzzed frames and the frames per second.
#
#   bash tools/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60), counted once the corpus has been loaded;
# targets (default all): decoder and encoder (whole streams: depth; the encoder
# input can loop past the detectors' long horizons), decoder_frame and
# encoder_frame (a few frames from deep snapshot states: breadth), parsers,
# file_reader, rtp_depacketizer, kernels (the fast arithmetic kernels against
# their literal forms; no frames), speech_input (the lark tool's audio-file input;
# its frames are the 8 kHz frames read), bitstream_input (the tool's bitstream
# input: serial or packed records, .lark, RTP in pcap).
# Before a release: bash tools/fuzz.sh 1800  (half an hour per target; with
# FUZZ_PARALLEL=1 the targets run side by side, so it takes half an hour).
# Each corpus grows in build-fuzz/corpus/TARGET, seeded from tests/data/fuzz/TARGET
# and from the encoder's output on the committed clips; a crash, sanitizer report,
# hang or broken invariant is saved in build-fuzz/crashes/TARGET/. Reproduce one
# with: build-fuzz/fuzz/TARGET_fuzzer FILE
# Comparisons are not traced: in this arithmetic-heavy code tracing them makes every run
# about five times slower, and the structured inputs need no help to find the
# few magic values.
# Warnings stay warnings here: the CI builds hold them as errors, and a warning
# that only clang gives must not stop a fuzzing run.
# Environment: FUZZ_BUILD (build folder), FUZZ_PARALLEL (1: run the targets side
# by side), FUZZ_FORK (parallel worker processes per target, default 1; the
# frame figures then stay in the workers' logs), FUZZ_ARGS (more libFuzzer
# options), FUZZ_WERROR (ON: warnings stop the build, as in CI).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder decoder_frame encoder encoder_frame parsers file_reader rtp_depacketizer kernels
                                  speech_input bitstream_input)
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
  -DLARK_WERROR="${FUZZ_WERROR:-OFF}" -DLARK_BUILD_FUZZ=ON -DLARK_SANITIZE=ON -DLARK_BUILD_TESTS=OFF -DLARK_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp" >/dev/null
build_targets=(lark_fuzz_seeds)
for t in "${targets[@]}"; do build_targets+=("${t}_fuzzer"); done
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${build_targets[@]}"

seeds="$dir/seeds"
rm -rf "$seeds"
"$dir/fuzz/lark_fuzz_seeds" "$seeds" samples/speech.raw tests/data/*.raw

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs="$dir/logs"
mkdir -p "$logs"
fuzz_one() {
  local t=$1 corpus="$dir/corpus/$1" crashes="$dir/crashes/$1"
  mkdir -p "$corpus" "$crashes" "$seeds/$t"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
              -print_final_stats=1 -artifact_prefix="$crashes/")
  [ "$fork" -gt 1 ] && args+=(-fork="$fork")
  # shellcheck disable=SC2206
  [ -n "${FUZZ_ARGS:-}" ] && args+=(${FUZZ_ARGS})
  "$dir/fuzz/${t}_fuzzer" "${args[@]}" "$corpus" "$seeds/$t" "tests/data/fuzz/$t" >"$logs/$t.log" 2>&1
  echo $? >"$logs/$t.status"
}
for t in "${targets[@]}"; do
  echo "== $t: ${seconds} s (log in $logs/$t.log)"
  if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then fuzz_one "$t" & else fuzz_one "$t"; fi
done
wait

failed=()
printf '%-14s %10s %12s %12s\n' target executions frames frames/s
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -n 1)
  read -r frames fps < <(sed -n 's/^fuzzed frames: \([0-9]*\) in .* s, \([0-9]*\) frames\/s$/\1 \2/p' "$logs/$t.log" | tail -n 1)
  printf '%-14s %10s %12s %12s\n' "$t" "${runs:-?}" "${frames:-?}" "${fps:-?}"
  if [ "$(cat "$logs/$t.status")" != 0 ]; then
    failed+=("$t")
    tail -n 40 "$logs/$t.log" >&2
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs under $dir/crashes/)" >&2
  exit 1
fi
echo "fuzzing found nothing in: ${targets[*]}"
