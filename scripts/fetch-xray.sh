#!/usr/bin/env bash
# Puts a core into a build or install tree: scripts/fetch-xray.sh [DIR]   (default: build)
#   DIR/lib/kavelo/kavelo-core           the core
#   DIR/share/kavelo/xray/geoip.dat, geosite.dat
# An Xray executable from $XRAY_BIN or PATH is copied in, with the asset files found in
# $XRAY_ASSETS, beside the executable, /usr/local/share/xray or /usr/share/xray. Without one,
# the compatibility launcher (tools/core-launcher) serves, in front of v2ray-core 4 built from
# Debian's Go sources with a tun inbound (tools/tun-core, into DIR/lib/kavelo/tun-core/), or of
# Debian's v2ray 4 itself. Asset files that are not found are generated (tools/geo-assets).
# Nothing is rewritten or rebuilt that is already right, so running it after every build costs
# next to nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
lib=$dir/lib/kavelo
assets=$dir/share/kavelo/xray
mkdir -p "$lib" "$assets"

# Copies $1 to $2 unless $2 already is a file with the same bytes; replaces atomically.
put() {
  if [ -f "$2" ] && [ ! -L "$2" ] && cmp -s "$1" "$2"; then return 0; fi
  cp "$1" "$2.tmp.$$"
  chmod "$3" "$2.tmp.$$"
  mv -f "$2.tmp.$$" "$2"
}
# Makes $2 a symbolic link to $1 unless it already is one.
link() {
  if [ -L "$2" ] && [ "$(readlink "$2")" = "$1" ]; then return 0; fi
  ln -sfn "$1" "$2.tmp.$$"
  mv -Tf "$2.tmp.$$" "$2"
}

xray=${XRAY_BIN:-}
if [ -n "$xray" ] && [ ! -x "$xray" ]; then
  echo "fetch-xray.sh: XRAY_BIN=$xray is not an executable file" >&2
  exit 1
fi
[ -n "$xray" ] || xray=$(command -v xray || true)

found_assets=
if [ -n "$xray" ]; then
  put "$xray" "$lib/kavelo-core" 755
  for d in "${XRAY_ASSETS:-}" "$(dirname "$(readlink -f "$xray")")" /usr/local/share/xray \
    /usr/share/xray; do
    if [ -n "$d" ] && [ -f "$d/geoip.dat" ] && [ -f "$d/geosite.dat" ]; then
      put "$d/geoip.dat" "$assets/geoip.dat" 644
      put "$d/geosite.dat" "$assets/geosite.dat" 644
      found_assets=$d
      break
    fi
  done
else
  v2ray=/usr/bin/v2ray
  if [ ! -x "$v2ray" ]; then
    echo "fetch-xray.sh: no core: neither an Xray executable (XRAY_BIN or PATH) nor $v2ray" \
      "(bash scripts/setup.sh installs it)" >&2
    exit 1
  fi
  if [ ! -x "$lib/kavelo-core-launcher" ]; then
    echo "fetch-xray.sh: $lib/kavelo-core-launcher is missing: build the tree first" >&2
    exit 1
  fi
  # The launcher execs the core through a file or link of the same name, so the core's process
  # keeps the name kavelo-core.
  mkdir -p "$lib/v2ray"
  link "$v2ray" "$lib/v2ray/kavelo-core"
  bash "$root/scripts/build-tun-core.sh" "$dir"
  link kavelo-core-launcher "$lib/kavelo-core"
fi

if [ -z "$found_assets" ]; then
  gen=$lib/kavelo-geo-assets
  if [ ! -x "$gen" ]; then
    echo "fetch-xray.sh: $gen is missing: build the tree first" >&2
    exit 1
  fi
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  "$gen" "$tmp"
  put "$tmp/geoip.dat" "$assets/geoip.dat" 644
  put "$tmp/geosite.dat" "$assets/geosite.dat" 644
fi
