#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. A build
# folder that scripts/run.sh made is reused: only the rest gets built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" test
bash "$root/scripts/build.sh"
build=${ZELMORVANT_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
