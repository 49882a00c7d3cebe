#!/usr/bin/env bash
# What the live window costs the host: the demo cartridge runs windowed at
# real time (default options plus --gui) on an Xvfb server for a while, and
# the emulator's CPU use is read from /proc/<pid>/stat (utime + stime) just
# before SIGTERM ends the run. The X server's CPU use in the same span is
# reported beside it, since drawing into the window costs it too. Then the
# same number of instructions runs headless (--steps), which is what the
# guest's work alone costs; the difference is the window's share.
#
# Environment: ZELMORVANT_BUILD_DIR (default build/), WINDOW_SECONDS (default
# 20), WINDOW_OPTIONS (extra emulator options for both runs, e.g.
# "--engine interpreter"; default none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELMORVANT_BUILD_DIR:-$root/build}
emulator=$build/src/zelmorvant
cartridge=$build/demo/demo.nand
seconds=${WINDOW_SECONDS:-20}
read -r -a options <<<"${WINDOW_OPTIONS:-}"

for f in "$emulator" "$cartridge"; do
  if [ ! -e "$f" ]; then
    echo "missing $f (build first: ZELMORVANT_BUILD_DIR=$build bash scripts/build.sh)" >&2
    exit 1
  fi
done
for tool in xvfb-run python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/window-cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ZELMORVANT_SETTINGS_PATH=$work/windows.ini SDL_AUDIODRIVER=dummy
ticks=$(getconf CLK_TCK)

# ---- windowed, inside xvfb-run: the inner script reports
# "<emulator cpu ticks> <x server cpu ticks> <wall seconds>".
cat >"$work/windowed.sh" <<'EOF'
set -euo pipefail
emulator=$1 cartridge=$2 seconds=$3 work=$4
shift 4
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# xvfb-run starts the server beside this script, as a child of its own shell.
xserver=$(ps -o pid= -o comm= --ppid "$PPID" | awk '$2 == "Xvfb" { print $1; exit }')
x_before=$( [ -n "$xserver" ] && cpu_ticks "$xserver" || echo 0 )
start=$(date +%s.%N)
"$emulator" "$cartridge" --gui "$@" >"$work/windowed.out" 2>"$work/windowed.err" &
pid=$!
sleep "$seconds"
emu=$(cpu_ticks "$pid")
x_after=$( [ -n "$xserver" ] && cpu_ticks "$xserver" || echo 0 )
end=$(date +%s.%N)
kill -TERM "$pid"
wait "$pid"
echo "$emu $((x_after - x_before)) $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
EOF
read -r emu_ticks x_ticks wall < <(xvfb-run -a -s "-screen 0 1280x1024x24" \
  bash "$work/windowed.sh" "$emulator" "$cartridge" "$seconds" "$work" "${options[@]}")
steps=$(sed -n 's/.*Execution finished after \([0-9]*\) instructions.*/\1/p' "$work/windowed.out")
if [ -z "$steps" ]; then
  echo "the windowed run printed no summary:" >&2
  cat "$work/windowed.err" >&2
  exit 1
fi
if grep -q "falling back to headless" "$work/windowed.err"; then
  echo "the windowed run had no window:" >&2
  cat "$work/windowed.err" >&2
  exit 1
fi

# ---- headless, the same instructions as fast as the host runs them.
TIMEFORMAT='%R %U %S'
headless=$( { time "$emulator" "$cartridge" --steps "$steps" "${options[@]}" >"$work/headless.out" 2>&1; } 2>&1 )
read -r h_wall h_user h_sys <<<"$headless"

python3 - "$emu_ticks" "$x_ticks" "$wall" "$ticks" "$steps" "$h_wall" "$h_user" "$h_sys" <<'EOF'
import sys
emu_ticks, x_ticks, wall, hz, steps, h_wall, h_user, h_sys = sys.argv[1:9]
hz = float(hz)
emu = float(emu_ticks) / hz
xs = float(x_ticks) / hz
wall = float(wall)
steps = int(steps)
headless = float(h_user) + float(h_sys)
print("window_cost: demo cartridge, %d instructions" % steps)
print("  windowed (--gui, real time): %.1f s wall, emulator CPU %.2f s = %.1f%% of one core;"
      " X server %.2f s = %.1f%%" % (wall, emu, 100 * emu / wall, xs, 100 * xs / wall))
print("  headless (--steps %d):       %.2f s wall, emulator CPU %.2f s = %.1f%% of one core"
      % (steps, float(h_wall), headless, 100 * headless / float(h_wall)))
print("  window share of the windowed run: %.2f s CPU = %.1f%% of one core (%.0f%% of the emulator's CPU)"
      % (emu - headless, 100 * (emu - headless) / wall, 100 * (emu - headless) / emu if emu > 0 else 0))
EOF
