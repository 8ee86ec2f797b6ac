#!/usr/bin/env bash
# Unpacks the resampler's source (Debian's libsoxr source package, with Debian's
# patches applied) into DIR, once: `bash web/scripts/soxr-source.sh DIR`.
# When apt knows no source packages yet, a deb-src entry mirroring the
# configured binary archive of this Debian release is added first.
set -euo pipefail
dest=$1
if [ -f "$dest/src/soxr.h" ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
apt_lock=(-o DPkg::Lock::Timeout=300)

add_source_entries() {
  local list=/etc/apt/sources.list.d/lark-deb-src.sources
  local src=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src" ]; then
    sed 's/^Types:.*/Types: deb-src/' "$src" | $sudo tee "$list" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/lark-deb-src.list >/dev/null
  else
    echo "soxr-source: no Debian archive configured" >&2
    return 1
  fi
  $sudo apt-get "${apt_lock[@]}" update -qq
}

if ! apt-get source --print-uris libsoxr >/dev/null 2>&1; then add_source_entries; fi
work=$(mktemp -d)
chmod 755 "$work"  # apt fetches as its own user
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq libsoxr >/dev/null)
unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libsoxr-*' | head -n 1)
[ -n "$unpacked" ] || { echo "soxr-source: apt-get source unpacked nothing" >&2; exit 1; }
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$unpacked" "$dest"
