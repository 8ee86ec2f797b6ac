#!/bin/bash
# Instructions per 10 ms frame of the encoder and decoder, Lark at 8.0 and 11.8
# kbit/s (DTX off and on) beside AMR-NB 12.2 (libopencore-amrnb) and Opus at
# 8 kbit/s (libopus), measured with callgrind in one run on the same speech; and the
# basic operators per frame of the operator-counting build (the machine-independent
# complexity, which counts the literal operator chains). Only what runs inside the
# encode and decode calls is counted, so start-up and file I/O are left out; the
# figures depend on the compiler and its flags, not on the machine or its load.
#
#   bash tools/callgrind_bench.sh [build_dir] [speech.raw]
#
# build_dir defaults to build-callgrind (configured Release and built here). The
# speech defaults to the recorded test clips, twice over (19 s). The peers are left
# out when their packages are missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-callgrind}
speech=${2:-}

command -v valgrind >/dev/null || { echo "callgrind_bench: valgrind is not installed" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLARK_BUILD_TESTS=OFF -DLARK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j --target larksend larkhear >/dev/null
cmake --build "$build" -j --target peer_bench >/dev/null 2>&1 || true
count_build=$build-count
cmake -S "$root" -B "$count_build" -DCMAKE_BUILD_TYPE=Release -DLARK_COUNT_OPS=ON \
  -DLARK_BUILD_TESTS=OFF -DLARK_BUILD_BENCH=OFF -DLARK_BUILD_DEV_TOOLS=ON >/dev/null
cmake --build "$count_build" -j --target lark_complexity >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$speech" ]; then
  speech=$work/speech.raw
  for _ in 1 2; do cat "$root"/tests/data/female_en.raw "$root"/tests/data/male_de.raw; done >"$speech"
fi

bytes=$(stat -c %s "$speech")
frames=$((bytes / 160))  # 80 samples of 2 bytes per 10 ms frame
[ "$frames" -gt 0 ] || { echo "callgrind_bench: $speech holds no whole frame" >&2; exit 1; }

# Instructions per frame callgrind collected inside the functions matching $2 while
# running the rest of the arguments.
per_frame() {
  local what=$1 pattern=$2; shift 2
  valgrind --tool=callgrind --callgrind-out-file="$work/$what.out" \
    --toggle-collect="$pattern" "$@" >"$work/$what.log" 2>&1 ||
    { cat "$work/$what.log" >&2; exit 1; }
  local n
  n=$(sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$work/$what.log")
  echo $((n / frames))
}

# Runs per_frame for the encoder and the decoder at once; prints "enc dec".
lark_files() {
  local tag=$1 rate=$2 dtx=$3
  local enc dec
  enc=$(per_frame "enc-$tag" 'lark::Encoder::encode*' "$build/larksend" "$speech" "$work/bits-$tag" "$dtx" "$rate")
  dec=$(per_frame "dec-$tag" 'lark::Decoder::decode*' "$build/larkhear" "$work/bits-$tag" "$work/out-$tag")
  echo "$enc $dec"
}

peer=$build/bench/peer_bench
columns=("Lark 8.0" "Lark 11.8" "Lark 8.0 DTX" "Lark 11.8 DTX")
enc=() dec=() ops_enc=() ops_dec=()
for config in "1 0" "2 0" "1 1" "2 1"; do
  read -r rate dtx <<<"$config"
  tag=r${rate}d${dtx}
  lark_files "$tag" "$rate" "$dtx" >"$work/$tag.fig" &
done
if [ -x "$peer" ]; then
  per_frame amr-enc 'Encoder_Interface_Encode' "$peer" --once amrnb "$speech" >"$work/amr-enc.fig" &
  per_frame amr-dec 'Decoder_Interface_Decode' "$peer" --once amrnb "$speech" >"$work/amr-dec.fig" &
  per_frame opus-enc 'opus_encode' "$peer" --once opus "$speech" >"$work/opus-enc.fig" &
  per_frame opus-dec 'opus_decode' "$peer" --once opus "$speech" >"$work/opus-dec.fig" &
fi
wait
for tag in r1d0 r2d0 r1d1 r2d1; do
  read -r e d <"$work/$tag.fig"
  enc+=("$e") dec+=("$d")
done
for rate in 1 2; do
  "$count_build/lark_complexity" "$speech" "$rate" >"$work/ops$rate.txt"
  ops_enc+=("$(sed -n 's/^encoder operators\/frame : \([0-9]*\) mean.*/\1/p' "$work/ops$rate.txt")")
  ops_dec+=("$(sed -n 's/^decoder operators\/frame : \([0-9]*\) mean.*/\1/p' "$work/ops$rate.txt")")
done
if [ -x "$peer" ]; then
  columns+=("AMR-NB 12.2" "Opus 8")
  enc+=("$(cat "$work/amr-enc.fig")" "$(cat "$work/opus-enc.fig")")
  dec+=("$(cat "$work/amr-dec.fig")" "$(cat "$work/opus-dec.fig")")
fi

thousands() { awk -v n="$1" 'BEGIN { printf "%.1fk\n", n / 1000 }'; }
row() {
  local label=$1; shift
  printf '| %-28s |' "$label"
  for v in "$@"; do printf ' %13s |' "$v"; done
  printf '\n'
}
printf 'callgrind, instructions per 10 ms frame: %d frames (%s)\n\n' "$frames" "$(basename "$speech")"
row "" "${columns[@]}"
printf '|%s|' "------------------------------"
for _ in "${columns[@]}"; do printf '%s|' "--------------:"; done
printf '\n'
row "encoder" $(for v in "${enc[@]}"; do thousands "$v"; done)
row "decoder" $(for v in "${dec[@]}"; do thousands "$v"; done)
row "encoder basic operators" "$(thousands "${ops_enc[0]}")" "$(thousands "${ops_enc[1]}")"
row "decoder basic operators" "$(thousands "${ops_dec[0]}")" "$(thousands "${ops_dec[1]}")"
