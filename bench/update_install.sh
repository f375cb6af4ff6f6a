#!/usr/bin/env bash
# bench/update_install.sh [SIZE_MB|installed] [RUNS]
# A whole update of a SIZE_MB (default 100) application folder over loopback
# HTTPS: the update client against the same steps done with standard tools
# (curl -o, minisign -V, tar xzf, mv). Prints the median wall time of RUNS
# (default 5) runs and the peak resident memory of each.
# "installed": the real thing instead of a synthetic folder: the release
# build laid out by `cmake --install`, updated with the archive that
# scripts/package makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-100}
runs=${2:-5}
installed=false
[[ $size_mb == installed ]] && installed=true

cmake --preset release -DQUORVANTEL_BENCH=ON >/dev/null
cmake --build --preset release --target bench_update_install quorvantel-desktop quorvantel-install-update >/dev/null
src=$PWD
bench_bin=$PWD/build/release/bench/bench_update_install

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# Per-run test CA and leaf for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 1 \
  -subj "/CN=bench CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 1 -extfile leaf.ext 2>/dev/null

minisign -G -W -p key.pub -s key.sec >/dev/null
if $installed; then
  DESTDIR=$work/installed cmake --install "$src/build/release" --prefix /usr >/dev/null
  bundle_rel=usr/lib/quorvantel/Quorvantel
  "$src/scripts/package" --build-dir "$src/build/release" --out dist --version 2026.47.0 --sign key.sec >/dev/null
  mv dist/Quorvantel-2026.47.0-linux-x86_64.tar.gz q.tar.gz
  mv dist/Quorvantel-2026.47.0-linux-x86_64.tar.gz.minisig q.tar.gz.minisig
  size_mb=$(du -sm installed/$bundle_rel | cut -f1)
else
  # The new version: half incompressible, half text, in a few files.
  mkdir -p new/Quorvantel/lib
  half=$((size_mb * 1024 * 1024 / 2))
  head -c "$half" /dev/urandom > new/Quorvantel/lib/blob.bin
  head -c "$half" < <(yes "quorvantel desktop bench line") > new/Quorvantel/lib/text.txt
  printf '#!/bin/sh\n' > new/Quorvantel/quorvantel && chmod 755 new/Quorvantel/quorvantel
  tar czf q.tar.gz -C new Quorvantel
  minisign -S -s key.sec -m q.tar.gz -x q.tar.gz.minisig -t "version:2026.47.0" >/dev/null
  bundle_rel=Quorvantel
fi
pubkey=$(base64 -w0 key.pub)
sig=$(base64 -w0 q.tar.gz.minisig)

mkfifo ports
/usr/bin/python3 "$OLDPWD/tests/support/updater_server.py" routes.json log.jsonl leaf.pem leaf.key > ports &
server_pid=$!
cat > routes.json <<JSON
{"/latest.json": {"body": "{\"version\":\"2026.47.0\",\"platforms\":{\"linux-x86_64\":{\"url\":\"ARCHIVE\",\"signature\":\"$sig\"}}}"},
 "/q.tar.gz": {"body_file": "$work/q.tar.gz"}}
JSON
read -r https_port _ < ports
sed -i "s|ARCHIVE|https://127.0.0.1:$https_port/q.tar.gz|" routes.json
endpoint="https://127.0.0.1:$https_port/latest.json"

fresh_install() {
  rm -rf apps
  if $installed; then
    cp -a installed apps
    exe=$work/apps/$bundle_rel/quorvantel-desktop
  else
    mkdir -p apps/Quorvantel && printf '#!/bin/sh\n' > apps/Quorvantel/quorvantel
    exe=$work/apps/Quorvantel/quorvantel
  fi
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

ours_t=() ours_m=() tools_t=() tools_m=()
for ((i = 0; i < runs; i++)); do
  fresh_install
  read -r t m < <("$bench_bin" "$endpoint" "$pubkey" ca.pem "$exe")
  ours_t+=("$t") ours_m+=("$m")

  fresh_install
  rm -rf dl unpack backup && mkdir dl unpack
  peak=0
  step() {  # runs a step under /usr/bin/time and keeps the highest peak RSS
    /usr/bin/time -f "%M" -o step.mem "$@" >/dev/null
    local m; m=$(tail -1 step.mem)
    (( m > peak )) && peak=$m
    return 0
  }
  start=$(date +%s.%N)
  step curl -sS --fail --cacert ca.pem -o dl/latest.json "$endpoint"
  step curl -sS --fail --cacert ca.pem -o dl/q.tar.gz "https://127.0.0.1:$https_port/q.tar.gz"
  base64 -d <<< "$sig" > dl/q.tar.gz.minisig
  step minisign -Vm dl/q.tar.gz -x dl/q.tar.gz.minisig -p key.pub -q
  step tar xzf dl/q.tar.gz -C unpack --strip-components=1
  mv "apps/$bundle_rel" backup && mv unpack "apps/$bundle_rel"
  end=$(date +%s.%N)
  tools_t+=("$(echo "$end - $start" | bc)") tools_m+=("$peak")
done

$installed && printf 'installed layout (%s): ' "$bundle_rel"
printf 'update of a %d MB folder over loopback HTTPS, median of %d runs\n' "$size_mb" "$runs"
printf '  update client:   %6.3f s   peak RSS %s KiB (per run: %s)\n' \
  "$(printf '%s\n' "${ours_t[@]}" | median)" "$(printf '%s\n' "${ours_m[@]}" | median)" "${ours_m[*]}"
printf '  standard tools:  %6.3f s   peak RSS %s KiB of the largest step (per run: %s)\n' \
  "$(printf '%s\n' "${tools_t[@]}" | median)" "$(printf '%s\n' "${tools_m[@]}" | median)" "${tools_m[*]}"
ours_med=$(printf '%s\n' "${ours_t[@]}" | median) tools_med=$(printf '%s\n' "${tools_t[@]}" | median)
printf '  ratio %.2f (target <= 0.8); per run: ours %s, tools %s\n' "$(echo "$ours_med / $tools_med" | bc -l)" \
  "${ours_t[*]}" "${tools_t[*]}"
