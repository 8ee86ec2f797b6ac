#!/usr/bin/env bash
# Builds the lark tool and codes a WAV sample with it: encode, decode, and a short
# report of what came out.
#   bash tools/demo.sh [speech.wav]
# Without an argument the committed clip samples/speech.raw (8 s of synthesized
# English speech, 16-bit 8 kHz) is wrapped into out/speech.wav first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/install_deps.sh base tool
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target lark_tool >/dev/null
mkdir -p out

le() {  # le VALUE BYTES: VALUE as BYTES little-endian bytes
  local v=$1 i
  for ((i = 0; i < $2; i++)); do printf "\\x$(printf %02x $(((v >> (8 * i)) & 255)))"; done
}
if [ $# -gt 0 ]; then
  input=$1
else
  input=out/speech.wav
  bytes=$(stat -c %s samples/speech.raw)
  { printf 'RIFF'; le $((bytes + 36)) 4; printf 'WAVEfmt '; le 16 4; le 1 2; le 1 2; le 8000 4; le 16000 4
    le 2 2; le 16 2; printf 'data'; le "$bytes" 4; cat samples/speech.raw; } >"$input"
fi
name=$(basename "$input")
name=${name%.*}
./build/lark encode -q --bitrate 8.0 "$input" "out/$name.lark"
./build/lark decode -q "out/$name.lark" "out/$name.decoded.wav"
# 16-bit samples of a 44-byte-header WAV file, from sample $2 on.
samples() { tail -c +$((45 + 2 * ${2:-0})) "$1" | od -An -v -t d2 -w2; }
# Frames of 10 ms: the decoded WAV holds 80 samples (160 bytes) per frame.
frames=$((($(stat -c %s "out/$name.decoded.wav") - 44) / 160))
seconds=$(awk -v f="$frames" 'BEGIN { printf "%.2f", f / 100 }')
# Segmental SNR of the decoded speech against the input, 40 samples later (the
# encoder's look-ahead): 20 ms segments, those more than 40 dB below the loudest
# left out, each limited to -10..60 dB.
segsnr=$(paste <(samples "$input") <(samples "out/$name.decoded.wav" 40) | awk '
  $2 == "" { next }
  { s = $1; e = $1 - $2; sig[int((NR - 1) / 160)] += s * s; err[int((NR - 1) / 160)] += e * e }
  END {
    n = int((NR - 1) / 160) + 1; peak = 0
    for (i = 0; i < n; i++) if (sig[i] > peak) peak = sig[i]
    for (i = 0; i < n; i++) {
      if (sig[i] * 10000 < peak || sig[i] == 0) continue
      snr = 10 * log(sig[i] / (err[i] > 0 ? err[i] : 1e-9)) / log(10)
      if (snr < -10) snr = -10; if (snr > 60) snr = 60
      sum += snr; count++
    }
    printf "%.1f dB over %d segments of 20 ms", (count ? sum / count : 0), count
  }')
echo "input            : $input ($seconds s of speech)"
echo "bit rate         : 8.0 kbit/s, $frames frames of 10 ms"
echo "bitstream        : out/$name.lark, $(stat -c %s "out/$name.lark") bytes;" \
  "$(awk -v b="$(stat -c %s "out/$name.lark")" -v s="$seconds" 'BEGIN { printf "%.0f", b / s }') bytes per second of speech" \
  "(1000 of coded speech, 100 of frame headers)"
echo "segmental SNR    : $segsnr"
echo "                   (how closely the waveform is kept: a speech codec at this rate keeps the"
echo "                   sound rather than the exact waveform, so a few dB is usual; listen to judge)"
echo "decoded speech   : out/$name.decoded.wav (8 kHz WAV, to listen to)"
