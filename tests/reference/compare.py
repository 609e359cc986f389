#!/usr/bin/env python3
"""Renders every MOD of a folder with tavrel-play and with openmpt123 and compares them:
the song lengths must agree within 0.5 % and the loudness envelopes (mono RMS over 50 ms
windows) must correlate at 0.9 or more. Prints a table; skips when openmpt123 or the
folder is missing.

usage: compare.py TAVREL_PLAY CORPUS_DIR
"""
import array
import math
import os
import shutil
import subprocess
import sys
import tempfile
import wave

LENGTH_TOLERANCE = 0.005
# The emulated PC starts the song on its third timer tick after the timer service is
# installed, so its sound starts some tens of milliseconds after openmpt123's: the
# envelopes are compared at the lag within this bound that lines them up best.
MAX_LAG_SECONDS = 0.25
BLOCK_SECONDS = 0.01
MIN_CORRELATION = 0.9
WINDOW_SECONDS = 0.05


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 2, path
        rate = w.getframerate()
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    return rate, samples


def block_energies(rate, samples):
    """Sum of squared mono samples over each 10 ms block."""
    block = int(rate * BLOCK_SECONDS)
    out = []
    for start in range(0, len(samples) // 2 - block + 1, block):
        chunk = samples[start * 2:(start + block) * 2]
        left, right = chunk[0::2], chunk[1::2]
        out.append(sum((x + y) * (x + y) for x, y in zip(left, right)))
    return out


def loudness(energies, offset, rate):
    """Mono RMS of each 50 ms window, starting `offset` blocks in."""
    per_window = int(WINDOW_SECONDS / BLOCK_SECONDS)
    frames = int(rate * BLOCK_SECONDS) * per_window
    return [math.sqrt(sum(energies[i:i + per_window]) / frames) / 2
            for i in range(offset, len(energies) - per_window + 1, per_window)]


def correlation(a, b):
    n = min(len(a), len(b))
    if n == 0:
        return 0.0
    a, b = a[:n], b[:n]
    mean_a, mean_b = sum(a) / n, sum(b) / n
    cov = sum((x - mean_a) * (y - mean_b) for x, y in zip(a, b))
    var_a = sum((x - mean_a) ** 2 for x in a)
    var_b = sum((y - mean_b) ** 2 for y in b)
    if var_a == 0 or var_b == 0:
        return 0.0
    return cov / math.sqrt(var_a * var_b)


def main():
    tavrel_play, corpus = sys.argv[1], sys.argv[2]
    openmpt = shutil.which("openmpt123")
    if not openmpt:
        print("SKIP: openmpt123 is not installed")
        return 0
    if not os.path.isdir(corpus):
        print(f"SKIP: no corpus at {corpus}")
        return 0
    files = sorted(f for f in os.listdir(corpus) if f.lower().endswith(".mod"))
    if not files:
        print(f"SKIP: no MOD files in {corpus}")
        return 0

    failures = 0
    print(f"{'file':<24} {'tavrel s':>9} {'openmpt s':>9} {'length':>8} {'lag ms':>7} "
          f"{'loudness r':>10}  verdict")
    with tempfile.TemporaryDirectory() as work:
        for name in files:
            source = os.path.join(corpus, name)
            ours = os.path.join(work, "tavrel.wav")
            theirs = os.path.join(work, "openmpt.wav")
            subprocess.run([tavrel_play, "-q", "-o", ours, source], check=True)
            subprocess.run([openmpt, "--batch", "--quiet", "--subsong", "0", "--samplerate",
                            "44100", "--no-float", "--force", "-o", theirs, source],
                           check=True, stdout=subprocess.DEVNULL)
            rate_a, a = read_wav(ours)
            rate_b, b = read_wav(theirs)
            seconds_a = len(a) / 2 / rate_a
            seconds_b = len(b) / 2 / rate_b
            length_error = abs(seconds_a - seconds_b) / seconds_b
            reference = loudness(block_energies(rate_b, b), 0, rate_b)
            energies = block_energies(rate_a, a)
            lags = range(0, int(MAX_LAG_SECONDS / BLOCK_SECONDS) + 1)
            r, lag = max((correlation(loudness(energies, k, rate_a), reference), k)
                         for k in lags)
            ok = length_error <= LENGTH_TOLERANCE and r >= MIN_CORRELATION
            failures += not ok
            print(f"{name:<24} {seconds_a:9.2f} {seconds_b:9.2f} {length_error * 100:7.2f}% "
                  f"{lag * BLOCK_SECONDS * 1000:7.0f} {r:10.3f}  {'ok' if ok else 'FAIL'}", flush=True)
    print(f"{len(files) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
