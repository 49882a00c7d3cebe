#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour
# sanitizers) into build-fuzz/ (or $ZELMORVANT_FUZZ_BUILD_DIR) and fuzzes
# each for the given number of seconds, one after the other:
#   fuzz.sh [seconds per target, default 60] [target ...]
# Targets: cartridge guest_code input_script nvram settings mp3_storage
# usb_storage save_state (all by default). Each run starts from the kept reproducers
# (tests/fuzz/corpus/<target>), the seeds made at build time and what earlier
# runs found (build-fuzz/fuzz-corpus/<target>, where new inputs go). A
# finding is written to build-fuzz/fuzz-findings/<target>/; copy it into
# tests/fuzz/corpus/<target>/ once the fault is mended. Prints, per target,
# executions per second, coverage at the start and the end, and the new
# inputs; exits 1 when any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
all_targets=(cartridge guest_code input_script nvram settings mp3_storage usb_storage save_state)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
build=${ZELMORVANT_FUZZ_BUILD_DIR:-$root/build-fuzz}

fuzzer_runtime() {
  local lib
  lib=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null) || return 1
  [ -f "$lib" ]
}
if ! command -v clang++ >/dev/null 2>&1 || ! fuzzer_runtime; then
  bash "$root/scripts/install-deps.sh" test
fi

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZELMORVANT_FUZZ=ON \
    -DZELMORVANT_BUILD_TESTS=OFF -DZELMORVANT_BUILD_BENCH=OFF \
    -DZELMORVANT_BUILD_HOST=OFF -DZELMORVANT_BUILD_LAUNCHER=OFF >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=(--target "fuzz_$t"); done
cmake --build "$build" --parallel "$(nproc)" "${build_targets[@]}"

# A small quarantine: the engine targets free two 32 MB machines per input,
# and recycling their memory sooner spares most of the page faults (about a
# third faster); use-after-free is still caught within the last 16 MB freed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
summary=()
for t in "${targets[@]}"; do
  work=$build/fuzz-corpus/$t
  findings=$build/fuzz-findings/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  corpora=("$work")
  for dir in "$root/tests/fuzz/corpus/$t" "$build/tests/fuzz/seeds/$t"; do
    [ -d "$dir" ] && corpora+=("$dir")
  done
  options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$findings/")
  [ -f "$root/tests/fuzz/dict/$t.dict" ] && options+=(-dict="$root/tests/fuzz/dict/$t.dict")
  before=$(find "$findings" -type f | wc -l)
  echo "== fuzz_$t: ${seconds}s (log: $log)"
  if ! "$build/tests/fuzz/fuzz_$t" "${options[@]}" "${corpora[@]}" >"$log" 2>&1; then
    status=1
  fi
  after=$(find "$findings" -type f | wc -l)
  start_cov=$(grep -m1 -o 'INITED cov: [0-9]* ft: [0-9]*' "$log" | awk '{print $3 "/" $5}' || true)
  end_cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 | awk '{print $2 "/" $4}' || true)
  stat() { grep -oE "stat::$1: +[0-9]+" "$log" | tail -1 | awk '{print $2}' || true; }
  runs=$(stat number_of_executed_units)
  rate=$(stat average_exec_per_sec)
  added=$(stat new_units_added)
  new_findings=$((after - before))
  [ "$new_findings" -gt 0 ] && status=1
  summary+=("$(printf '%-13s %10s %8s %15s %15s %6s %9s' "$t" "${runs:-?}" "${rate:-?}" "${start_cov:-?}" \
    "${end_cov:-?}" "${added:-?}" "$new_findings")")
done
echo
printf '%-13s %10s %8s %15s %15s %6s %9s\n' target executions exec/s "cov/ft start" "cov/ft end" new findings
printf '%s\n' "${summary[@]}"
if [ "$status" -ne 0 ]; then
  echo "Findings are in $build/fuzz-findings/ (the logs tell which input and why)."
fi
exit "$status"
