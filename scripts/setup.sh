#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need. Safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format git
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libicu-dev libglib2.0-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # the core with a tun inbound, built offline from Debian's Go sources (tools/tun-core)
  golang-go golang-v2ray-core-dev golang-gvisor-gvisor-dev golang-github-seiflotfy-cuckoofilter-dev
  golang-starlark-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl ca-certificates
  v2ray xvfb xauth nftables iproute2 procps util-linux psmisc gnome-keyring dbus dbus-x11
  libglib2.0-bin gsettings-desktop-schemas dconf-gsettings-backend libkf5config-bin policykit-1
  pkexec polkitd dpkg-dev
  # the window tests: a window manager that places windows, and a driver for keys and moves
  openbox xdotool
  chromium python3 curl time bc
  # lint (scripts/lint.sh)
  clang-tidy shellcheck
  # the package and its checks (scripts/package.sh, tests/app/package_check.sh)
  help2man lintian desktop-file-utils appstream man-db
  # compiler cache for scripts/build.sh
  ccache
)
# Node.js may come from elsewhere with npm bundled; Debian's own packages only when it is missing.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  else
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core for the page tests (needs npm from above).
bash "$(dirname "$0")/setup-page-tests.sh"
