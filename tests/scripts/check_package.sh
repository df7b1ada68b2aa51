#!/usr/bin/env bash
# The Debian package that `cpack` made in BUILD_DIR: its name and control fields,
# dependencies that bring the run-time Qt, QML and GStreamer packages and no
# build tools, and exactly the program with its desktop entry (which claims
# palimo: links and no file type), icon and AppStream metadata, which pass
# their validators.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/palimo_${version}_amd64.deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$deb" ] || fail "no package $deb"
field() { dpkg-deb --field "$deb" "$1"; }

[ "$(field Package)" = palimo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# One package name a line, without versions or alternatives' bars.
depends=$(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | sed '/^$/d' | sort -u)
# From the libraries (dpkg-shlibdeps), then what the window loads at run time.
for package in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6qml6 libqt6quick6 libqt6network6 libqt6multimedia6 \
  libqt6sql6 libzxing2 qml6-module-qtquick-controls qml6-module-qtquick-dialogs qml6-module-qtmultimedia \
  qml6-module-qt-labs-folderlistmodel qt6-qpa-plugins libqt6sql6-sqlite gstreamer1.0-plugins-good gstreamer1.0-libav; do
  grep -qx "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done
if grep -E -- '-dev$|^(gcc|g\+\+|clang|cmake|ninja-build|nodejs|npm|xvfb)|qttest' <<<"$depends"; then
  fail "Depends names build or test packages"
fi

files=$(dpkg-deb --contents "$deb" | awk '{ print $6 }' | grep -v '/$' | sort)
expected=$(printf '%s\n' ./usr/bin/palimo ./usr/share/applications/org.palimo.Palimo.desktop \
  ./usr/share/icons/hicolor/scalable/apps/org.palimo.Palimo.svg ./usr/share/metainfo/org.palimo.Palimo.metainfo.xml | sort)
[ "$files" = "$expected" ] || fail "the package's files differ: $(diff <(echo "$expected") <(echo "$files") || true)"

dpkg-deb --extract "$deb" "$work"
desktop-file-validate "$work/usr/share/applications/org.palimo.Palimo.desktop" || fail "the desktop entry does not validate"
# Only palimo: links: a document opened on the desktop must not find Palimo as its opener.
claimed=$(sed -n 's/^MimeType=//p' "$work/usr/share/applications/org.palimo.Palimo.desktop")
[ "$claimed" = "x-scheme-handler/palimo;" ] || fail "the desktop entry claims $claimed"
appstreamcli validate --no-net "$work/usr/share/metainfo/org.palimo.Palimo.metainfo.xml" >"$work/appstream.log" ||
  fail "the AppStream metadata does not validate: $(cat "$work/appstream.log")"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$work/usr/share/metainfo/org.palimo.Palimo.metainfo.xml" ||
  fail "the metadata names no release $version"
if readelf -d "$work/usr/bin/palimo" | grep -E 'R(UN)?PATH'; then fail "the program has a library search path"; fi

echo "check_package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, installed $(field Installed-Size) KiB"
