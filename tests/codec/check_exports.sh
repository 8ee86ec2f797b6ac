#!/bin/sh
# The shared library exports exactly the public interface: every lark_ function
# declared in the installed headers, and the C++ symbols listed in
# exported_cpp_symbols.txt (demangled), nothing else.
#   check_exports.sh LIBRARY INCLUDE_DIR CPP_LIST
set -eu
lib=$1 include=$2 cpp_list=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --defined-only --demangle "$lib" | awk '$2 != "A"' | cut -d' ' -f3- | sed 's/@@*LARK_[0-9]*$//' | sort -u >"$tmp/actual"
grep -hoE '^(LARK_EXPORT )?[A-Za-z_][A-Za-z0-9_ ]*[ *]+lark_[a-z0-9_]+\(' "$include"/lark/*.h |
  grep -oE 'lark_[a-z0-9_]+' | sort -u >"$tmp/c"
sort -u "$cpp_list" | cat "$tmp/c" - | sort -u >"$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/actual" >"$tmp/diff"; then
  echo "liblark exports differ from the public interface (- declared but not exported, + exported but not public):"
  cat "$tmp/diff"
  exit 1
fi
echo "liblark exports $(wc -l <"$tmp/actual") symbols, exactly the public interface"
