#!/usr/bin/env python3
"""CPU time, wall time and peak memory of whole-song renders: Tavrel against openmpt123 and xmp.

Every module under ../shared/corpus (next to the repository, searched through its folders)
that tavrel-play loads, every module in the folders or files given, and a 32-channel MOD
made by bench/wide_mod.py (the card's heaviest load: 32 voices at 19293.75 Hz, resampled
to 44100) are rendered by each player at 44100 Hz stereo 16-bit, both peers with linear
interpolation, once to a WAV file and once to no output at all (tavrel-play -o null,
xmp -d null, openmpt123 --stdout into /dev/null). The players take turns, the one that
starts moving on each round, one warm-up round and then --runs measured ones; the table
gives per file, output and player the median CPU seconds (user + system, from the
kernel's accounting of the child), the median wall seconds, Tavrel's CPU time as a
fraction of each peer's, and the peak resident set. The column "paired" is the median of
the rounds' own fractions: each round's two runs follow each other within milliseconds, so
a machine that is slower for a while (a shared host) slows both, and the fraction of a
round moves less than either time.

    python3 bench/compare.py [--build build] [--runs 5] [--outputs wav,null] [PATH ...]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")
MODULE_ENDINGS = (".mod", ".xm", ".s3m", ".it", ".uni")

# A child's peak resident set counts what its process held before exec, and a child forked
# by this script starts as big as the Python interpreter. So each player is started by a
# small C launcher, whose own few hundred KB are all the child inherits; it reports the
# player's CPU time and peak resident set from wait4 and the wall time around it.
LAUNCHER_SOURCE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 126;
  clock_gettime(CLOCK_MONOTONIC, &end);
  FILE* out = fopen(argv[1], "w");
  if (!out) return 126;
  fprintf(out, "%ld.%06ld %ld.%06ld %ld %.6f\n", (long)usage.ru_utime.tv_sec,
          (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec,
          (long)usage.ru_stime.tv_usec, usage.ru_maxrss,
          (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
"""


class Launcher:
    def __init__(self, work):
        compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if not compiler:
            sys.exit("compare.py needs a C compiler for its launcher")
        source = os.path.join(work, "launch.c")
        with open(source, "w") as f:
            f.write(LAUNCHER_SOURCE)
        self.path = os.path.join(work, "launch")
        self.report = os.path.join(work, "usage.txt")
        subprocess.run([compiler, "-O2", "-o", self.path, source], check=True)

    def run(self, argv, env=None):
        """Runs argv to completion: (user s, system s, peak RSS KB, wall s)."""
        with open(os.devnull, "rb") as stdin, open(os.devnull, "wb") as sink:
            status = subprocess.run([self.path, self.report] + argv, env=env, stdin=stdin,
                                    stdout=sink, stderr=sink).returncode
        if status != 0:
            raise RuntimeError(f"{' '.join(argv)} exited with {status}")
        with open(self.report) as f:
            user, system, peak, wall = f.read().split()
        return float(user), float(system), int(peak), float(wall)


