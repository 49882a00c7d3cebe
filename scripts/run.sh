#!/usr/bin/env bash
# Installs what is missing, builds, and runs the emulator on a cartridge:
# the one named on the command line (with any options after it), or our own
# demo cartridge.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${ZELMORVANT_BUILD_DIR:-$root/build}
if [ $# -eq 0 ]; then
  demo="$build/demo/demo.nand"
  if [ ! -f "$demo" ]; then
    echo "The demo cartridge was not built ($demo)." >&2
    exit 1
  fi
  set -- "$demo"
fi
exec "$build/src/zelmorvant" "$@"
