#!/usr/bin/env python3
"""Times a command that opens Zelmorvant's window on $DISPLAY.

    first-frame.py [--timeout S] [--log FILE] -- COMMAND...

Prints, in seconds from the command's start: when each of its output lines
came (into the log), when the emulator's window appeared, and when the window
first showed the demo cartridge's title screen (its colour bars). Then ends
the command with SIGTERM. Needs xdotool and ImageMagick's import.
"""
import argparse
import os
import signal
import subprocess
import sys
import threading
import time

# The demo's title-screen bars (yellow, cyan, magenta, red); the LCD's RGB565
# keeps them within a few steps.
BARS = [(0xFF, 0xE0, 0x00), (0x00, 0xE0, 0xFF), (0xFF, 0x30, 0xC0), (0xFF, 0x20, 0x20)]


def find_window():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Zelmorvant"],
                       capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def shows_demo(window):
    r = subprocess.run(["import", "-silent", "-window", window, "-depth", "8", "ppm:-"], capture_output=True)
    data = r.stdout
    if r.returncode != 0 or not data.startswith(b"P6"):
        return False
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4]
    if len(pixels) < width * height * 3:
        return False
    # Every fourth pixel of every fourth row is enough to see the bars, and quick.
    counts = [0] * len(BARS)
    for y in range(0, height, 4):
        row = y * width * 3
        for x in range(0, width, 4):
            i = row + x * 3
            p = pixels[i], pixels[i + 1], pixels[i + 2]
            for k, bar in enumerate(BARS):
                if abs(p[0] - bar[0]) <= 12 and abs(p[1] - bar[1]) <= 12 and abs(p[2] - bar[2]) <= 12:
                    counts[k] += 1
    return all(c >= 20 for c in counts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--log", default=None)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    log = open(args.log, "w") if args.log else None
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True)
    marks = {}

    def read_output():
        for raw in child.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            t = time.monotonic() - start
            if log:
                log.write(f"{t:9.3f} {line}\n")
                log.flush()
            # The phases of scripts/run.sh: packages, build, program.
            if line.startswith("Installing Debian packages") and "packages" not in marks:
                marks["packages"] = t
            if line.startswith("[1/") and "build" not in marks:
                marks["build"] = t
            if line.startswith("=====") and "program" not in marks:
                marks["program"] = t

    reader = threading.Thread(target=read_output, daemon=True)
    reader.start()

    window = None
    shown = None
    while time.monotonic() - start < args.timeout and child.poll() is None:
        if window is None:
            window = find_window()
            if window is not None:
                marks["window"] = time.monotonic() - start
        if window is not None and shows_demo(window):
            shown = time.monotonic() - start
            break
        time.sleep(0.02)

    ended = child.poll()
    if ended is None:
        os.killpg(child.pid, signal.SIGTERM)
        try:
            child.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    reader.join(timeout=5)
    for name in ("packages", "build", "program", "window"):
        if name in marks:
            print(f"{name} started: {marks[name]:.2f} s")
    if shown is None:
        print(f"no demo picture (command {'ended with ' + str(ended) if ended is not None else 'timed out'})")
        return 1
    print(f"first frame: {shown:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
