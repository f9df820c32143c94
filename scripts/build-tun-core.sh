#!/usr/bin/env bash
# Builds the core with a tun inbound (tools/tun-core) offline from Debian's Go sources into a
# build or install tree: scripts/build-tun-core.sh DIR   ->   DIR/lib/kavelo/tun-core/kavelo-core
# Skipped when the sources, the Go toolchain and the Go packages are those of the last build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "$1" && pwd)
src=$root/tools/tun-core
out=$dir/lib/kavelo/tun-core
mkdir -p "$out"

if ! command -v go >/dev/null 2>&1; then
  echo "build-tun-core.sh: no Go toolchain (bash scripts/setup.sh installs golang-go)" >&2
  exit 1
fi
# Everything the result depends on, so that a rebuild happens exactly when one of them changes.
stamp=$(
  go version
  dpkg-query -W -f='${Package} ${Version}\n' golang-v2ray-core-dev golang-gvisor-gvisor-dev \
    golang-github-seiflotfy-cuckoofilter-dev golang-starlark-dev 2>/dev/null || true
  cd "$src" && sha256sum -- *.go
)
if [ -x "$out/kavelo-core" ] && [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ]; then
  exit 0
fi

# GOPATH mode over /usr/share/gocode: no network, no module cache. The build cache is the
# user's own (root in CI and every developer have one each), shared by every tree and clone:
# Go keys it by content and -trimpath keeps paths out of it, so the second tree of a run and a
# fresh clone compile nothing again. KAVELO_GO_CACHE names another.
cache=${KAVELO_GO_CACHE:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/kavelo/go-build}
mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] || cache=$dir/go-cache
export GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=$cache GOENV=off GOFLAGS='' \
  GOTOOLCHAIN=local CGO_ENABLED=0
(cd "$src" && go build -trimpath -o "$out/kavelo-core.tmp.$$" .)
mv -f "$out/kavelo-core.tmp.$$" "$out/kavelo-core"
printf '%s\n' "$stamp" >"$out/stamp"
