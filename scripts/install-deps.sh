#!/usr/bin/env bash
# Installs the Debian packages Zelmorvant needs, only those still missing.
#   install-deps.sh run      what building and running the program need
#   install-deps.sh package  that, and what cpack needs to make the .deb
#   install-deps.sh test     all that, and what the tests need
# (test is the default). Runs apt-get directly as root and through sudo
# otherwise. apt-get's own output goes to a log file, shown only when the
# installation fails.
set -euo pipefail

set_name=${1:-test}

# Building and running: compiler, CMake and Ninja, the libraries the program
# links (asmjit, SDL2, Qt 6, SimpleIni, zlib, zstd, X11), and the ARM cross
# compiler because the demo cartridge is built from source.
run_packages=(
  build-essential cmake ninja-build pkg-config
  libasmjit-dev
  libsdl2-dev libsdl2-image-dev libx11-dev libxcb1-dev
  qt6-base-dev
  libsimpleini-dev
  zlib1g-dev libzstd-dev
  gcc-arm-none-eabi binutils-arm-none-eabi
)
# cpack's .deb: file tells it which files are programs for dpkg-shlibdeps
# (which comes with build-essential's dpkg-dev).
package_packages=(
  file dpkg-dev
)
# The tests: GoogleTest, an X server and the tools that look at windows,
# Unicorn and QEMU as reference processors, FAT and sound tools, Python for
# the small oracles, and the desktop-entry, AppStream, MIME and man page
# checkers. ccache and git make repeated builds cheap. clang with its
# runtime libraries (libFuzzer and the sanitizers; apt only recommends them)
# builds the fuzz targets of scripts/fuzz.sh.
test_packages=(
  ccache git
  clang libclang-rt-dev
  libgtest-dev libgmock-dev
  xvfb xauth imagemagick x11-utils xdotool
  libunicorn-dev
  mtools dosfstools
  sox python3
  qemu-system-arm
  desktop-file-utils appstream shared-mime-info man-db
)

case "$set_name" in
  run)
    packages=("${run_packages[@]}")
    why="to build and run Zelmorvant"
    ;;
  package)
    packages=("${run_packages[@]}" "${package_packages[@]}")
    why="to build and package Zelmorvant"
    ;;
  test)
    packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}")
    why="to build, test and package Zelmorvant"
    ;;
  *)
    echo "usage: $0 [run|package|test]" >&2
    exit 2
    ;;
esac

# One dpkg-query for all packages: it lists the installed ones.
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null | awk '$1 == "ii" { print $2 }' || true)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
else
  SUDO=(sudo)
fi

log=${ZELMORVANT_APT_LOG:-${TMPDIR:-/tmp}/zelmorvant-install-deps.log}
echo "Installing Debian packages $why: ${missing[*]} (apt-get's output: $log)"
export DEBIAN_FRONTEND=noninteractive
if ! { "${SUDO[@]}" apt-get update -q && "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "Installing the packages failed; apt-get's output is above and in $log." >&2
  exit 1
fi
