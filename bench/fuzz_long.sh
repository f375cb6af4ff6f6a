#!/usr/bin/env bash
# bench/fuzz_long.sh [SECONDS] [PARALLEL]: the long fuzz campaign run before a
# release. Runs every fuzz target for SECONDS (default 600), PARALLEL at a time
# (default 3, the machine is shared), then minimizes what each run found with
# -merge=1 and adds the few dozen inputs that cover most of it to
# fuzz/corpus/<target>/ (bench/fuzz_seed_pick.py). Crashes are left in $work/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
parallel=${2:-3}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j8 >/dev/null
work=${FUZZ_WORK:-$(mktemp -d /tmp/qv-fuzz.XXXXXX)}
mkdir -p "$work/bin"
targets=()
for src in fuzz/*_fuzz.cpp; do
  t=$(basename "$src" _fuzz.cpp)
  targets+=("$t")
  # Own copy, so a rebuild of build/fuzz cannot swap the binary mid-run.
  cp "build/fuzz/fuzz/fuzz_$t" "$work/bin/"
done
echo "work folder: $work"

run_one() {
  local t=$1
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  local seeds=()
  [[ -d "fuzz/corpus/$t" ]] && seeds=("fuzz/corpus/$t")
  local rc=0
  "$work/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -close_fd_mask=3 -rss_limit_mb=2048 -artifact_prefix="$work/$t/artifacts/" \
    "$work/$t/corpus" "${seeds[@]}" >"$work/$t/log" 2>&1 || rc=$?
  echo "$t exit=$rc $(grep -E 'stat::number_of_executed_units' "$work/$t/log" | tail -1)" >>"$work/summary"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if (( running >= parallel )); then wait -n; running=$((running - 1)); fi
done
wait

for t in "${targets[@]}"; do
  if ls "$work/$t/artifacts/"* >/dev/null 2>&1; then
    echo "$t: CRASH artifacts in $work/$t/artifacts" >>"$work/summary"
    continue
  fi
  mkdir -p "$work/$t/min"
  seeds=()
  [[ -d "fuzz/corpus/$t" ]] && seeds=("fuzz/corpus/$t")
  "$work/bin/fuzz_$t" -merge=1 -close_fd_mask=3 "$work/$t/min" "$work/$t/corpus" "${seeds[@]}" \
    >"$work/$t/merge.log" 2>&1
  # -merge=1 keeps thousands of inputs; the repository keeps a few dozen.
  echo "$t seeds: $(python3 bench/fuzz_seed_pick.py "$work/bin/fuzz_$t" "$work/$t/min" "fuzz/corpus/$t" 40)" >>"$work/summary"
done
cat "$work/summary"
