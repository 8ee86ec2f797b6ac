#!/usr/bin/env bash
# The GStreamer plugin: its element tests and whole pipelines (a WAV through
# encoder, RTP and decoder, over UDP, with losses; .lark files through the
# muxer and decodebin), each compared byte for byte with the library.
set -euo pipefail
dir=build-gst
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DLARK_WERROR=ON -DLARK_BUILD_GST=ON \
  -DLARK_BUILD_BENCH=OFF
cmake --build "$dir" -j "$(nproc)" --target gstlark gst_elements_test lark_reference lark_tool
ctest --test-dir "$dir" -R '^gst_' --output-on-failure --timeout 300
