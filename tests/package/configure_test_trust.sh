#!/usr/bin/env bash
# configure_test_trust.sh SOURCE_DIR: test trust (a settings file that names
# tls_trust_file_for_testing) needs the explicit QUORVANTEL_TEST_TRUST option,
# and that option is refused with a release build type. Configures throwaway
# trees without the GTK program or the tests, so each takes a few seconds.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bad() { echo "FAIL: $*" >&2; exit 1; }

python3 - "$src/app" "$work/settings.json" <<'PY'
import json, os, sys
app, out = sys.argv[1:]
s = json.load(open(os.path.join(app, "settings.json")))
# Paths in the settings are relative to the settings file's folder.
s["frontend_dir"] = os.path.normpath(os.path.join(app, s["frontend_dir"]))
s["bundle_icons"] = [os.path.normpath(os.path.join(app, p)) for p in s["bundle_icons"]]
s["tls_trust_file_for_testing"] = "/nonexistent/trust.pem"
json.dump(s, open(out, "w"), indent=2)
PY

# configure NAME ARGS...: configures a fresh tree; its output in $work/NAME.log.
n=0
configure() {
  local name=$1; shift
  n=$((n + 1))
  cmake -S "$src" -B "$work/tree$n" -G Ninja -DQUORVANTEL_GTK=OFF -DQUORVANTEL_TESTS=OFF "$@" \
    >"$work/$name.log" 2>&1
}

configure no-option -DCMAKE_BUILD_TYPE=Debug -DQUORVANTEL_SETTINGS="$work/settings.json" \
  && bad "settings with test trust configured without QUORVANTEL_TEST_TRUST"
grep -q "QUORVANTEL_TEST_TRUST=ON" "$work/no-option.log" || bad "no-option: $(cat "$work/no-option.log")"

for type in Release; do
  configure "$type" -DCMAKE_BUILD_TYPE=$type -DQUORVANTEL_TEST_TRUST=ON -DQUORVANTEL_SETTINGS="$work/settings.json" \
    && bad "QUORVANTEL_TEST_TRUST configured with a $type build"
  grep -q "QUORVANTEL_TEST_TRUST is for test builds" "$work/$type.log" || bad "$type: $(cat "$work/$type.log")"
done

# The refusals are the option's and the build type's, nothing else's.
configure test-build -DCMAKE_BUILD_TYPE=Debug -DQUORVANTEL_TEST_TRUST=ON -DQUORVANTEL_SETTINGS="$work/settings.json" \
  || bad "a test build with test trust: $(cat "$work/test-build.log")"
configure release -DCMAKE_BUILD_TYPE=Release || bad "the shipped settings as a release: $(cat "$work/release.log")"
echo "test trust configure rules ok"
