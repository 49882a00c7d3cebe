#!/usr/bin/env bash
# Configures and builds Zelmorvant into build/ (or $ZELMORVANT_BUILD_DIR).
# Arguments go to CMake's configure step; ZELMORVANT_BUILD_TARGETS limits the
# build to those targets (all of them otherwise). A build folder that is
# already configured for the same build type is not configured again: its
# build system reruns CMake by itself when a CMakeLists.txt changes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELMORVANT_BUILD_DIR:-$root/build}
type=${ZELMORVANT_BUILD_TYPE:-Release}
if [ $# -gt 0 ] || ! grep -qx "CMAKE_BUILD_TYPE:STRING=$type" "$build/CMakeCache.txt" 2>/dev/null; then
  generator=()
  if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ]; then
    generator=(-G Ninja)
  fi
  cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
fi
targets=()
for t in ${ZELMORVANT_BUILD_TARGETS:-}; do
  targets+=(--target "$t")
done
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
