#!/usr/bin/env bash
# Installs what is missing, builds, and runs the emulator on a cartridge:
# the one named on the command line, or our own demo cartridge.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${ZELMORVANT_BUILD_DIR:-$root/build}
if [ $# -eq 0 ]; then
  exec "$build/src/zelmorvant" "$build/demo/demo.nand"
fi
exec "$build/src/zelmorvant" "$@"
