#!/bin/bash
# Instruction counts per frame of the encoder and decoder at 8.0 and 11.8 kbit/s,
# with DTX off and on, measured with callgrind on samples/speech.raw (or the raw file given as the second
# argument). Counts only what runs inside Encoder::encode and Decoder::decode,
# so start-up and file I/O are left out; the figures depend on the compiler and
# its flags, not on the machine or its load.
#
#   bash tools/callgrind_bench.sh [build_dir] [speech.raw]
#
# build_dir defaults to build-callgrind (configured Release and built here when
# it has no larksend yet).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-callgrind}
speech=${2:-$root/samples/speech.raw}

command -v valgrind >/dev/null || { echo "callgrind_bench: valgrind is not installed" >&2; exit 1; }
if [ ! -x "$build/larksend" ] || [ ! -x "$build/larkhear" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLARK_BUILD_TESTS=OFF \
    -DLARK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j --target larksend larkhear >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bytes=$(stat -c %s "$speech")
frames=$((bytes / 160))  # 80 samples of 2 bytes per 10 ms frame
[ "$frames" -gt 0 ] || { echo "callgrind_bench: $speech holds no whole frame" >&2; exit 1; }

# Total instructions callgrind collected inside the named function.
instructions() {
  local what=$1; shift
  valgrind --tool=callgrind --callgrind-out-file="$work/$what.out" \
    --toggle-collect="$1" "${@:2}" >"$work/$what.log" 2>&1 ||
    { cat "$work/$what.log" >&2; exit 1; }
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/$what.log"
}

printf 'frames: %d (%s)\n' "$frames" "$(basename "$speech")"
# One encode and one decode figure per rate (1: 8.0, 2: 11.8 kbit/s) and DTX
# switch (0: off, 1: on).
for config in "1 0 8.0" "2 0 11.8" "1 1 8.0" "2 1 11.8"; do
  read -r rate dtx label <<<"$config"
  tag=r${rate}d${dtx}
  name="$label kbit/s"
  [ "$dtx" = 1 ] && name="$name, DTX"
  enc=$(instructions "encode-$tag" 'lark::Encoder::encode*' \
    "$build/larksend" "$speech" "$work/bits-$tag" "$dtx" "$rate")
  dec=$(instructions "decode-$tag" 'lark::Decoder::decode*' \
    "$build/larkhear" "$work/bits-$tag" "$work/speech-$tag.out")
  printf 'encode %s: %d instructions/frame\n' "$name" $((enc / frames))
  printf 'decode %s: %d instructions/frame\n' "$name" $((dec / frames))
done
