#!/usr/bin/env bash
# package_roundtrip.sh SOURCE_DIR BUILD_DIR ACCEPT_BIN: runs scripts/package on
# the build with a throwaway Minisign key, checks the archive's layout, and has
# the update client verify and install it over a stand-in application folder.
set -euo pipefail
src=$1 build=$2 accept=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bad() { echo "FAIL: $*" >&2; exit 1; }

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
"$src/scripts/package" --build-dir "$build" --out "$work/dist" --version 2099.1.0 \
  --sign "$work/key.sec" --url "https://127.0.0.1:8443/Quorvantel-2099.1.0-linux-x86_64.tar.gz" >/dev/null
archive=$work/dist/Quorvantel-2099.1.0-linux-x86_64.tar.gz
[[ -f $archive && -f $archive.minisig && -f $archive.manifest.json ]] || bad "scripts/package left $(ls "$work/dist")"

# Every entry under the bundle folder, spelled without "./".
tar -tzf "$archive" > "$work/entries"
[[ -s $work/entries ]] || bad "empty archive"
if grep -v '^Quorvantel/' "$work/entries"; then bad "entries outside Quorvantel/ (above)"; fi
grep -qx 'Quorvantel/quorvantel-desktop' "$work/entries" || bad "no Quorvantel/quorvantel-desktop entry"

# The standard tool agrees with the signature and its trusted comment.
minisign -Vm "$archive" -p "$work/key.pub" -q || bad "minisign -V refused the signature"
grep -q $'\tversion:2099.1.0$' "$archive.minisig" || bad "trusted comment lacks the version field"

# The manifest's signature value is the Base64 of the whole signature file.
python3 - "$archive.manifest.json" "$archive.minisig" <<'PY' || bad "manifest signature is not the signature file's Base64"
import base64, json, sys
m = json.load(open(sys.argv[1]))
assert base64.b64decode(m["platforms"]["linux-x86_64-app"]["signature"], validate=True) == open(sys.argv[2], "rb").read()
PY

# The update client accepts it and installs it over an old folder.
mkdir -p "$work/apps/Quorvantel"
printf '#!/bin/sh\necho old\n' > "$work/apps/Quorvantel/quorvantel-desktop"
chmod 755 "$work/apps/Quorvantel/quorvantel-desktop"
"$accept" "$archive.manifest.json" "$archive" "$work/key.pub" "$work/apps" || bad "the update client refused the package"
tar -xzOf "$archive" Quorvantel/quorvantel-desktop | cmp - "$work/apps/Quorvantel/quorvantel-desktop" \
  || bad "installed executable differs from the archive's"
[[ -x $work/apps/Quorvantel/quorvantel-desktop ]] || bad "installed executable lost its mode"
[[ -z $(ls -A "$work/apps" | grep -v '^Quorvantel$') ]] || bad "staging left behind: $(ls -A "$work/apps")"

# A key that did not sign it is refused (the check above can fail).
minisign -G -W -p "$work/other.pub" -s "$work/other.sec" >/dev/null
if "$accept" "$archive.manifest.json" "$archive" "$work/other.pub" "$work/apps" 2>/dev/null; then
  bad "the update client accepted a package signed with another key"
fi
echo "package round trip ok"
