#!/usr/bin/env bash
# Whole pipelines through gst-launch-1.0, compared byte for byte with what the
# library gives for the same stream (lark_reference) and, when given, with the
# lark tool.
#   pipelines.sh LARK_REFERENCE SAMPLE.raw WORKDIR [LARK_TOOL]
# GST_PLUGIN_PATH must name the folder of libgstlark.so.
set -euo pipefail
ref=$1
sample=$2
work=$3
tool=${4:-}
rm -rf "$work" && mkdir -p "$work" && cd "$work"
failures=0

check() {  # check NAME GOT WANT [BYTES]: GOT equals WANT (or its first BYTES bytes)
  local name=$1 got=$2 want=$3 bytes=${4:-}
  local size
  size=$(stat -c %s "$got")
  if [ -n "$bytes" ] && [ "$size" -ne "$bytes" ]; then
    echo "FAIL $name: $size bytes, expected $bytes"; failures=$((failures + 1)); return
  fi
  if [ -z "$bytes" ] && [ "$size" -ne "$(stat -c %s "$want")" ]; then
    echo "FAIL $name: $size bytes, expected $(stat -c %s "$want")"; failures=$((failures + 1)); return
  fi
  if cmp -s -n "$size" "$got" "$want"; then echo "ok   $name"; else
    echo "FAIL $name: $(cmp -n "$size" "$got" "$want" | head -1)"; failures=$((failures + 1)); fi
}
launch() { gst-launch-1.0 -q "$@" >launch.log 2>&1 || { cat launch.log; return 1; }; }

# Trailing untransmitted frames of a .lark file: a stream over RTP ends with the
# last packet, so its decoded speech is that much shorter.
trailing_untransmitted() {
  python3 - "$1" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
pos, kinds = 16, []
sizes = {0: 1, 1: 3, 2: 11, 3: 16, 4: 1}
while pos < len(d):
    k = d[pos] >> 5
    kinds.append(k)
    pos += sizes[k]
n = 0
while kinds and kinds[-1] == 0:
    kinds.pop(); n += 1
print(n)
PY
}

"$ref" wav "$sample" in.wav
head -c 32000 "$sample" > clip.raw    # 2 s (16000 bytes a second) for the real-time network run
"$ref" wav clip.raw clip.wav

for mode in "11800 1" "8000 0" "8000 1"; do
  set -- $mode
  rate=$1 dtx=$2
  tag="${rate}-dtx$dtx"
  "$ref" code "$sample" "want-$tag.raw" "$rate" "$dtx" - "want-$tag.lark"
  dtxprop=$([ "$dtx" = 1 ] && echo true || echo false)

  # The encoder and the file writer give the file the library makes; a
  # .lark file found by its type decodes through decodebin to the same speech.
  launch filesrc location=in.wav ! wavparse ! larkenc bitrate="$rate" dtx="$dtxprop" \
    ! larkmux ! filesink location="got-$tag.lark"
  check "larkenc ! larkmux ($tag)" "got-$tag.lark" "want-$tag.lark"
  launch filesrc location="want-$tag.lark" ! decodebin ! audio/x-raw,format=S16LE \
    ! filesink location="got-$tag-file.raw"
  check "filesrc x.lark ! decodebin ($tag)" "got-$tag-file.raw" "want-$tag.raw"

  # The lark tool makes the same file and decodes it to the same speech.
  if [ -n "$tool" ]; then
    kbits=$([ "$rate" = 11800 ] && echo 11.8 || echo 8.0)
    "$tool" encode -q --bitrate "$kbits" $([ "$dtx" = 1 ] && echo --dtx) in.wav "tool-$tag.lark"
    check "lark encode = larkenc ! larkmux ($tag)" "tool-$tag.lark" "got-$tag.lark"
    "$tool" decode -q --output-format raw "got-$tag.lark" "tool-$tag.raw"
    check "lark decode = decodebin ($tag)" "tool-$tag.raw" "got-$tag-file.raw"
  fi

  # Over RTP, two frames per packet: the same speech, up to the end of the
  # last packet.
  tail=$(trailing_untransmitted "want-$tag.lark")
  bytes=$(( $(stat -c %s "want-$tag.raw") - tail * 160 ))
  launch filesrc location=in.wav ! wavparse ! larkenc bitrate="$rate" dtx="$dtxprop" \
    ! rtplarkpay frames-per-packet=2 ! rtplarkdepay ! larkdec ! filesink location="got-$tag-rtp.raw"
  check "larkenc ! rtplarkpay ! rtplarkdepay ! larkdec ($tag)" "got-$tag-rtp.raw" "want-$tag.raw" "$bytes"
