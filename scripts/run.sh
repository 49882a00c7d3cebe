#!/usr/bin/env bash
# Installs what is missing, builds, and runs the emulator on a cartridge:
# the one named on the command line (with any options after it), or our own
# demo cartridge; in a window when a display is available. Only the program
# and the demo cartridge are built (Release, in the build folder that
# scripts/test.sh goes on to complete).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" run
build=${ZELMORVANT_BUILD_DIR:-$root/build}
# A new build folder leaves out the tests and benchmarks, whose libraries
# install-deps.sh run does not install; one configured before stays as it is.
configure=()
if [ ! -f "$build/CMakeCache.txt" ]; then
  configure=(-DZELMORVANT_BUILD_TESTS=OFF -DZELMORVANT_BUILD_BENCH=OFF)
fi
ZELMORVANT_BUILD_TARGETS="zelmorvant demo_cartridge" bash "$root/scripts/build.sh" "${configure[@]}"
if [ $# -eq 0 ]; then
  demo="$build/demo/demo.nand"
  if [ ! -f "$demo" ]; then
    echo "The demo cartridge was not built ($demo)." >&2
    exit 1
  fi
  set -- "$demo"
fi
# With a desktop to show it on, the emulator opens its window (no step budget:
# close the window, press Esc or Ctrl-C to end). Headless otherwise, or with
# ZELMORVANT_HEADLESS=1.
if [ -z "${ZELMORVANT_HEADLESS:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  set -- "$@" --gui --sound
fi
exec "$build/src/zelmorvant" "$@"
