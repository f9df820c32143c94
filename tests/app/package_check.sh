#!/bin/sh
# package_check.sh BUILD_DIR SOURCE_DIR
# Builds the .deb from the build tree, checks its file list and its polkit action, unpacks it
# into a temporary root and starts the application from there (snapshot mode).
set -eu
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package_check: FAIL: $*"; exit 1; }

if [ ! -f "$build/share/kavelo/ui/ui.html" ]; then
    export KAVELO_PAGE_DIR="$src/tests/app/page"
fi
deb=$(bash "$src/scripts/package.sh" "$build" "$tmp")
[ -f "$deb" ] || fail "no package"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/files"
for want in /usr/bin/kavelo /usr/bin/kavelo-cli /usr/lib/kavelo/kavelo-core \
    /usr/lib/kavelo/kavelo-tun-helper \
    /usr/share/kavelo/xray/geoip.dat /usr/share/kavelo/xray/geosite.dat \
    /usr/share/kavelo/ui/ui.html /usr/share/kavelo/ui/shim.js /usr/share/kavelo/ui/linux.js \
    /usr/share/applications/example.kavelo.client.desktop \
    /usr/share/icons/hicolor/scalable/apps/example.kavelo.client.svg \
    /usr/share/polkit-1/actions/example.kavelo.client.tun-helper.policy; do
    grep -qx "$want" "$tmp/files" || fail "$want is not in the package"
done
[ -d "$build/lib/kavelo/tun-core" ] && ! grep -q '^/usr/lib/kavelo/tun-core/kavelo-core$' "$tmp/files" &&
    fail "the tun-mode core is not in the package"
dpkg-deb -f "$deb" Depends | grep -q 'libwebkit2gtk-4.1-0' || fail "dependencies not declared"

dpkg -x "$deb" "$tmp/root"
policy=$tmp/root/usr/share/polkit-1/actions/example.kavelo.client.tun-helper.policy
grep -q 'exec.path">/usr/lib/kavelo/kavelo-tun-helper<' "$policy" || fail "the polkit action names $(grep exec.path "$policy")"
grep -qx 'MimeType=x-scheme-handler/kavelo;x-scheme-handler/kaveloapp;' \
    "$tmp/root/usr/share/applications/example.kavelo.client.desktop" || fail "no link schemes"
# The unpacked core runs a configuration check.
printf '{"outbounds":[{"protocol":"freedom"}]}' >"$tmp/core.json"
"$tmp/root/usr/lib/kavelo/kavelo-core" run -test -c "$tmp/core.json" >"$tmp/core.out" 2>&1 ||
    fail "the unpacked core does not run: $(cat "$tmp/core.out")"
KV_APP_ROOT=$tmp/root/usr KV_SNAPSHOT_NAME=unpacked sh "$src/tests/app/app_window.sh" snapshot \
    "$build" "$src"
echo "package_check: $(basename "$deb") passed"
