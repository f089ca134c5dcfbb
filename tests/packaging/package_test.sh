#!/usr/bin/env bash
# package_test.sh BUILD_DIR VERSION: builds the Debian package with CPack, checks its control data
# and dependencies, installs it into a temporary root with dpkg --root, checks the installed files
# and validates the desktop entry and AppStream metainfo there, then removes it and checks that a
# user's data folder is left as it was.
set -uo pipefail
build=$(cd "$1" && pwd) version=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package.
cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$tmp/out"/velmora-client_"$version"_*.deb)
[ ${#debs[@]} = 1 ] || { ls -l "$tmp/out"; fail "expected one velmora-client_${version}_ARCH.deb"; }
deb=${debs[0]}
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Control data: name, version, and the runtime libraries found by dpkg-shlibdeps.
dpkg-deb --info "$deb" >"$tmp/info" || fail "dpkg-deb --info"
cat "$tmp/info"
[ "$(dpkg-deb -f "$deb" Package)" = velmora-client ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed -E 's/ *\([^)]*\)//g; s/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libtorrent-rasterbar2.0 libnotify4 libssl3 libidn2-0; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
# No maintainer scripts: installing and removing touch nothing but the package's own files.
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -vxE '\./|\./control|\./md5sums' || true)
[ -z "$scripts" ] || fail "unexpected control members: $scripts"

# Installed into an empty root (dependencies are the real system's business, not this root's).
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/home/user/.local/share/app.velmora.Client"
touch "$root/var/lib/dpkg/status"
echo '{"listeningPort": 4300}' >"$root/home/user/.local/share/app.velmora.Client/settings.json"
dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null -i "$deb" >"$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; fail "dpkg -i"; }

expected=(
  usr/bin/velmora-client
  usr/share/applications/app.velmora.Client.desktop
  usr/share/metainfo/app.velmora.Client.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/app.velmora.Client.svg
  usr/share/velmora-client/app.velmora.Client-autostart.desktop.in
)
for size in 16 24 32 48 64 128 256 512; do expected+=("usr/share/icons/hicolor/${size}x${size}/apps/app.velmora.Client.png"); done
for f in "${expected[@]}"; do [ -f "$root/$f" ] || fail "not installed: /$f"; done
for size in 16 24 32 48 64 128 256 512; do
  dims=$(file -b "$root/usr/share/icons/hicolor/${size}x${size}/apps/app.velmora.Client.png")
  grep -q "$size x $size" <<<"$dims" || fail "${size}x${size} icon is $dims"
done
[ -x "$root/usr/bin/velmora-client" ] || fail "executable not executable"
"$root/usr/bin/velmora-client" --version | grep -qxF "Velmora Client $version" || fail "installed --version"

entry=$root/usr/share/applications/app.velmora.Client.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -qxF 'Exec="/usr/bin/velmora-client" %U' "$entry" || fail "Exec line: $(grep ^Exec "$entry")"
mime=$(grep ^MimeType= "$entry")
for t in application/x-bittorrent x-scheme-handler/magnet; do grep -qF "$t;" <<<"$mime" || fail "MimeType lacks $t"; done

meta=$root/usr/share/metainfo/app.velmora.Client.metainfo.xml
appstreamcli validate --no-net "$meta" || fail "appstreamcli validate"
newest=$(grep -oE '<release version="[^"]+"' "$meta" | head -1 | sed -E 's/.*"(.*)"/\1/')
[ "$newest" = "$version" ] || fail "newest metainfo release is $newest, the package is $version"
# Every screenshot it names is one kept in the repository (published under that file name).
for url in $(grep -oE '<image[^>]*>[^<]+' "$meta" | sed -E 's/.*>//'); do
  [ -f "$src/packaging/screenshots/$(basename "$url")" ] || fail "screenshot $(basename "$url") is not in packaging/screenshots"
done

# Removal: the package's files go, the user's data stays as it was.
dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null --purge velmora-client >"$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; fail "dpkg --purge"; }
for f in "${expected[@]}"; do [ ! -e "$root/$f" ] || fail "left after removal: /$f"; done
[ "$(cat "$root/home/user/.local/share/app.velmora.Client/settings.json")" = '{"listeningPort": 4300}' ] ||
  fail "user data changed by removal"
echo "package: ok"
