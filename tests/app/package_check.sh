#!/bin/sh
# package_check.sh BUILD_DIR SOURCE_DIR
# Builds the .deb from the build tree, checks its file list and its polkit action, runs lintian
# over it (no errors), validates its desktop entry and its AppStream metainfo, reads its manual
# page, unpacks it into a temporary root and starts the application from there (snapshot mode).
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
    /usr/share/polkit-1/actions/example.kavelo.client.tun-helper.policy \
    /usr/share/metainfo/example.kavelo.client.metainfo.xml /usr/share/man/man1/kavelo-cli.1.gz \
    /usr/share/doc/kavelo/copyright /usr/share/doc/kavelo/changelog.gz; do
    grep -qx "$want" "$tmp/files" || fail "$want is not in the package"
done
[ -d "$build/lib/kavelo/tun-core" ] && ! grep -q '^/usr/lib/kavelo/tun-core/kavelo-core$' "$tmp/files" &&
    fail "the tun-mode core is not in the package"
dpkg-deb -f "$deb" Depends | grep -q 'libwebkit2gtk-4.1-0' || fail "dependencies not declared"

# Errors fail; the warnings are shown.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 ||
    fail "lintian: $(grep -v '^running with root' "$tmp/lintian")"
grep '^[WE]:' "$tmp/lintian" || true

dpkg -x "$deb" "$tmp/root"
desktop-file-validate "$tmp/root/usr/share/applications/example.kavelo.client.desktop" \
    >"$tmp/desktop" 2>&1 || fail "desktop-file-validate: $(cat "$tmp/desktop")"
# --no-net: the URLs of the file are not fetched.
appstreamcli validate --no-net "$tmp/root/usr/share/metainfo/example.kavelo.client.metainfo.xml" \
    >"$tmp/appstream" 2>&1 || fail "appstreamcli validate: $(cat "$tmp/appstream")"
# The manual page renders and names every command of the tool's help.
man -l "$tmp/root/usr/share/man/man1/kavelo-cli.1.gz" >"$tmp/man" 2>&1 || fail "man: $(cat "$tmp/man")"
for cmd in bridge config connect domains parse pick ping reselect routes sysproxy userinfo; do
    grep -qE "kavelo-cli +$cmd" "$tmp/man" || fail "the manual page does not name \"$cmd\""
done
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
