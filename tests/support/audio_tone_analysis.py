#!/usr/bin/env python3
"""Analyses what an audio device played: raw signed 16-bit little-endian
stereo at a known rate, as SDL's disk audio driver writes it.

usage: audio_tone_analysis.py <file> <rate> [<window>]

With a window of n frames: one line "<first frame> <left Hz> <right Hz>" for
each run of n consecutive frames (zero crossings). Without, the whole
signal from its first to its last sound, one `key value` line each:
  start_frame   first frame that is not silence
  end_frame     one past the last frame that is not silence
  longest_gap   longest run of silent frames between the two, in frames
  left_hz, right_hz      tone frequency per channel (zero crossings)
  left_rms, right_rms    level over the whole signal
  level_spread  worst deviation of a 50 ms block's RMS from the median, as a fraction
  left_purity, right_purity  power at the channel's own tone over the power
                at the other channel's tone (Goertzel), in dB

Plain Python without numpy, so that the check depends on nothing of ours."""
import math
import struct
import sys


def crossings_frequency(samples, rate):
    """Frequency from the first and last upward zero crossing, each placed
    between its two samples by linear interpolation."""
    first = last = None
    count = 0
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            t = (i - 1) + (-a) / (b - a)
            if first is None:
                first = t
            last = t
            count += 1
    if count < 2:
        return 0.0
    return (count - 1) * rate / (last - first)


def goertzel_power(samples, rate, freq):
    w = 2 * math.pi * freq / rate
    coeff = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / max(1, len(samples)))


def windows(values, frames, rate, window):
    for s in range(0, frames - window + 1, window):
        left = values[2 * s:2 * (s + window):2]
        right = values[2 * s + 1:2 * (s + window):2]
        print(s, crossings_frequency(left, rate), crossings_frequency(right, rate))


def main():
    path, rate = sys.argv[1], int(sys.argv[2])
    data = open(path, 'rb').read()
    frames = len(data) // 4
    values = struct.unpack('<%dh' % (frames * 2), data[:frames * 4])
    if len(sys.argv) > 3:
        windows(values, frames, rate, int(sys.argv[3]))
        return
    left, right = values[0::2], values[1::2]
    loud = [i for i in range(frames) if left[i] != 0 or right[i] != 0]
    if not loud:
        print('start_frame -1')
        return
    start, end = loud[0], loud[-1] + 1
    longest = run = 0
    for i in range(start, end):
        if left[i] == 0 and right[i] == 0:
            run += 1
            longest = max(longest, run)
        else:
            run = 0
    left, right = left[start:end], right[start:end]
    print('start_frame', start)
    print('end_frame', end)
    print('longest_gap', longest)
    lf = crossings_frequency(left, rate)
    rf = crossings_frequency(right, rate)
    print('left_hz %.3f' % lf)
    print('right_hz %.3f' % rf)
    print('left_rms %.1f' % rms(left))
    print('right_rms %.1f' % rms(right))
    block = rate // 20
    levels = [rms(left[i:i + block]) for i in range(0, len(left) - block + 1, block)]
    if levels:
        median = sorted(levels)[len(levels) // 2]
        spread = max(abs(v - median) for v in levels) / median if median else 1.0
        print('level_spread %.4f' % spread)
    window = min(len(left), rate)  # one second is plenty for two tones 220 Hz apart
    if lf > 0 and rf > 0:
        lp = goertzel_power(left[:window], rate, lf) / max(1e-9, goertzel_power(left[:window], rate, rf))
        rp = goertzel_power(right[:window], rate, rf) / max(1e-9, goertzel_power(right[:window], rate, lf))
        print('left_purity %.1f' % (10 * math.log10(max(lp, 1e-12))))
        print('right_purity %.1f' % (10 * math.log10(max(rp, 1e-12))))


if __name__ == '__main__':
    main()
