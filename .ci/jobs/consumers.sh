#!/usr/bin/env bash
# The installed package as an embedder sees it: cmake --install into a staging
# prefix, then a C99 program built through pkg-config and a C++ program built
# through find_package(Lark), both from outside the tree, code the sample at
# both rates, DTX off and on, without and with lost frames; their records must
# equal the installed larksend's and their speech the installed larkhear's,
# byte for byte. Then the library's ABI is compared with its baseline.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=build-consumers
stage=$PWD/$dir/stage
jobs=$(nproc 2>/dev/null || echo 2)
rm -rf "$dir"
# With debug information: the ABI check reads the types of the exported functions.
cmake -S . -B "$dir/lark" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARK_WERROR=ON -DLARK_BUILD_TESTS=OFF \
  -DLARK_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$stage"
cmake --build "$dir/lark" -j "$jobs"
cmake --install "$dir/lark"

# From outside the tree: nothing of the source or build tree is on any path.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/consumers/c99_consumer.c "$work/"
cp -r tests/consumers/cpp "$work/cpp"
export PKG_CONFIG_PATH=$stage/lib/pkgconfig:$stage/lib/x86_64-linux-gnu/pkgconfig
libdir=$(pkg-config --variable=libdir lark)
echo "lark $(pkg-config --modversion lark): $(pkg-config --cflags --libs lark)"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/c99_consumer" "$work/c99_consumer.c" \
  $(pkg-config --cflags --libs lark) -Wl,-rpath,"$libdir"
cmake -S "$work/cpp" -B "$work/cpp/build" -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_BUILD_RPATH="$libdir"
cmake --build "$work/cpp/build"
readelf -d "$work/c99_consumer" | grep -q 'liblark.so.0' || { echo "c99_consumer is not linked to liblark.so.0"; exit 1; }

# The golden vectors of the sample (tests/golden_test.cpp): FNV-1a of records
# and speech, for the runs they cover.
cat >"$work/fnv1a.c" <<'C'
#include <stdio.h>
int main(void) {
  unsigned long long h = 14695981039346656037ull;
  int c;
  while ((c = getchar()) != EOF) h = (h ^ (unsigned)c) * 1099511628211ull;
  printf("%016llx\n", h);
  return 0;
}
C
cc -O2 -o "$work/fnv1a" "$work/fnv1a.c"
declare -A golden=(
  ["8000 0 0"]="21dbf025eda99783 2765429263ccfb8f"
  ["11800 0 0"]="031486d729ed0b71 0e86aabd78974d8a"
  ["8000 1 0"]="c15be8a089dd7895 735c3066478cecab"
)

sample=samples/speech.raw
failures=0
for rate in 8000 11800; do
  word=$([ $rate = 8000 ] && echo 1 || echo 2)
  for dtx in 0 1; do
    "$stage/bin/larksend" "$sample" "$work/ref.bit" $dtx $word >/dev/null
    for loss in 0 10; do
      for consumer in "$work/c99_consumer" "$work/cpp/build/cpp_consumer"; do
        name="$(basename "$consumer") rate $rate dtx $dtx loss $loss"
        "$consumer" $rate $dtx $loss "$sample" "$work/out.bit" "$work/lossy.bit" "$work/out.raw"
        "$stage/bin/larkhear" "$work/lossy.bit" "$work/ref.raw" >/dev/null
        want=${golden["$rate $dtx $loss"]:-}
        got="$("$work/fnv1a" <"$work/out.bit") $("$work/fnv1a" <"$work/out.raw")"
        if [ -n "$want" ] && [ "$got" != "$want" ]; then
          echo "DIFFERENT from the golden vectors: $name ($got, want $want)"
          failures=$((failures + 1))
        elif cmp -s "$work/out.bit" "$work/ref.bit" && cmp -s "$work/out.raw" "$work/ref.raw"; then
          echo "identical: $name ($(stat -c %s "$work/out.bit") record bytes, $(stat -c %s "$work/out.raw") speech bytes${want:+, golden vectors})"
        else
          echo "DIFFERENT: $name"
          failures=$((failures + 1))
        fi
      done
    done
  done
done
[ $failures = 0 ] || { echo "consumers: $failures runs differ from larksend/larkhear"; exit 1; }

bash tools/abi_check.sh "$stage"
echo "consumers: 16 runs identical to larksend/larkhear"
