#!/usr/bin/env bash
# Times the code-churn cartridge (tests/guest/programs/churn.c: 118,784
# distinct blocks written at run time, more than the native code cache's
# 65,536 entries) on each engine, in scalar mode (--execution-batch 1) and
# with the default batch, for one step budget, and reports the native
# engine's time over the interpreter's in each mode.
#
# Environment: ZELMORVANT_BUILD_DIR (default build/), CHURN_STEPS (step
# budget, default 9000000: the whole program, which passes after about
# 7.5 million; a few hundred thousand steps cover only the code writing),
# CHURN_REPEAT (timed repeats, the fastest counts; default 3),
# CHURN_TIMEOUT (seconds one run may take, default 600).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELMORVANT_BUILD_DIR:-$root/build}
emulator=$build/src/zelmorvant
cart=$build/tests/guest/churn.nand
steps=${CHURN_STEPS:-9000000}
repeat=${CHURN_REPEAT:-3}
limit=${CHURN_TIMEOUT:-600}

for f in "$emulator" "$cart"; do
  [ -e "$f" ] || { echo "missing $f: build the project first (scripts/build.sh)" >&2; exit 1; }
done

now_ns() { date +%s%N; }
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

# engine batch -> prints elapsed ns; console in $log/out, statistics in $log
run() {
  local start end batch_args=()
  [ "$2" = default ] || batch_args=(--execution-batch "$2")
  rm -f "$log/engine_stats.csv"
  start=$(now_ns)
  if ! (cd "$log" && timeout "$limit" "$emulator" "$cart" --steps "$steps" --engine "$1" "${batch_args[@]}") \
      >"$log/out" 2>"$log/err"; then
    echo "Zelmorvant ($1, batch $2) failed or took more than ${limit} s" >&2
    tail -n 3 "$log/err" >&2
    exit 1
  fi
  end=$(now_ns)
  echo $((end - start))
}

stat() {  # column of the last row of engine_stats.csv
  awk -F, -v name="$1" 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == name) c = i; next } { v = $c } END { print v + 0 }' \
    "$log/engine_stats.csv"
}

echo "Code churn: $cart, $steps steps, best of $repeat"
reference=
declare -A best
for batch in 1 default; do
  for engine in interpreter jit; do
    for _ in $(seq "$repeat"); do
      t=$(run "$engine" "$batch")
      key="$engine/$batch"
      if [ -z "${best[$key]:-}" ] || [ "$t" -lt "${best[$key]}" ]; then best[$key]=$t; fi
    done
    # Every run of the same budget must end with the same guest result.
    line=$(grep -a -o 'churn: repeats [0-9a-f]* sweeps [0-9a-f]* blocks run [0-9]*' "$log/out" || true)
    pass=$(grep -a -c '^PASS$' "$log/out" || true)
    if [ -z "$reference" ]; then reference="$line/$pass"; fi
    if [ "$line/$pass" != "$reference" ]; then
      echo "Results differ: '$reference' and, on $engine batch $batch, '$line/$pass'" >&2
      exit 1
    fi
    extra=
    if [ "$engine" = jit ]; then
      extra=$(printf "  compilations %s, evictions %s, peak entries %s" \
        "$(stat compilations)" "$(stat evictions)" "$(stat peak_cache_entries)")
    fi
    printf "%-12s batch %-8s %9.3f s%s\n" "$engine" "$batch" "$(awk -v t="${best[$key]}" 'BEGIN { print t / 1e9 }')" "$extra"
  done
done
if [ "${reference##*/}" = 1 ]; then
  echo "Guest result (all runs): ${reference%/*}, PASS"
else
  echo "Guest result: not reached within $steps steps"
fi
for batch in 1 default; do
  awk -v j="${best[jit/$batch]}" -v i="${best[interpreter/$batch]}" -v b="$batch" \
    'BEGIN { printf "Native time / interpreter time, batch %s: %.2f\n", b, j / i }'
done
