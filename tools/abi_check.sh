#!/usr/bin/env bash
# Compares the ABI of an installed liblark.so (built with debug information,
# which holds the types) with the baseline in abi/: fails
# when an exported function or type changed or disappeared while the SONAME
# stayed the same (additions are compatible). A release that breaks the ABI on
# purpose raises the major version (the SONAME follows it) and records a new
# baseline with --update.
#   tools/abi_check.sh PREFIX            check PREFIX/lib*/liblark.so.*
#   tools/abi_check.sh --update PREFIX   write the baseline from PREFIX
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
if [ "${1:-}" = --update ]; then update=1; shift; fi
prefix=${1:?usage: tools/abi_check.sh [--update] PREFIX}
lib=$(find "$prefix" -name 'liblark.so.*.*' -type f | head -n 1)
[ -n "$lib" ] || { echo "abi_check: no liblark.so in $prefix" >&2; exit 2; }
readelf -S "$lib" | grep -q '\.debug_info' || { echo "abi_check: $lib has no debug information" >&2; exit 2; }
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
baseline=abi/$soname.abi
current=$(mktemp)
trap 'rm -f "$current"' EXIT
abidw --no-corpus-path --headers-dir "$prefix/include/lark" --out-file "$current" "$lib"
if [ $update = 1 ]; then
  install -m 644 "$current" "$baseline"
  echo "abi_check: baseline $baseline written"
  exit 0
fi
if [ ! -f "$baseline" ]; then
  echo "abi_check: $soname has no baseline: a new SONAME (an intended break) records one with --update"
  ls abi/*.abi >/dev/null 2>&1 || exit 1
  exit 0
fi
# Exit status bits: 4 an ABI change, 8 an incompatible one; added symbols alone
# are not reported.
set +e
abidiff --no-added-syms --headers-dir2 "$prefix/include/lark" "$baseline" "$current"
status=$?
set -e
if [ $status -ne 0 ]; then
  echo "abi_check: the ABI of $soname changed (abidiff status $status): keep it, or raise the major version"
  exit 1
fi
echo "abi_check: $soname keeps the ABI of its baseline"
