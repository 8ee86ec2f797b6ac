#!/usr/bin/env bash
# Builds the codec and runs the main job on the committed sample: encode it with
# larksend, decode it with larkhear, and report frames, bit rate and quality.
#   bash tools/demo.sh [speech.raw]
set -euo pipefail
cd "$(dirname "$0")/.."
input=${1:-samples/speech.raw}
bash .ci/install_deps.sh base tool
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLARK_BUILD_DEV_TOOLS=ON >/dev/null
cmake --build build -j "$jobs" --target larksend larkhear lark_quality >/dev/null
mkdir -p out
name=$(basename "$input" .raw)
./build/larksend "$input" "out/$name.bit" 0 1 | tr '\r' '\n' | tail -n 1
./build/larkhear "out/$name.bit" "out/$name.out.raw" | tr '\r' '\n' | grep -c 'Frame:' |
  sed 's/^/records decoded    : /'
echo "bitstream          : out/$name.bit ($(stat -c %s "out/$name.bit") bytes)"
echo "decoded speech     : out/$name.out.raw ($(stat -c %s "out/$name.out.raw") bytes, 16-bit 8 kHz)"
./build/lark_quality "$input" 1
