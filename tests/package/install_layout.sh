#!/usr/bin/env bash
# install_layout.sh BUILD_DIR: installs the build into a throwaway DESTDIR and
# checks the layout that the desktop, the package and the updater rely on.
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
prefix=/usr/local
DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >/dev/null
root=$dest$prefix
errors=0
bad() { echo "FAIL: $*" >&2; errors=$((errors + 1)); }

exe=$root/lib/quorvantel/Quorvantel/quorvantel-desktop
[[ -f $exe && -x $exe ]] || bad "no executable at lib/quorvantel/Quorvantel/quorvantel-desktop"
# The bundle folder is what an update replaces: the executable and the
# installer that the update's administrator step runs, nothing shared with
# other packages.
helper=$root/lib/quorvantel/Quorvantel/quorvantel-install-update
[[ -f $helper && -x $helper ]] || bad "no installer at lib/quorvantel/Quorvantel/quorvantel-install-update"
if ldd "$helper" | grep -q 'not found'; then bad "installer: unresolved libraries: $(ldd "$helper" | grep 'not found')"; fi
extra=$(cd "$root/lib/quorvantel/Quorvantel" && find . -mindepth 1 ! -name quorvantel-desktop ! -name quorvantel-install-update)
[[ -z $extra ]] || bad "unexpected files in the bundle folder: $extra"
[[ $(ls "$root/lib/quorvantel") == Quorvantel ]] || bad "lib/quorvantel holds more than Quorvantel/"
# Everything it needs at run time comes from system packages.
if ldd "$exe" | grep -q 'not found'; then bad "unresolved libraries: $(ldd "$exe" | grep 'not found')"; fi
if ldd "$exe" | grep -q "$build"; then bad "executable links into the build tree"; fi

link=$root/bin/quorvantel-desktop
[[ -L $link ]] || bad "bin/quorvantel-desktop is not a symlink"
[[ $(readlink "$link") != /* ]] || bad "bin/quorvantel-desktop is an absolute link (breaks under DESTDIR)"
[[ $(readlink -f "$link") == "$(readlink -f "$exe")" ]] || bad "bin/quorvantel-desktop does not reach the executable"

entry=$root/share/applications/io.quorvantel.desktop.desktop
if [[ -f $entry ]]; then
  desktop-file-validate "$entry" || bad "desktop-file-validate refused the entry"
  grep -qx 'MimeType=x-scheme-handler/quorvantel;' "$entry" || bad "entry does not declare the quorvantel scheme"
  exec_line=$(sed -n 's/^Exec=//p' "$entry")
  [[ $exec_line == *' %u' ]] || bad "Exec does not take the URL (%u): $exec_line"
  [[ -e $root/bin/${exec_line%% *} ]] || bad "Exec names ${exec_line%% *}, which the install does not provide"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [[ -n $icon ]] || bad "entry has no Icon"
else
  bad "no desktop entry"
fi

for size in 32 128 256; do
  png=$root/share/icons/hicolor/${size}x${size}/apps/${icon:-missing}.png
  if [[ -f $png ]]; then
    dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")
    [[ $dims == "${size}x${size}" ]] || bad "$png is $dims"
  else
    bad "no ${size}x${size} icon named $icon"
  fi
done

# Uninstalling removes what install_manifest.txt lists: that must be all.
unlisted=$(cd "$dest" && find . \( -type f -o -type l \) -printf '/%P\n' | sort \
  | comm -23 - <(sort "$build/install_manifest.txt"))
[[ -z $unlisted ]] || bad "installed but not in install_manifest.txt: $unlisted"

((errors == 0)) || exit 1
echo "install layout ok"
