#!/usr/bin/env bash
# What keeping rewind states costs the guest's speed: the demo cartridge runs
# windowed and unpaced (--gui --clock-mips 0) on an Xvfb server with SDL's
# dummy audio, for a fixed amount of modeled time, once with the rewind ring
# at its default (10 MB, a state every 300 ms of guest time) and once with
# rewind_mb=0 in the settings file. Both runs do the same guest work, so the
# ratio of their CPU times (user + system, from /usr/bin/time) is the cost;
# each pair is run REWIND_ROUNDS times and the fastest runs are compared
# (on a shared machine the neighbours only ever add time), the medians
# beside them. The
# guest ends the same in both (checked on the checkpoint files).
#
# Environment: ZELMORVANT_BUILD_DIR (default build/), REWIND_SECONDS (modeled
# seconds per run, default 60), REWIND_ROUNDS (default 3), REWIND_OPTIONS
# (extra emulator options for every run, e.g. "--engine interpreter").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELMORVANT_BUILD_DIR:-$root/build}
emulator=$build/src/zelmorvant
cartridge=$build/demo/demo.nand
seconds=${REWIND_SECONDS:-60}
rounds=${REWIND_ROUNDS:-3}
read -r -a options <<<"${REWIND_OPTIONS:-}"

for f in "$emulator" "$cartridge"; do
  if [ ! -e "$f" ]; then
    echo "missing $f (build first: ZELMORVANT_BUILD_DIR=$build bash scripts/build.sh)" >&2
    exit 1
  fi
done
for tool in xvfb-run /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/rewind-cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
export SDL_AUDIODRIVER=dummy

# run <name> <rewind_mb>: prints the CPU seconds of one windowed run.
run() {
  local name=$1 megabytes=$2
  mkdir -p "$work/$name"
  printf '[system]\nrewind_mb=%s\n' "$megabytes" >"$work/$name/windows.ini"
  (
    cd "$work/$name"
    ZELMORVANT_SETTINGS_PATH=$work/$name/windows.ini xvfb-run -a /usr/bin/time -f '%U %S' -o time.txt \
      "$emulator" "$cartridge" --gui --clock-mips 0 --emulated-seconds "$seconds" --exit-on-limit \
      --checkpoint end "${options[@]}" >out.txt 2>err.txt
  )
  awk '{ print $1 + $2 }' "$work/$name/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
fastest() { sort -g | head -1; }

: >"$work/with"
: >"$work/without"
for round in $(seq "$rounds"); do
  run "off-$round" 0 >>"$work/without"
  run "on-$round" 10 >>"$work/with"
  cmp -s "$work/off-$round/end.ram.bin" "$work/on-$round/end.ram.bin" ||
    { echo "the guest ended differently with rewind states kept" >&2; exit 1; }
done
off=$(fastest <"$work/without")
on=$(fastest <"$work/with")
echo "demo, ${seconds} s of modeled time, windowed unpaced, ${REWIND_OPTIONS:-default options}; CPU seconds, fastest of $rounds"
echo "  without rewind states: $off   (median $(median <"$work/without"); runs: $(tr '\n' ' ' <"$work/without"))"
echo "  with rewind states:    $on   (median $(median <"$work/with"); runs: $(tr '\n' ' ' <"$work/with"))"
awk -v a="$off" -v b="$on" 'BEGIN { printf "  cost: %.1f %% of guest speed\n", (b - a) * 100 / a }'
