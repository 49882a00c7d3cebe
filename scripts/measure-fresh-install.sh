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
#   4. with --deb: install-deps.sh package, the packaging target, cpack, and
#      `apt install ./build/zelmorvant_*.deb` in the same chroot, then the
#      installed program's --version.
# Timings come from scripts/first-frame.py. The chroot is removed at the end
# unless --keep is given.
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
results=$work/results.txt

if [ "$(id -u)" -ne 0 ]; then
  echo "chroot needs root" >&2
  exit 1
fi
for tool in debootstrap Xvfb xdotool import python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# Nothing may stay mounted inside the folder that rm -rf removes.
mounted_inside() { findmnt -rn -o TARGET | grep -q "^$root\(/\|$\)"; }
unmount_all() {
  local target
  for target in $(findmnt -rn -o TARGET | grep "^$root\(/\|$\)" | sort -r); do
    umount -l "$target" || true
  done
}
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  unmount_all
  if [ "$keep" -eq 0 ] && [ -d "$root" ] && ! mounted_inside; then
    rm -rf "$root"
  fi
}
trap cleanup EXIT

mkdir -p "$work"
unmount_all
if mounted_inside; then
  echo "something is still mounted under $root; not touching it" >&2
  exit 1
fi
rm -rf "$root"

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
mkdir -p "$root/src" "$root/tmp/.X11-unix"
git -C "$repo" archive HEAD | tar -x -C "$root/src"

mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

# An X server for the windows, reachable inside the chroot through its socket.
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp -ac 4>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
display=$(cat "$work/display")
[ -n "$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
# For first-frame.py's look at the window from this side.
export DISPLAY=:$display

in_chroot() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb DISPLAY=":$display" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    bash -c "cd /src && $1"
}
measure() {
  local name=$1 command=$2
  echo "== $name"
  python3 "$repo/scripts/first-frame.py" --timeout 1800 --log "$work/$name.log" -- \
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb DISPLAY=":$display" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    bash -c "cd /src && $command" | tee -a "$results" | sed 's/^/   /' ||
    echo "   (failed: the log is $work/$name.log)" | tee -a "$results"
}

{
  echo "$(date -u +%F\ %T) UTC, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), commit $(git -C "$repo" rev-parse --short HEAD)"
} >"$results"

echo "-- run.sh on the fresh machine" >>"$results"
measure fresh "bash scripts/run.sh"
echo "-- run.sh again, everything installed and built" >>"$results"
measure again "bash scripts/run.sh"
if [ "$empty_build" -eq 1 ]; then
  echo "-- run.sh with the packages installed and an empty build folder" >>"$results"
  in_chroot "rm -rf build"
  measure empty-build "bash scripts/run.sh"
fi
if [ "$deb" -eq 1 ]; then
  echo "== the .deb"
  SECONDS=0
  in_chroot "bash scripts/install-deps.sh package && cmake --build build --target packaging >/dev/null &&
             cd build && cpack -G DEB >/dev/null && apt-get install -y -q ./zelmorvant_*.deb >/tmp/apt-deb.log 2>&1 &&
             command -v zelmorvant && zelmorvant --version && dpkg -s zelmorvant | grep '^Depends'" |
    tee -a "$results" | sed 's/^/   /'
  echo "packaged and installed in $SECONDS s" | tee -a "$results"
fi
echo "Results in $results, logs beside it."
