#!/usr/bin/env bash
# Configures and builds Zelmorvant into build/ (or $ZELMORVANT_BUILD_DIR).
# Arguments go to CMake's configure step. ZELMORVANT_BUILD_TARGETS limits the
# build to those targets; without it everything is built, the tests and
# benchmarks included, also in a folder that scripts/run.sh configured
# without them. A folder already configured as asked is not configured
# again: its build system reruns CMake by itself when a CMakeLists.txt changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELMORVANT_BUILD_DIR:-$root/build}
type=${ZELMORVANT_BUILD_TYPE:-Release}
cache=$build/CMakeCache.txt
options=("$@")
if [ -z "${ZELMORVANT_BUILD_TARGETS:-}" ]; then
  for option in ZELMORVANT_BUILD_TESTS ZELMORVANT_BUILD_BENCH; do
    if grep -qx "$option:BOOL=OFF" "$cache" 2>/dev/null; then
      options+=("-D$option=ON")
    fi
  done
fi
if [ ${#options[@]} -gt 0 ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$type" "$cache" 2>/dev/null; then
  generator=()
  if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ]; then
    generator=(-G Ninja)
  fi
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="$type" "${options[@]}" >/dev/null
fi
targets=()
for t in ${ZELMORVANT_BUILD_TARGETS:-}; do
  targets+=(--target "$t")
done
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
