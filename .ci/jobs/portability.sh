#!/usr/bin/env bash
# The same bits everywhere: the golden vectors, the stream comparisons of the codec
# tests and the byte formats' tests, built by GCC and Clang at -O0 and -O3 on this
# machine (at -O3 also without the vector kernels), and cross-compiled (static, GoogleTest built from its sources) for
# AArch64, 32-bit x86 and big-endian s390x, which run under qemu-user; on AArch64
# also as the checking build (every kernel call against its literal form).
# Every build lives in build-port-<name>/ with its log in build-port-<name>/port.log.
#   bash .ci/jobs/portability.sh [NAME...]     some builds only (default all)
set -uo pipefail
cd "$(dirname "$0")/../.."

# The test programs each build runs: what defines the output, and every parser
# of a byte format (their files and packets must not depend on the byte order).
tests=(golden_test codec_test bitstream_test fuzz_replay_test basic_ops_test extended_ops_test
       filters_test kernels_test c_api_test file_format_test rtp_payload_test)

common=(-G Ninja -DLARK_WERROR=ON -DLARK_BUILD_BENCH=OFF)
cross() {  # cross <cmake processor> <gnu triplet> <qemu>
  echo "-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=$1 -DCMAKE_C_COMPILER=$2-gcc"
  echo "-DCMAKE_CXX_COMPILER=$2-g++ -DCMAKE_CROSSCOMPILING_EMULATOR=$3 -DCMAKE_EXE_LINKER_FLAGS=-static"
  echo "-DLARK_GTEST_SOURCE_DIR=/usr/src/googletest -DCMAKE_BUILD_TYPE=Release"
}
declare -A config runner
config[gcc-O0]="-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0"
config[gcc-O3]="-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release"
config[clang-O0]="-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0"
config[clang-O3]="-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release"
config[gcc-O3-scalar]="-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -DLARK_SIMD=OFF"
config[clang-O3-scalar]="-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DLARK_SIMD=OFF"
config[aarch64]=$(cross aarch64 aarch64-linux-gnu qemu-aarch64)
config[aarch64-check]="${config[aarch64]} -DLARK_CHECK_FAST=ON"
config[i686]=$(cross i686 i686-linux-gnu qemu-i386)
config[s390x]=$(cross s390x s390x-linux-gnu qemu-s390x)
runner[aarch64]=qemu-aarch64
runner[aarch64-check]=qemu-aarch64
declare -A only
only[aarch64-check]="golden_test codec_test kernels_test fuzz_replay_test"
runner[i686]=qemu-i386
runner[s390x]=qemu-s390x

names=("$@")
[ ${#names[@]} -gt 0 ] || names=(gcc-O0 gcc-O3 clang-O0 clang-O3 gcc-O3-scalar clang-O3-scalar aarch64 aarch64-check i686 s390x)
cores=$(nproc 2>/dev/null || echo 2)
per_build=$(( cores / ${#names[@]} > 2 ? cores / ${#names[@]} : 2 ))

build_and_test() {
  local name=$1 dir=build-port-$1 t bin
  local -a run=("${tests[@]}")
  [ -z "${only[$name]:-}" ] || read -ra run <<<"${only[$name]}"
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" "${common[@]}" ${config[$name]} || return 1
  cmake --build "$dir" -j "$per_build" --target "${run[@]}" || return 1
  for t in "${run[@]}"; do
    bin=$(find "$dir/tests" -name "$t" -type f -perm -u+x | head -n 1)
    [ -n "$bin" ] || { echo "$name: $t was not built"; return 1; }
    echo "== $name: $t"
    ${runner[$name]:-} "$bin" --gtest_brief=1 || return 1
  done
}

start=$(date +%s)
for name in "${names[@]}"; do
  [ -n "${config[$name]:-}" ] || { echo "unknown build $name" >&2; exit 2; }
  rm -rf "build-port-$name"
  mkdir -p "build-port-$name"
  ( build_and_test "$name" >"build-port-$name/port.log" 2>&1; echo $? >"build-port-$name/port.status" ) &
done
wait
status=0
for name in "${names[@]}"; do
  if [ "$(cat "build-port-$name/port.status")" = 0 ]; then
    echo "identical: $name"
  else
    status=1
    echo "FAILED: $name (last lines of build-port-$name/port.log)"
    tail -n 60 "build-port-$name/port.log"
  fi
done
echo "portability: $(( $(date +%s) - start )) s"
exit $status