def wav_seconds(path):
    with wave.open(path, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (44100, 2, 2):
            raise RuntimeError(f"{path} is not 44100 Hz stereo 16-bit")
        return w.getnframes() / w.getframerate()


class Tavrel:
    name = "tavrel"

    def __init__(self, build):
        self.play = os.path.join(build, "bin", "tavrel-play")
        if not os.access(self.play, os.X_OK):
            sys.exit(f"no tavrel-play in {build}/bin: build it first")
        usage = subprocess.run([self.play, "--help"], capture_output=True, text=True).stdout
        # Without -o null, the machine's own setting renders to no output as fast as it can.
        self.null_option = "-o null" in usage or "'null'" in usage

    def loads(self, module):
        return subprocess.run([self.play, "--info", module], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def command(self, module, out):
        if out:
            return [self.play, "-q", "-o", out, module], None
        if self.null_option:
            return [self.play, "-q", "-o", "null", module], None
        return [self.play, "-q", module], dict(os.environ, TAVREL_AUDIO="none",
                                                TAVREL_SPEED="max")


class OpenMpt:
    name = "openmpt123"

    def command(self, module, out):
        argv = ["openmpt123", "--batch", "--quiet", "--subsong", "0", "--filter", "2",
                "--samplerate", "44100", "--no-float"]
        if out:
            return argv + ["--force", "-o", out, module], None
        return argv + ["--stdout", module], None  # the launcher sends it to /dev/null


class Xmp:
    name = "xmp"

    def command(self, module, out):
        argv = ["xmp", "-q", "-f", "44100", "-i", "linear"]
        return argv + (["-o", out] if out else ["-d", "null"]) + [module], None


def modules_in(paths):
    found = []
    for path in paths:
        if os.path.isdir(path):
            for folder, _, files in sorted(os.walk(path)):
                found += sorted(os.path.join(folder, f) for f in files
                                if f.lower().endswith(MODULE_ENDINGS))
        elif os.path.isfile(path):
            found.append(path)
        else:
            print(f"no such file or folder: {path}", file=sys.stderr)
    return found


def measure(launcher, players, module, output, runs, work):
    """Per player: (median CPU s, median wall s, peak RSS KB, audio s or None, CPU s of
    each round)."""
    samples = {p.name: [] for p in players}
    outs = {p.name: os.path.join(work, p.name + ".wav") if output == "wav" else None
            for p in players}
    for round_number in range(runs + 1):
        # Each round another player starts, so that none always runs after the same one.
        start = round_number % len(players)
        for p in players[start:] + players[:start]:
            out = outs[p.name]
            # Each run writes a new file: replacing or truncating the last run's would
            # charge freeing its pages to whoever comes next.
            if out and os.path.exists(out):
                os.remove(out)
            argv, env = p.command(module, out)
            user, system, peak, wall = launcher.run(argv, env)
            if round_number > 0:  # the first is a warm-up: caches, the dynamic loader
                samples[p.name].append((user + system, wall, peak))
    result = {}
    for p in players:
        s = samples[p.name]
        audio = wav_seconds(outs[p.name]) if outs[p.name] else None
        result[p.name] = (statistics.median(x[0] for x in s),
                          statistics.median(x[1] for x in s), max(x[2] for x in s), audio,
                          [x[0] for x in s])
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", help="more folders of modules, or module files")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build folder holding bin/ (default: build)")
    parser.add_argument("--runs", type=int, default=5, help="measured rounds (default 5)")
    parser.add_argument("--outputs", default="wav,null",
                        help="outputs to measure, of wav and null (default: both)")
    parser.add_argument("--no-corpus", action="store_true", help="leave out ../shared/corpus")
    parser.add_argument("--no-wide", action="store_true", help="leave out the 32-channel MOD")
    args = parser.parse_args()
    outputs = [o for o in args.outputs.split(",") if o]
    if not outputs or any(o not in ("wav", "null") for o in outputs):
        parser.error("--outputs takes wav, null or both")

    tavrel = Tavrel(os.path.abspath(args.build))
    peers = [p for p in (OpenMpt(), Xmp()) if shutil.which(p.command("x", None)[0][0])]
    for name in ("openmpt123", "xmp"):
        if name not in [p.name for p in peers]:
            print(f"{name} is not installed: measuring without it")
    players = [tavrel] + peers

    with tempfile.TemporaryDirectory(prefix="tavrel-compare-") as work:
        launcher = Launcher(work)
        paths = ([CORPUS] if os.path.isdir(CORPUS) and not args.no_corpus else []) + args.paths
        modules = modules_in(paths)
        if not args.no_wide:
            wide = os.path.join(work, "wide32.mod")
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "wide_mod.py"), wide],
                           check=True)
            modules.append(wide)
        skipped = [m for m in modules if not tavrel.loads(m)]
        modules = [m for m in modules if m not in skipped]
        if not modules:
            print("no modules to measure", file=sys.stderr)
            return 1

        rows = []
        for module in modules:
            for output in outputs:
                rows.append((module, output, measure(launcher, players, module, output,
                                                     args.runs, work)))

    names = [p.name for p in players]
    how = "-o null" if tavrel.null_option else "TAVREL_AUDIO=none TAVREL_SPEED=max"
    print(f"median of {args.runs} runs after a warm-up; tavrel's null output: {how}")
    header = (f"{'file':30} {'out':4} {'player':10} {'CPU s':>7} {'wall s':>7} {'audio s':>8} "
              f"{'CPU/peer':>8} {'paired':>7} {'wall/peer':>9} {'peak RSS':>9}")
    print(header)
    print("-" * len(header))
    worst = {}
    worst_paired = {}
    for module, output, result in rows:
        name = os.path.relpath(module, CORPUS) if module.startswith(CORPUS) else \
            os.path.basename(module)
        t_cpu, t_wall, t_rounds = result["tavrel"][0], result["tavrel"][1], result["tavrel"][4]
        for player in names:
            cpu, wall, peak, audio, rounds = result[player]
            ratio = paired = wall_ratio = ""
            if player != "tavrel":
                ratio = f"{t_cpu / cpu:.3f}" if cpu > 0 else "-"
                wall_ratio = f"{t_wall / wall:.3f}" if wall > 0 else "-"
                fractions = [t / c for t, c in zip(t_rounds, rounds) if c > 0]
                paired = f"{statistics.median(fractions):.3f}" if fractions else "-"
                if cpu > 0:
                    key = (player, output)
                    worst[key] = max(worst.get(key, (0, "")), (t_cpu / cpu, name))
                if fractions:
                    key = (player, output)
                    worst_paired[key] = max(worst_paired.get(key, (0, "")),
                                            (statistics.median(fractions), name))
            audio_text = f"{audio:8.2f}" if audio is not None else f"{'-':>8}"
            print(f"{name[:30]:30} {output:4} {player:10} {cpu:7.4f} {wall:7.4f} {audio_text} "
                  f"{ratio:>8} {paired:>7} {wall_ratio:>9} {peak / 1024:7.1f}MB")
    print("CPU/peer, wall/peer: Tavrel's time over the peer's; paired: the median of the "
          "rounds' own CPU/peer")
    for (player, output), (ratio, name) in sorted(worst.items()):
        paired, paired_name = worst_paired.get((player, output), (0, ""))
        print(f"highest CPU/{player} with {output} output: {ratio:.3f} ({name}); "
              f"paired: {paired:.3f} ({paired_name})")
    peak = max(result["tavrel"][2] for _, _, result in rows)
    print(f"tavrel's highest peak RSS: {peak / 1024:.1f} MB")
    for m in skipped:
        print(f"not measured, tavrel-play does not load it: {m}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
