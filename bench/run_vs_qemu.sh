#!/usr/bin/env bash
# Runs the bench workload on QEMU (Versatile/PB, TCG) and on Zelmorvant with
# each of its engines, in one run, and reports guest MIPS for each and the
# ratios between them.
#
# QEMU: guest instructions come from an exact count under Unicorn
# (workload_count); time is the difference between a long and a short run,
# which cancels QEMU's start-up.
# Zelmorvant: the forever-running cartridge is cut by the step budget; time
# is the difference between a long and a short budget, which cancels our
# start-up and the step-by-step boot loader.
# Every engine's result line for the short build must agree with QEMU's.
#
# Environment: ZELMORVANT_BUILD_DIR (default build/), BENCH_STEPS (long step
# budget, default 400000000), BENCH_ENGINES (default "interpreter jit"),
# BENCH_BATCH (--execution-batch, default: the emulator's default),
# BENCH_REPEAT (timed repeats, default 7: this kind of host has slow phases
# of several seconds), BENCH_LAYOUT (apart, the default: the workload's
# .data and .bss lie on pages of their own, 64 KiB from its code, in both
# builds; shared: they follow the code on its last page, where every store
# makes QEMU throw away that page's translations).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELMORVANT_BUILD_DIR:-$root/build}
bench=$build/bench
emulator=$build/src/zelmorvant
steps=${BENCH_STEPS:-400000000}
short_steps=$((steps / 10))
engines=${BENCH_ENGINES:-interpreter jit}
repeat=${BENCH_REPEAT:-7}
layout=${BENCH_LAYOUT:-apart}
case $layout in
  apart) suffix= layout_text="apart (.data/.bss on pages of their own, 64 KiB from the code)" ;;
  shared) suffix=_shared layout_text="shared (.data/.bss on the code's last page: flatters us against QEMU)" ;;
  *) echo "BENCH_LAYOUT must be apart or shared, not '$layout'" >&2; exit 1 ;;
esac
cart_long=$bench/workload$suffix.nand
cart_short=$bench/workload_short$suffix.nand
qemu_long=$bench/workload_qemu_long$suffix.elf
qemu_short=$bench/workload_qemu_short$suffix.elf
batch_args=()
if [ -n "${BENCH_BATCH:-}" ]; then batch_args=(--execution-batch "$BENCH_BATCH"); fi

for f in "$emulator" "$cart_long" "$cart_short" "$qemu_long" "$qemu_short" "$bench/workload_count"; do
  [ -e "$f" ] || { echo "missing $f: build the project first (scripts/build.sh)" >&2; exit 1; }
done
command -v qemu-system-arm >/dev/null || { echo "qemu-system-arm is not installed (scripts/install-deps.sh)" >&2; exit 1; }

now_ns() { date +%s%N; }
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

run_qemu() {  # image -> prints elapsed ns; console in $log/qemu.out
  local start end
  start=$(now_ns)
  QEMU_AUDIO_DRV=none qemu-system-arm -M versatilepb -m 128M -display none -monitor none \
    -serial stdio -semihosting -kernel "$1" >"$log/qemu.out" 2>"$log/qemu.err" ||
    { echo "QEMU failed on $1" >&2; tail -n 5 "$log/qemu.err" >&2; exit 1; }
  end=$(now_ns)
  echo $((end - start))
}

run_ours() {  # cartridge steps engine -> prints elapsed ns; console in $log/ours.out
  local start end
  start=$(now_ns)
  # From the scratch folder: the native engine writes engine_stats.csv where it runs.
  if ! (cd "$log" && "$emulator" "$1" --steps "$2" --engine "$3" "${batch_args[@]}") >"$log/ours.out" 2>"$log/ours.err"; then
    echo "Zelmorvant failed on $1:" >&2
    tail -n 5 "$log/ours.out" "$log/ours.err" >&2
    exit 1
  fi
  end=$(now_ns)
  echo $((end - start))
}

result_line() { grep -a -o 'bench: rounds [0-9]* checksum [0-9a-f]*' "$1" | head -n 1 || true; }

echo "Workload layout: $layout_text"
echo "Counting the workload's instructions under Unicorn..."
count_long=$("$bench/workload_count" "$qemu_long")
count_short=$("$bench/workload_count" "$qemu_short")

run_qemu "$qemu_short" >/dev/null
qemu_result=$(result_line "$log/qemu.out")

# Correctness first: the short build to completion on each engine (its boot
# loader adds a few million steps).
for engine in $engines; do
  run_ours "$cart_short" $((count_short + count_short / 5 + 5000000)) "$engine" >/dev/null
  ours_result=$(result_line "$log/ours.out")
  if [ "$ours_result" != "$qemu_result" ]; then
    echo "Result lines differ: QEMU '$qemu_result', Zelmorvant $engine '${ours_result:-<none>}'" >&2
    tail -n 5 "$log/ours.out" "$log/ours.err" >&2
    exit 1
  fi
done

# Timed runs, interleaved and repeated. Each repeat times a short and a long
# run of each emulator and engine back to back and takes their difference;
# the smallest difference of each kind counts, so that load from other
# processes and slow phases of the host distort the ratios less.
min() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
d_qemu=
declare -A d_ours
for _ in $(seq "$repeat"); do
  short=$(run_qemu "$qemu_short")
  long=$(run_qemu "$qemu_long")
  grep -q '^DONE' "$log/qemu.out" || { echo "QEMU run did not finish" >&2; exit 1; }
  d_qemu=$(min "$d_qemu" $((long - short)))
  for engine in $engines; do
    short=$(run_ours "$cart_long" "$short_steps" "$engine")
    long=$(run_ours "$cart_long" "$steps" "$engine")
    grep -q 'bench: start' "$log/ours.out" || { echo "Zelmorvant ($engine) did not reach the workload" >&2; exit 1; }
    d_ours[$engine]=$(min "${d_ours[$engine]:-}" $((long - short)))
  done
done

timings=
for engine in $engines; do timings="$timings $engine=${d_ours[$engine]}"; done
awk -v ql="$count_long" -v qs="$count_short" -v dq="$d_qemu" \
    -v ol="$steps" -v os="$short_steps" -v timings="$timings" -v result="$qemu_result" -v layout="$layout_text" 'BEGIN {
  qemu = (ql - qs) / (dq / 1e9) / 1e6;
  printf "Workload layout: %s\n", layout;
  printf "Workload result (all): %s\n", result;
  printf "%-28s %8.1f guest MIPS (%.0f instructions in %.2f s)\n", "QEMU versatilepb (TCG):", qemu, ql - qs, dq / 1e9;
  n = split(timings, pairs, " ");
  for (i = 1; i <= n; ++i) {
    split(pairs[i], kv, "=");
    mips[kv[1]] = (ol - os) / (kv[2] / 1e9) / 1e6;
    printf "%-28s %8.1f guest MIPS (%.0f instructions in %.2f s)\n", "Zelmorvant (" kv[1] "):", mips[kv[1]], ol - os, kv[2] / 1e9;
  }
  for (i = 1; i <= n; ++i) {
    split(pairs[i], kv, "=");
    printf "Ratio Zelmorvant %s / QEMU: %.2f\n", kv[1], mips[kv[1]] / qemu;
  }
  if (("jit" in mips) && ("interpreter" in mips)) printf "Ratio jit / interpreter: %.2f\n", mips["jit"] / mips["interpreter"];
}'
