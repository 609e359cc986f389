#!/usr/bin/env python3
"""Loudness of whole-song renders: tavrel-play against openmpt123 and xmp.

Every module that tavrel-play and openmpt123 load, in ../shared/corpus beside the
repository (folders searched through) or in the folders and files given, is rendered by
each player, as each plays by default, to a 44100 Hz stereo 16-bit WAV (the peers their
first subsong, as tavrel-play plays it). The table gives per file and player the RMS level
and the peak over both channels in dB of full scale, tavrel-play's RMS against
openmpt123's, and tavrel-play's count of clipped samples (from -v). Extra tavrel-play
options go after --, for example `-- --gain -7` for the card's own level.

    python3 bench/loudness.py [--build build] [FOLDER_OR_MODULE ...] [-- OPTION ...]
"""

import argparse
import array
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
EXTENSIONS = (".mod", ".uni", ".xm", ".s3m", ".it")


def levels(path):
    """RMS and peak of all samples, in dB of full scale (-inf for silence)."""
    with wave.open(path, "rb") as w:
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    if not samples:
        return float("-inf"), float("-inf")
    energy = math.fsum(v * v for v in samples)
    peak = max(max(samples), -min(samples))
    db = lambda v: 20 * math.log10(v / 32768) if v > 0 else float("-inf")
    return db(math.sqrt(energy / len(samples))), db(peak)


def modules(paths):
    for path in paths:
        if os.path.isdir(path):
            for folder, _, names in sorted(os.walk(path)):
                for name in sorted(names):
                    if name.lower().endswith(EXTENSIONS):
                        yield os.path.join(folder, name)
        else:
            yield path


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args(argv)
    player = os.path.join(args.build, "bin", "tavrel-play")
    openmpt = shutil.which("openmpt123")
    if not os.path.exists(player) or not openmpt:
        print("needs tavrel-play in the build and openmpt123", file=sys.stderr)
        return 1
    paths = args.paths or [CORPUS]
    xmp = shutil.which("xmp")
    print(f"{'file':<44} {'tavrel RMS':>10} {'peak':>6} {'openmpt RMS':>11} {'peak':>6} "
          f"{'xmp RMS':>7} {'peak':>6} {'RMS diff':>8} {'clipped':>8}")
    diffs = []
    with tempfile.TemporaryDirectory() as work:
        ours, theirs = os.path.join(work, "tavrel.wav"), os.path.join(work, "openmpt.wav")
        third = os.path.join(work, "xmp.wav")
        for module in modules(paths):
            run = subprocess.run([player, "-v", "-o", ours, *extra, module],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                continue  # not a module tavrel-play loads
            clipped = re.search(r"^Clipped: (\d+) of", run.stdout, re.M)
            if subprocess.run([openmpt, "--batch", "--quiet", "--subsong", "0", "--samplerate",
                               "44100", "--no-float", "--force", "-o", theirs, module],
                              capture_output=True).returncode != 0:
                continue
            rms_a, peak_a = levels(ours)
            rms_b, peak_b = levels(theirs)
            rms_c = peak_c = float("nan")
            if xmp and subprocess.run([xmp, "--norc", "--quiet", "-o", third, module],
                                      capture_output=True, stdin=subprocess.DEVNULL).returncode == 0:
                rms_c, peak_c = levels(third)
            diff = rms_a - rms_b
            if math.isfinite(diff):
                diffs.append(diff)
            name = os.path.relpath(module, CORPUS) if module.startswith(CORPUS) else module
            print(f"{name:<44} {rms_a:10.1f} {peak_a:6.1f} {rms_b:11.1f} {peak_b:6.1f} "
                  f"{rms_c:7.1f} {peak_c:6.1f} {diff:8.1f} {clipped.group(1) if clipped else '?':>8}",
                  flush=True)
    if diffs:
        print(f"RMS difference: mean {sum(diffs) / len(diffs):+.2f} dB, "
              f"from {min(diffs):+.2f} to {max(diffs):+.2f} dB over {len(diffs)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
