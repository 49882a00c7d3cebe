#!/usr/bin/env bash
# Runs the game-like workload (bench/game/game.c: Thumb game code, 64
# entities, 16x16 sprites blitted into an RGB565 frame in SDRAM, 60 frames a
# second paced by polling timer 4) on both engines and reports guest MIPS
# for each and the ratio jit / interpreter.
#
# First the short build (a fixed number of frames) runs to its result line
# on each engine; the lines must agree. Then the forever-running build is
# cut by a long and a short step budget; time is their difference, which
# cancels start-up and the step-by-step boot loader.
#
# Environment: ZELMORVANT_BUILD_DIR (default build/), GAME_STEPS (long step
# budget, default 200000000), GAME_REPEAT (timed repeats, the smallest
# difference counts; default 3), GAME_BATCH (--execution-batch, default:
# the emulator's default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELMORVANT_BUILD_DIR:-$root/build}
emulator=$build/src/zelmorvant
game=$build/bench/game.nand
game_short=$build/bench/game_short.nand
steps=${GAME_STEPS:-200000000}
short_steps=$((steps / 10))
repeat=${GAME_REPEAT:-3}
engines="interpreter jit"
batch_args=()
if [ -n "${GAME_BATCH:-}" ]; then batch_args=(--execution-batch "$GAME_BATCH"); fi

for f in "$emulator" "$game" "$game_short"; do
  [ -e "$f" ] || { echo "missing $f: build the project first (scripts/build.sh)" >&2; exit 1; }
done

now_ns() { date +%s%N; }
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

run() {  # cartridge steps engine -> prints elapsed ns; console in $log/out
  local start end
  start=$(now_ns)
  if ! (cd "$log" && "$emulator" "$1" --steps "$2" --engine "$3" "${batch_args[@]}") >"$log/out" 2>"$log/err"; then
    echo "Zelmorvant failed on $1 ($3):" >&2
    tail -n 5 "$log/out" "$log/err" >&2
    exit 1
  fi
  end=$(now_ns)
  echo $((end - start))
}

result_line() { grep -a -o 'game: frames [0-9]* checksum [0-9a-f]*' "$log/out" | head -n 1 || true; }

# The short build's frames take about 340,000 instructions each at the
# default instruction ratio (60 frames a second of 20 million ticks), and
# the boot loader some 400,000 steps: 30 million steps reach its end.
reference=
for engine in $engines; do
  run "$game_short" 30000000 "$engine" >/dev/null
  line=$(result_line)
  [ -n "$line" ] || { echo "the short game build printed no result on $engine" >&2; tail -n 5 "$log/out" >&2; exit 1; }
  if [ -z "$reference" ]; then
    reference=$line
  elif [ "$line" != "$reference" ]; then
    echo "Result lines differ: interpreter '$reference', $engine '$line'" >&2
    exit 1
  fi
done

min() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
declare -A d
for _ in $(seq "$repeat"); do
  for engine in $engines; do
    short=$(run "$game" "$short_steps" "$engine")
    long=$(run "$game" "$steps" "$engine")
    grep -q 'game: start' "$log/out" || { echo "Zelmorvant ($engine) did not reach the game" >&2; exit 1; }
    d[$engine]=$(min "${d[$engine]:-}" $((long - short)))
  done
done

awk -v ol="$steps" -v os="$short_steps" -v di="${d[interpreter]}" -v dj="${d[jit]}" -v result="$reference" \
    -v batch="${GAME_BATCH:-default}" 'BEGIN {
  printf "Game result (both engines): %s\n", result;
  printf "Execution batch: %s\n", batch;
  mi = (ol - os) / (di / 1e9) / 1e6;
  mj = (ol - os) / (dj / 1e9) / 1e6;
  printf "%-28s %8.1f guest MIPS (%.0f instructions in %.2f s)\n", "Zelmorvant (interpreter):", mi, ol - os, di / 1e9;
  printf "%-28s %8.1f guest MIPS (%.0f instructions in %.2f s)\n", "Zelmorvant (jit):", mj, ol - os, dj / 1e9;
  printf "Ratio jit / interpreter: %.2f\n", mj / mi;
}'
