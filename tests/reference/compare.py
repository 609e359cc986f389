#!/usr/bin/env python3
"""Renders every module of one corpus folder with tavrel-play and with openmpt123 and
compares the two renders as they are, with no shifting of one against the other, through
tavrel-reference-compare; prints one table for the folder.

A row passes when the lengths agree within 0.5 %, tavrel-play reports no sample clipped
at its default level, and
  - for a song: the 50 ms loudness curves correlate and the notes agree with openmpt123's
    render (thresholds below), and the whole render is as loud as openmpt123's within
    1.5 dB (RMS; openmpt123 as it plays by default, see level_options);
  - for a suite case of the kind "peer": the loudness curves and the notes, as a song's;
  - for a suite case of the kind "sides": tavrel's own left and right channels agree
    (the case plays the tested effect on the left and the original tracker's recording on
    the right);
  - for a suite case of the kind "silent": tavrel's render stays quiet.
The kinds are in suite_cases.txt. Cases that do not pass yet are listed with their reason
in known_failures.txt: a listed failure is shown as "known" and does not fail the run, a
listed case that passes is shown as "fixed" (remove it from the list), and any other
failure fails the run. The onset lag and the drift are for the record only.

openmpt123's renders (and xmp's) are cached in --cache, keyed by the module's content, the
player's version and its options.

usage: compare.py --play TAVREL_PLAY --compare TOOL --corpus ROOT --folder FOLDER
                  [--cache DIR] [--player tavrel|xmp] [--xmp] [--keep DIR] [--jobs N]
                  [FILE...]
  --folder      the folder within ROOT, "." for ROOT itself
  --player xmp  render the tested side with xmp instead: how far the two peers agree
  --xmp         also compare the tested side with xmp (report only)
  --keep DIR    keep the tested side's renders in DIR
  FILE...       only these files of the folder
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSIONS = (".mod", ".xm", ".s3m", ".it")

# The thresholds come from measurements. Renders of the corpus songs by the two peers
# (openmpt123 and xmp, both interpolating linearly) and openmpt123's render spoiled on
# purpose, each against openmpt123's own:
#
#                               loudness r       notes
#   xmp                         0.967 - 1.000    0.964 - 0.999   (7 songs: MOD, XM, S3M;
#                                                                 lengths within 0.04 %)
#   openmpt123 10 ms late       0.959 - 0.980    0.980 - 0.988   (the 4 MOD songs)
#   openmpt123 20 ms late       0.863 - 0.940    0.932 - 0.960
#   openmpt123 40 ms late       0.582 - 0.824    0.830 - 0.904
#   openmpt123 a semitone up    0.949 - 0.995    0.423 - 0.787
#
# A pass means the same notes at the same times at the same loudness, not the same
# samples: the loudness correlation fails a render 20 ms late on 3 of the 4 songs and 40 ms
# late on all, the notes fail a semitone by far; both stay 0.015 to 0.04 below the worst
# agreement of the two peers, which leaves room for the card's own sound (its volume
# ramps, its pitch steps). The onset and drift columns tell the timing to the millisecond.
# Frames openmpt123 renders past a song's end, at 44100 Hz.
OPENMPT_TAIL_FRAMES = 4410
LENGTH_TOLERANCE_PERCENT = 0.5
MIN_LOUDNESS_R = 0.93
MIN_NOTES = 0.95
# A suite case's left against its right. openmpt123's renders of the "sides" cases it is
# documented to pass give a loudness match of 0.895 (PortaSmpChange) to 1 and notes of
# 0.861 (VibratoWaveforms) to 1, and of the two it is documented to fail, 0.497 and 0.551
# (GlobalVolume), 0.990 and 0.849 (lowest). Renders whose sides disagree where
# openmpt123's agree (xmp's of 10 cases, tavrel's of the ProTracker rules it lacks) fall
# below one or both: the loudness to 0.83 or less, the notes to 0.77 or less. The
# recording on the right is another player's sound, sampled at its own time resolution,
# so these are looser than between two renders of one song.
MIN_SIDES_LOUDNESS = 0.85
MIN_SIDES_NOTES = 0.8
# The whole render's RMS against openmpt123's, for a song: tavrel-play's default level is
# set by these renders (the card's output raised by 7 dB lands within 0.3 dB of
# openmpt123's and of xmp's default renders on the corpus songs).
MAX_LEVEL_DIFFERENCE_DB = 1.5
# A silent case's loudest 50 ms window, dB of full scale: openmpt123's are -54 to -58, and
# this leaves room for the pops of other volume ramps.
MAX_SILENT_DBFS = -40


def openmpt_options(module):
    options = ["--batch", "--quiet", "--subsong", "0", "--samplerate", "44100", "--no-float",
               "--force",
               # linear interpolation, as the GF1 interpolates between two samples, and not
               # the Amiga's sound chip that openmpt123 imitates for MOD files by default
               "--filter", "2", "--ctl", "render.resampler.emulate_amiga=0"]
    if module.lower().endswith(".mod"):
        # At its default separation openmpt123 pans a MOD's channels halfway; at 200 % they
        # are hard left and right, as the Amiga and the card have them.
        options += ["--stereo", "200"]
    return options


def level_options(module):
    # openmpt123 as a listener runs it. Its renders for the comparison above pan a MOD's
    # channels hard left and right, which makes them 1.9 dB louder (and clips their peaks);
    # at its default separation it is as loud as xmp is by default.
    return ["--batch", "--quiet", "--subsong", "0", "--samplerate", "44100", "--no-float",
            "--force"]


def xmp_options(module):
    # MOD channels hard left and right here too
    return ["--norc", "--quiet", "--frequency", "44100", "--interpolation", "linear",
            "--pan", "100", "--default-pan", "100"]



def read_table(path):
    """Lines "PATH WORDS...", # comments; a dictionary of PATH to the rest."""
    table = {}
    if not os.path.exists(path):
        return table
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                key, _, rest = line.partition(" ")
                table[key] = rest.strip()
    return table


