#!/usr/bin/env bash
# Builds a Debian package of the install tree: scripts/package.sh [BUILD_DIR] [OUT_DIR]
# BUILD_DIR (default build, built when it has no application yet) provides the programs, the
# core and its assets and the page (KAVELO_PAGE_DIR names another page directory); the package
# goes to OUT_DIR (default BUILD_DIR) and its path is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
out=${2:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ ! -x "$build/bin/kavelo" ] || [ ! -x "$build/bin/kavelo-cli" ] ||
  [ ! -x "$build/lib/kavelo/kavelo-tun-helper" ]; then
  bash "$root/scripts/build.sh" "$(realpath --relative-to="$root" "$build")"
fi
page=${KAVELO_PAGE_DIR:-$build/share/kavelo/ui}
[ -f "$page/ui.html" ] || { echo "package.sh: no page in $page (ui.html)" >&2; exit 1; }
[ -e "$build/lib/kavelo/kavelo-core" ] || { echo "package.sh: no core in $build/lib/kavelo" >&2; exit 1; }

version=$(sed -n 's/^project(kavelo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
app_id=example.kavelo.client
action=$app_id.tun-helper

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/kavelo_${version}_$arch
usr=$stage/usr
mkdir -p "$usr/bin" "$usr/lib/kavelo" "$usr/share/kavelo" "$usr/share/applications" \
  "$usr/share/icons/hicolor/scalable/apps" "$usr/share/polkit-1/actions" "$stage/DEBIAN"

install -m 0755 "$build/bin/kavelo" "$build/bin/kavelo-cli" "$usr/bin/"
# The privileged helper, the core (Xray, or the launcher with its link to Debian's v2ray) and the
# tun-mode core when built; the asset generator is a build tool.
cp -a "$build/lib/kavelo/." "$usr/lib/kavelo/"
install -m 0755 "$build/lib/kavelo/kavelo-tun-helper" "$usr/lib/kavelo/"
rm -f "$usr/lib/kavelo/kavelo-geo-assets" "$usr/lib/kavelo/tun-core/stamp"
cp -a "$build/share/kavelo/xray" "$usr/share/kavelo/xray"
cp -rL "$page" "$usr/share/kavelo/ui"
install -m 0644 "$build/share/applications/$app_id.desktop" "$usr/share/applications/"
install -m 0644 "$build/share/icons/hicolor/scalable/apps/$app_id.svg" \
  "$usr/share/icons/hicolor/scalable/apps/"
# What software centres show; the manual page of the command-line tool, made from its help.
install -D -m 0644 "$root/packaging/$app_id.metainfo.xml" "$usr/share/metainfo/$app_id.metainfo.xml"
command -v help2man >/dev/null 2>&1 ||
  { echo "package.sh: no help2man (bash scripts/setup.sh installs it)" >&2; exit 1; }
mkdir -p "$usr/share/man/man1"
help2man --no-info --no-discard-stderr --version-string="$version" --section=1 \
  --name="command-line tool of KAVELOVPN" "$build/bin/kavelo-cli" | gzip -9n \
  >"$usr/share/man/man1/kavelo-cli.1.gz"
chmod 0644 "$usr/share/man/man1/kavelo-cli.1.gz"
# The documents every Debian package carries, and the one lintian finding that does not
# apply: the tun-mode core is a Go program, static by design.
doc=$usr/share/doc/kavelo
mkdir -p "$doc" "$usr/share/lintian/overrides"
install -m 0644 "$root/packaging/copyright" "$doc/copyright"
released=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
printf 'kavelo (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "KAVELO <support@kavelo.example>" "$released" | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
if [ -f "$usr/lib/kavelo/tun-core/kavelo-core" ]; then
  printf '%s\n' "# A Go program: static by design." \
    "kavelo: statically-linked-binary [usr/lib/kavelo/tun-core/kavelo-core]" \
    >"$usr/share/lintian/overrides/kavelo"
  chmod 0644 "$usr/share/lintian/overrides/kavelo"
fi
# The installed helper is /usr/lib/kavelo/kavelo-tun-helper, whatever the build tree's own action
# names.
cmake -DIN="$root/src/tun/tun_helper.policy.in" -DOUT="$usr/share/polkit-1/actions/$action.policy" \
  -DKAVELO_HELPER_EXECUTABLE=/usr/lib/kavelo/kavelo-tun-helper -DKAVELO_POLKIT_ACTION="$action" \
  -P "$root/packaging/configure_policy.cmake"
chmod 0644 "$usr/share/polkit-1/actions/$action.policy"

# Executables without their symbols, as Debian ships them.
while IFS= read -r -d '' f; do
  if head -c 4 "$f" | grep -q "^$(printf '\177ELF')"; then
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
  fi
done < <(find "$usr/bin" "$usr/lib/kavelo" -type f -print0)

# Libraries from what the executables link; the programs the client runs by name.
mkdir -p "$work/debian"
printf 'Source: kavelo\n\nPackage: kavelo\nArchitecture: any\n' >"$work/debian/control"
elves=("$usr/bin/kavelo" "$usr/bin/kavelo-cli" "$usr/lib/kavelo/kavelo-tun-helper")
for f in "$usr/lib/kavelo/kavelo-core-launcher" "$usr/lib/kavelo/tun-core/kavelo-core"; do
  [ -f "$f" ] && [ ! -L "$f" ] && elves+=("$f")
done
shlibs=$(cd "$work" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
depends="$shlibs, iproute2, nftables, pkexec | policykit-1"
if [ "$(readlink "$usr/lib/kavelo/v2ray/kavelo-core" 2>/dev/null)" = /usr/bin/v2ray ]; then
  depends="$depends, v2ray"
fi
size=$(du -sk "$usr" | cut -f1)
cat >"$stage/DEBIAN/control" <<CONTROL
Package: kavelo
Version: $version
Architecture: $arch
Maintainer: KAVELO <support@kavelo.example>
Installed-Size: $size
Depends: $depends
Recommends: gnome-keyring, gsettings-desktop-schemas
Section: net
Priority: optional
Homepage: https://kavelo.example
Description: KAVELOVPN desktop VPN client
 Imports a subscription, shows its servers with their latency and connects
 through the desktop's system proxy or through a tun device set up by a
 privileged helper.
CONTROL

deb=$out/kavelo_${version}_$arch.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