done

# gst-discoverer-1.0 describes a .lark file: its stream and its exact duration
# (one record per 10 ms, counted by the parser before it prerolls).
if command -v gst-discoverer-1.0 >/dev/null; then
  frames=$(( $(stat -c %s want-11800-dtx1.raw) / 160 ))
  duration=$(printf '0:%02d:%02d.%09d' $((frames / 6000)) $((frames / 100 % 60)) $((frames % 100 * 10000000)))
  gst-discoverer-1.0 -t 120 want-11800-dtx1.lark > discoverer.txt 2>&1 || true
  if grep -q "audio/x-lark" discoverer.txt && grep -q "Sample rate: 8000" discoverer.txt \
     && grep -q "Duration: $duration\$" discoverer.txt && grep -q "Seekable: yes" discoverer.txt; then
    echo "ok   gst-discoverer-1.0 x.lark ($duration)"
  else
    echo "FAIL gst-discoverer-1.0 x.lark (expected Duration: $duration):"; cat discoverer.txt
    failures=$((failures + 1))
  fi
fi

# Packets lost on the way: the decoded speech keeps its full duration.
launch filesrc location=in.wav ! wavparse ! larkenc bitrate=11800 dtx=true \
  ! rtplarkpay frames-per-packet=2 ! identity drop-probability=0.05 \
  ! rtplarkdepay ! larkdec ! filesink location=got-loss.raw
want_bytes=$(( $(stat -c %s want-11800-dtx1.raw) - $(trailing_untransmitted want-11800-dtx1.lark) * 160 ))
got_bytes=$(stat -c %s got-loss.raw)
# (shorter only by the frames of lost packets at the very end)
if [ "$got_bytes" -le "$want_bytes" ] && [ "$got_bytes" -ge $((want_bytes - 3 * 2 * 160)) ]; then
  echo "ok   5 % packet loss keeps the duration ($got_bytes of $want_bytes bytes)"
else
  echo "FAIL 5 % packet loss: $got_bytes bytes, expected $want_bytes"; failures=$((failures + 1))
fi

# Over UDP on the loopback, through a jitter buffer, in real time. No sleeps:
# the sender starts once the receiver's socket is bound (datagrams wait there
# until the receiver plays), and the receiver ends by itself after the
# sender's last packet (their number comes from the same pipeline into
# files), so a loaded machine makes this slower, not flaky.
"$ref" code clip.raw want-clip.raw 11800 1 - want-clip.lark
send=(filesrc location=clip.wav ! wavparse ! larkenc bitrate=11800 dtx=true
  ! rtplarkpay frames-per-packet=2)
launch "${send[@]}" ! multifilesink location=packet-%05d.rtp
packets=$(find . -name 'packet-*.rtp' | wc -l)
udp_bound() {  # udp_bound PORT: some socket of this machine is bound to PORT
  awk -v port=":$(printf %04X "$1")\$" 'NR > 1 && $2 ~ port { found = 1 } END { exit !found }' \
    /proc/net/udp
}
port=$(( 20000 + RANDOM % 20000 ))
while udp_bound $port; do port=$(( 20000 + RANDOM % 20000 )); done
timeout -s INT 120 gst-launch-1.0 -q -e udpsrc address=127.0.0.1 port=$port num-buffers="$packets" \
  caps="application/x-rtp,media=audio,clock-rate=8000,encoding-name=LARK,payload=96" \
  ! rtpjitterbuffer latency=100 ! rtplarkdepay ! larkdec ! filesink location=got-udp.raw \
  >udp-recv.log 2>&1 &
receiver=$!
for _ in $(seq 1200); do
  udp_bound $port && break
  kill -0 $receiver 2>/dev/null || break
  sleep 0.05
done
launch "${send[@]}" ! udpsink host=127.0.0.1 port=$port sync=true
wait $receiver || { echo "receiver of $packets packets on port $port:"; cat udp-recv.log; }
bytes=$(( $(stat -c %s want-clip.raw) - $(trailing_untransmitted want-clip.lark) * 160 ))
check "udpsink ! udpsrc ! rtpjitterbuffer (11800, dtx)" got-udp.raw want-clip.raw "$bytes"

[ $failures -eq 0 ] || { echo "$failures pipeline checks failed"; exit 1; }
