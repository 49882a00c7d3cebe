#!/usr/bin/env bash
# Measures what a new user waits for: `bash scripts/run.sh` from a fresh
# Debian machine to the demo's first frame in the emulator's window. Not part
# of CI (it downloads a Debian system and the packages run.sh installs).
#
#   measure-fresh-install.sh [--keep] [--empty-build] [--deb] [<work folder>]
#
# The fresh machine is a minimal Debian (debootstrap --variant=minbase, the
# suite of this machine) in <work folder>/root (default build-fresh/ in the
# repository), entered with chroot. It gets the committed tree (git archive
# HEAD) and nothing else. The windows go to an Xvfb server of this machine,
# whose socket is bound into the chroot. Then:
#   1. run.sh from nothing: packages, build, first frame;
#   2. run.sh again, everything installed and built;
#   3. with --empty-build: run.sh with the packages installed and an empty
#      build folder;
#   4. with --deb: install-deps.sh package, the packaging target and cpack
#      there; then `apt install` of the .deb on a second copy of the fresh
#      system (<work folder>/clean, nothing else installed), and on it the
#      installed program's --version, the demo in its window, and the
#      launcher opening the demo, each to its first frame.
# Timings come from scripts/first-frame.py. The chroots are removed at the
# end unless --keep is given.
#
# Needs root, debootstrap, Xvfb, xdotool, ImageMagick and python3 on this
# machine (`bash scripts/install-deps.sh test` and `apt-get install
# debootstrap`) and the Debian mirror that apt uses here.
set -euo pipefail

keep=0
empty_build=0
deb=0
work=
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    --empty-build) empty_build=1 ;;
    --deb) deb=1 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) work=$arg ;;
  esac
done

repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${work:-$repo/build-fresh}")
root=$work/root
clean=$work/clean
results=$work/results.txt

if [ "$(id -u)" -ne 0 ]; then
  echo "chroot needs root" >&2
  exit 1
fi
for tool in debootstrap Xvfb xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# Nothing may stay mounted inside a folder that rm -rf removes.
mounted_inside() { findmnt -rn -o TARGET | grep -q "^$1\(/\|$\)"; }
unmount_all() {
  local target
  for target in $(findmnt -rn -o TARGET | grep "^$1\(/\|$\)" | sort -r); do
    umount -l "$target" || true
  done
}
remove_root() {
  unmount_all "$1"
  if mounted_inside "$1"; then
    echo "something is still mounted under $1; not removing it" >&2
    return 1
  fi
  rm -rf "$1"
}
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  unmount_all "$root"
  unmount_all "$clean"
  if [ "$keep" -eq 0 ]; then
    remove_root "$root" || true
    remove_root "$clean" || true
  fi
}
trap cleanup EXIT

mkdir -p "$work"
remove_root "$root"
remove_root "$clean"

mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
echo "Debian $suite (minbase) from $mirror into $root"
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" >&2; exit 1; }

# The security and update suites, as on an installed machine.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb ${mirror%/debian}/debian-security $suite-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/.X11-unix"
if [ "$deb" -eq 1 ]; then
  cp -a "$root" "$clean"
fi
mkdir -p "$root/src"
git -C "$repo" archive HEAD | tar -x -C "$root/src"

mount_system() {
  mount -t proc proc "$1/proc"
  mount -t sysfs sys "$1/sys"
  mount --bind /dev "$1/dev"
  mount --bind /dev/pts "$1/dev/pts"
  mount --bind /tmp/.X11-unix "$1/tmp/.X11-unix"
}

# An X server for the windows, reachable inside the chroot through its socket.
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -ac 4>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
display=$(cat "$work/display")
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
mount_system "$root"
# For first-frame.py's look at the window from this side.
export DISPLAY=:$display

# A plain environment inside the chroots, with this side's X server.
chroot_env=(/usr/bin/env -i HOME=/root TERM=dumb DISPLAY=":$display" LANG=C.UTF-8
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
# in_chroot <root> <folder> <command>
in_chroot() {
  chroot "$1" "${chroot_env[@]}" bash -c "cd $2 && $3"
}
# measure <name> <root> <folder> <command>: the command to the demo's first
# frame in a window.
measure() {
  echo "== $1"
  python3 "$repo/scripts/first-frame.py" --timeout 1800 --log "$work/$1.log" -- \
    chroot "$2" "${chroot_env[@]}" bash -c "cd $3 && $4" | tee -a "$results" | sed 's/^/   /' ||
    echo "   (failed: the log is $work/$1.log)" | tee -a "$results"
}

{
  echo "$(date -u +%F\ %T) UTC, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$repo" rev-parse --short HEAD)"
} >"$results"

echo "-- run.sh on the fresh machine" >>"$results"
measure fresh "$root" /src "bash scripts/run.sh"
echo "-- run.sh again, everything installed and built" >>"$results"
measure again "$root" /src "bash scripts/run.sh"
if [ "$empty_build" -eq 1 ]; then
  echo "-- run.sh with the packages installed and an empty build folder" >>"$results"
  in_chroot "$root" /src "rm -rf build"
  measure empty-build "$root" /src "bash scripts/run.sh"
fi
if [ "$deb" -eq 1 ]; then
  echo "== the .deb"
  SECONDS=0
  in_chroot "$root" /src "bash scripts/install-deps.sh package && cmake --build build --target packaging >/dev/null &&
                          cd build && cpack -G DEB >/dev/null 2>&1"
  echo "-- the .deb made in $SECONDS s: $(cd "$root/src/build" && ls zelmorvant_*.deb)" | tee -a "$results"
  cp "$root"/src/build/zelmorvant_*.deb "$root/src/build/demo/demo.nand" "$clean/tmp/"
  mount_system "$clean"
  SECONDS=0
  if in_chroot "$clean" /tmp "apt-get update -q && apt-get install -y -q --no-install-recommends ./zelmorvant_*.deb" \
    >"$work/apt-deb.log" 2>&1; then
    echo "-- apt install ./zelmorvant_*.deb on a fresh system: $SECONDS s ($(grep -o '[0-9]* newly installed' "$work/apt-deb.log"))" |
      tee -a "$results"
  else
    echo "-- apt install ./zelmorvant_*.deb failed: $work/apt-deb.log" | tee -a "$results"
  fi
  in_chroot "$clean" /tmp "command -v zelmorvant && zelmorvant --version" | tee -a "$results" | sed 's/^/   /' || true
  echo "-- the installed emulator on the demo, in its window" >>"$results"
  measure deb-emulator "$clean" /tmp "zelmorvant /tmp/demo.nand --gui"
  echo "-- the installed launcher opening the demo" >>"$results"
  measure deb-launcher "$clean" /tmp "zelmorvant --open /tmp/demo.nand"
  in_chroot "$clean" /tmp "ls -d /root/.local/share/Zelmorvant/sessions" | tee -a "$results" | sed 's/^/   /' || true
fi
echo "Results in $results, logs beside it."
