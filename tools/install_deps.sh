#!/usr/bin/env bash
# Installs, from Debian's archive, what building and testing the codec needs,
# when it is missing.
set -euo pipefail
need=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