class Peer:
    """A reference player run as a program; its renders cached by the module's content, the
    player's version and the options."""

    def __init__(self, name, program, options, cache):
        self.name = name
        self.program = program
        self.options = options
        self.cache = cache
        version_flag = "--short-version" if name == "openmpt123" else "--version"
        out = subprocess.run([program, version_flag], capture_output=True, text=True)
        self.version = (out.stdout + out.stderr).strip().splitlines()[0]

    def cached(self, module, work, suffix):
        digest = hashlib.sha256()
        with open(module, "rb") as f:
            digest.update(f.read())
        digest.update(("\0" + self.version + "\0" + " ".join(self.options(module))).encode())
        return os.path.join(self.cache or work, f"{self.name}-{digest.hexdigest()[:24]}{suffix}")

    def render(self, module, work):
        """(the render's path, None), or (None, what went wrong)."""
        path = self.cached(module, work, ".wav")
        if os.path.exists(path):
            return path, None
        out = f"{path}.{os.getpid()}.{threading.get_ident()}.wav"
        result = subprocess.run([self.program] + self.options(module) + ["-o", out, module],
                                capture_output=True, text=True)
        if result.returncode != 0 or not os.path.exists(out):
            return None, f"{self.name}: " + first_line(result.stderr or result.stdout)
        os.replace(out, path)
        return path, None

    def song_seconds(self, module, work):
        """The song's length in openmpt123's own render, or None. The render goes on for
        exactly 4410 frames (0.1 s) past the song's end: area1-game.mod renders 3,729,978
        frames where `--info` says 84.480 s (3,725,568). `--info` is no measure of the
        render itself: it times a tempo change at once where the render (and ProTracker)
        times it from the row's second tick, so TempoChange.mod renders 2.716 s of song
        (2.774 s by `--info`) and DelayBreak.mod 3.125 s (3.181 s)."""
        if self.name != "openmpt123":
            return None
        path, error = self.render(module, work)
        if error:
            return None
        with wave.open(path, "rb") as w:
            frames, rate = w.getnframes(), w.getframerate()
        return max(frames - OPENMPT_TAIL_FRAMES, 0) / rate


def first_line(text):
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[0] if lines else "failed"


def measure(compare, render, reference, sides, reference_seconds=None):
    command = [compare] + (["--sides"] if sides else [])
    if reference_seconds is not None:
        command += ["--reference-length", repr(reference_seconds)]
    command += [render, reference]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        return None, "compare: " + first_line(result.stderr)
    figures = {}
    for line in result.stdout.splitlines():
        name, value = line.split()
        figures[name] = float(value)
    return figures, None


