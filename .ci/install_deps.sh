#!/usr/bin/env bash
# Installs, from Debian's archive, the packages listed in .ci/packages/*.txt (one
# per line, '#' starts a comment) that are missing: one `apt-get update`, one
# install. `bash .ci/install_deps.sh base` installs only the lists named.
set -euo pipefail
cd "$(dirname "$0")"
lists=()
if [ $# -gt 0 ]; then
  for l in "$@"; do lists+=("packages/$l.txt"); done
else
  lists=(packages/*.txt)
fi
missing=()
for p in $(sed 's/#.*//' "${lists[@]}" | tr -s ' \t' '\n' | sort -u); do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
