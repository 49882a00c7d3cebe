#!/usr/bin/env bash
# Installs the Debian packages Zelmorvant needs to build, run and test.
# Idempotent: only missing packages are installed. Runs apt-get directly as
# root and through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libasmjit-dev
  libsdl2-dev libsdl2-image-dev libx11-dev libxcb1-dev
  xvfb xauth imagemagick x11-utils xdotool
  qt6-base-dev
  libsimpleini-dev
  libgtest-dev libgmock-dev
  libunicorn-dev zlib1g-dev
  gcc-arm-none-eabi binutils-arm-none-eabi
  mtools dosfstools
  sox
  qemu-system-arm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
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

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