def judge(row):
    """The names of the checks the row's figures fail, for its kind of case."""
    kind, f = row["kind"], row["figures"]
    failed = []
    if f["length_error_percent"] > LENGTH_TOLERANCE_PERCENT and not row["endless"]:
        failed.append("length")
    if row["clipped"]:
        failed.append(f"{row['clipped']} samples clip")
    # The level is tavrel-play's own choice; the peers' levels are their own.
    if (kind == "song" and row["tavrel"]
            and abs(f["rms_dbfs_a"] - f["rms_dbfs_b"]) > MAX_LEVEL_DIFFERENCE_DB):
        failed.append("level")
    if kind in ("song", "peer"):
        if f["loudness_r"] < MIN_LOUDNESS_R:
            failed.append("loudness")
        if f["notes"] < MIN_NOTES:
            failed.append("notes")
    elif kind == "sides":
        if f["sides_loudness_a"] < MIN_SIDES_LOUDNESS:
            failed.append("L/R loudness")
        if f["sides_notes_a"] < MIN_SIDES_NOTES:
            failed.append("L/R notes")
    elif kind == "silent":
        if f["peak_dbfs_a"] > MAX_SILENT_DBFS:
            failed.append("not silent")
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--play", required=True)
    parser.add_argument("--compare", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cache")
    parser.add_argument("--player", choices=("tavrel", "xmp"), default="tavrel")
    parser.add_argument("--xmp", action="store_true")
    parser.add_argument("--keep")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--cases", default=os.path.join(HERE, "suite_cases.txt"))
    parser.add_argument("--known", default=os.path.join(HERE, "known_failures.txt"))
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()

    openmpt = shutil.which("openmpt123")
    if not openmpt:
        print("SKIP: openmpt123 is not installed")
        return 0
    folder = os.path.normpath(os.path.join(args.corpus, args.folder))
    if not os.path.isdir(folder):
        print(f"SKIP: no corpus folder at {folder}")
        return 0
    xmp = shutil.which("xmp")
    if (args.xmp or args.player == "xmp") and not xmp:
        print("SKIP: xmp is not installed")
        return 0
    files = sorted((f for f in os.listdir(folder)
                    if f.lower().endswith(EXTENSIONS) and os.path.isfile(os.path.join(folder, f))),
                   key=str.lower)
    if args.files:
        files = [f for f in files if f in args.files]
    if not files:
        print(f"SKIP: no modules in {folder}")
        return 0
    for program in (args.play, args.compare):
        if not os.access(program, os.X_OK):
            print(f"{program}: not a program", file=sys.stderr)
            return 2

    if args.cache:
        os.makedirs(args.cache, exist_ok=True)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    reference = Peer("openmpt123", openmpt, openmpt_options, args.cache)
    level_reference = Peer("openmpt123", openmpt, level_options, args.cache)
    other = Peer("xmp", xmp, xmp_options, args.cache) if (args.xmp or args.player == "xmp") else None
    cases = read_table(args.cases)
    known = read_table(args.known) if args.player == "tavrel" else {}
    relative = os.path.relpath(folder, args.corpus)
    prefix = "" if relative == "." else relative + "/"

    def key_of(name):
        return prefix + name

    def run_one(name, work):
        module = os.path.join(folder, name)
        words = cases.get(key_of(name), "song").split()
        row = {"name": name, "kind": words[0], "endless": words[1:2] == ["endless"],
               "error": None, "figures": None, "peer": None, "xmp": None, "clipped": 0,
               "tavrel": args.player == "tavrel"}
        sides = row["kind"] != "song"
        if prefix.startswith("suite/") and key_of(name) not in cases:
            row["error"] = f"not in {os.path.basename(args.cases)}"
            return row
        theirs, row["error"] = reference.render(module, work)
        if row["error"]:
            return row
        seconds = reference.song_seconds(module, work)
        if args.player == "xmp":
            ours, row["error"] = other.render(module, work)
        else:
            ours = os.path.join(args.keep or work, os.path.splitext(name)[0] + ".wav")
            # -v tells how many samples clipped.
            result = subprocess.run([args.play, "-v", "-o", ours, module], capture_output=True,
                                    text=True)
            row["clipped"] = sum(int(m.group(1)) for m in
                                 re.finditer(r"^Clipped: (\d+) of", result.stdout, re.M))
            if result.returncode != 0 or not os.path.exists(ours):
                message = first_line(result.stderr).replace(module + ": ", "")
                row["error"] = message if message.startswith("tavrel-play") else \
                    "tavrel-play: " + message
        if row["error"]:
            if sides:  # what the peer makes of the case, still
                row["peer"], _ = measure(args.compare, theirs, theirs, True, seconds)
            return row
        row["figures"], row["error"] = measure(args.compare, ours, theirs, sides, seconds)
        if row["figures"] and row["kind"] == "song" and row["tavrel"]:
            level_render, row["error"] = level_reference.render(module, work)
            if level_render:
                level, row["error"] = measure(args.compare, ours, level_render, False)
                if level:
                    row["figures"]["rms_dbfs_b"] = level["rms_dbfs_b"]
        if row["figures"]:
            row["peer"] = {k[:-2] + "_a": v for k, v in row["figures"].items() if k.endswith("_b")}
        if args.xmp and args.player == "tavrel":
            xmp_render, error = other.render(module, work)
            if not error:
                row["xmp"], _ = measure(args.compare, ours, xmp_render, False)
        return row

    with tempfile.TemporaryDirectory() as work:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            rows = list(pool.map(lambda name: run_one(name, work), files))

    tested = "xmp" if args.player == "xmp" else "tavrel"
    suite = any(row["kind"] != "song" for row in rows)

    def figure(source, name, form):
        def cell(row):
            values = row[source]
            return format(values[name], form) if values and name in values else "-"
        return cell

    def drift(row):
        f = row["figures"]
        if not f or "drift_ms" not in f:
            return "-"
        if f["drift_r"] < 0.5:
            return "?"  # the envelopes do not match well enough to follow the lag
        return f"{f['drift_ms']:+.1f} in {f['drift_span_s']:.0f} s"

    columns = [("file", -40, lambda row: row["name"]),
               (tested + " s", 9, figure("figures", "seconds_a", ".2f")),
               ("openmpt s", 9, figure("figures", "seconds_b", ".2f")),
               ("length %", 8, figure("figures", "length_error_percent", ".2f")),
               ("loud r", 6, figure("figures", "loudness_r", ".3f")),
               ("notes", 6, figure("figures", "notes", ".3f")),
               ("RMS dB", 6, figure("figures", "rms_dbfs_a", ".1f")),
               ("theirs", 6, figure("figures", "rms_dbfs_b", ".1f")),
               ("clipped", 7, lambda row: str(row["clipped"]) if row["figures"] else "-")]
    if suite:
        columns += [("kind", -6, lambda row: row["kind"]),
                    ("L/R loud", 8, figure("figures", "sides_loudness_a", ".3f")),
                    ("L/R notes", 9, figure("figures", "sides_notes_a", ".3f")),
                    ("peak dB", 7, figure("figures", "peak_dbfs_a", ".1f")),
                    ("peer: L/R loud", 14, figure("peer", "sides_loudness_a", ".3f")),
                    ("L/R notes", 9, figure("peer", "sides_notes_a", ".3f")),
                    ("peak dB", 7, figure("peer", "peak_dbfs_a", ".1f"))]
    if args.xmp and args.player == "tavrel":
        columns += [("xmp r", 6, figure("xmp", "loudness_r", ".3f")),
                    ("xmp n", 6, figure("xmp", "notes", ".3f"))]
    columns += [("onset ms", 8, figure("figures", "onset_lag_ms", "+.0f")),
                ("drift ms", 15, drift)]

    def cells(values):
        return "  ".join(f"{v:<{-w}}" if w < 0 else f"{v:>{w}}"
                         for v, (_, w, _) in zip(values, columns))

    print(f"{tested} against openmpt123 {reference.version.split()[0]}: {folder}")
    print(cells([c[0] for c in columns]) + "  verdict")
    counts = {"ok": 0, "FAIL": 0, "known": 0, "fixed": 0}
    for row in rows:
        reason = known.get(key_of(row["name"]))
        failed = [row["error"]] if row["error"] else judge(row)
        if not failed:
            verdict = "fixed, remove from the list" if reason else "ok"
            counts["fixed" if reason else "ok"] += 1
        elif reason:
            verdict = f"known ({', '.join(failed)}): {reason}"
            counts["known"] += 1
        else:
            verdict = "FAIL: " + ", ".join(failed)
            counts["FAIL"] += 1
        print(cells([c[2](row) for c in columns]) + "  " + verdict, flush=True)
    if not args.files:
        for key in sorted(known):
            rest = key[len(prefix):]
            if key.startswith(prefix) and "/" not in rest and rest not in files:
                print(f"note: {os.path.basename(args.known)} lists {key}, which is not here")
    print(f"{counts['ok']} ok, {counts['known']} known, {counts['fixed']} fixed, "
          f"{counts['FAIL']} failed")
    return 1 if counts["FAIL"] else 0


if __name__ == "__main__":
    sys.exit(main())
