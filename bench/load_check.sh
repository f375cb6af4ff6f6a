#!/usr/bin/env bash
# bench/load_check.sh [CYCLES] [LINKS]: the load check (bench/load_check.py)
# on the bench build of scripts/bench (app origin on loopback), under Xvfb and
# a session bus of its own. Run scripts/bench once first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$root/build/bench
port=${QV_BENCH_PORT:-47443}
[[ -x $tree/tree/app/quorvantel-desktop && -f $tree/tls/leaf.pem ]] || { echo "run scripts/bench first" >&2; exit 2; }
cmake --build "$tree/tree" --target quorvantel-desktop >/dev/null
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  python3 "$root/bench/load_check.py" "$port" "$tree/tls/leaf.pem" "$tree/tls/leaf.key" \
  "$tree/tree/app/quorvantel-desktop" "${1:-1000}" "${2:-200}" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
