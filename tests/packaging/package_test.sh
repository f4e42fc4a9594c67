#!/usr/bin/env bash
# The installable package: desktop entry and AppStream description pass their validators,
# CPack makes a .deb whose dependencies dpkg-shlibdeps found, and the program unpacked
# from it into a scratch root answers --version without a display.
# Arguments: the build folder, the source folder.
set -euo pipefail
build=$1
source=$2
id=io.github.tovimere.Tovimere

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Hints count too: one of them is a second main category, which lists the program twice
# in some menus.
hints=$(desktop-file-validate "$source/data/$id.desktop")
[ -z "$hints" ] || { echo "$hints" >&2; exit 1; }
appstreamcli validate --no-net "$build/data/$id.metainfo.xml"

# The package, made in a folder of its own so the build tree stays as it was.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/tovimere_*.deb)

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libqt6widgets6 libqt6network6 libcurl4 libarchive13 libc6; do
  grep -q "$lib" <<<"$depends" || { echo "dipendenza mancante: $lib" >&2; exit 1; }
done

dpkg -x "$deb" "$work/root"
for f in usr/bin/tovimere usr/share/applications/$id.desktop \
         usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/metainfo/$id.metainfo.xml; do
  [ -e "$work/root/$f" ] || { echo "manca nel pacchetto: $f" >&2; exit 1; }
done
# The installed entry still validates where it landed.
desktop-file-validate "$work/root/usr/share/applications/$id.desktop"

# No display at all: --version must not need one.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$work/root/usr/bin/tovimere" --version)
echo "$out"
grep -q '^Tovimere [0-9]' <<<"$out"
grep -q '^Qt 6\.' <<<"$out"
grep -q '^libcurl ' <<<"$out"
grep -q '^libarchive ' <<<"$out"
