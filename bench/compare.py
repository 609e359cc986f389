#!/usr/bin/env python3
"""CPU time and peak memory of a whole-song render: Tavrel against openmpt123 and xmp.

For every MOD in ../shared/corpus (next to the repository) and in any folder or file given,
each player renders the song to a 44100 Hz stereo 16-bit WAV, both peers with linear
interpolation. The players take turns, one warm-up round and then five measured ones, and
the table gives per file and player the median CPU seconds (user + system, from the
kernel's accounting of the child), the seconds of audio made per CPU second, Tavrel's CPU
time as a fraction of each peer's, and the peak resident set.

Tavrel renders with `tavrel-play -o` when the build has it; otherwise the test player plays
the module converted to UNI by tavrel-convert (conversion not timed) for the song's length
as openmpt123 reports it (or --seconds).

    python3 bench/compare.py [--build build] [--runs 5] [FOLDER_OR_MOD ...]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")


# A child's peak resident set counts what its process held before exec, and a child forked
# by this script starts as big as the Python interpreter. So each player is started by a
# small C launcher, whose own few hundred KB are all the child inherits; it reports the
# player's CPU time and peak resident set from wait4.
LAUNCHER_SOURCE = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 126;
  FILE* out = fopen(argv[1], "w");
  if (!out) return 126;
  fprintf(out, "%ld.%06ld %ld.%06ld %ld\n", (long)usage.ru_utime.tv_sec,
          (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec,
          (long)usage.ru_stime.tv_usec, usage.ru_maxrss);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
"""
launcher = None


def build_launcher(work):
    global launcher
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        print("no C compiler: peak memory includes this script's own", file=sys.stderr)
        return
    source = os.path.join(work, "launch.c")
    with open(source, "w") as f:
        f.write(LAUNCHER_SOURCE)
    path = os.path.join(work, "launch")
    subprocess.run([compiler, "-O2", "-o", path, source], check=True)
    launcher = path


def measure(argv, cwd=None, env=None):
    """Runs argv to completion; returns (CPU seconds of the child, peak RSS in KB)."""
    report = None
    if launcher:
        report = os.path.join(os.path.dirname(launcher), "usage.txt")
        argv = [launcher, report] + argv
    with open(os.devnull, "rb") as stdin, open(os.devnull, "wb") as sink:
        child = subprocess.Popen(argv, cwd=cwd, env=env, stdin=stdin, stdout=sink, stderr=sink)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited with {child.returncode}")
    if report:
        with open(report) as f:
            user, system, peak = f.read().split()
        return float(user) + float(system), int(peak)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def wav_seconds(path):
    with wave.open(path, "rb") as w:
        if (w.getframerate(), w.getnchannels(), w.getsampwidth()) != (44100, 2, 2):
            raise RuntimeError(f"{path} is not 44100 Hz stereo 16-bit")
        return w.getnframes() / w.getframerate()


def openmpt_seconds(mod):
    if not shutil.which("openmpt123"):
        return None
    text = subprocess.run(["openmpt123", "--info", mod], capture_output=True, text=True).stdout
    m = re.search(r"Duration\.*:\s*(?:(\d+):)?(\d+):(\d+(?:\.\d+)?)", text)
    if not m:
        return None
    hours = int(m.group(1) or 0)
    return hours * 3600 + int(m.group(2)) * 60 + float(m.group(3))


class Tavrel:
    name = "tavrel"

    def __init__(self, build, mod, work, seconds):
        self.bin = os.path.join(build, "bin")
        self.out = os.path.join(work, "tavrel.wav")
        play = os.path.join(self.bin, "tavrel-play")
        if os.access(play, os.X_OK):
            self.how = "tavrel-play -o"
            self.argv = [play, "-q", "-o", self.out, mod]
            self.cwd = work
            self.env = None
            return
        # The test player reads testmod.uni from its folder and stops on a scripted key.
        self.how = "test player on UNI"
        folder = os.path.join(work, "tavrel-folder")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([os.path.join(self.bin, "tavrel-convert"), mod,
                        os.path.join(folder, "testmod.uni")], check=True,
                       stdout=subprocess.DEVNULL)
        self.argv = [os.path.join(self.bin, "tavrel")]
        self.cwd = folder
        self.env = dict(os.environ, ULTRASND="220,1,1,5,5", TAVREL_SPEED="max",
                        TAVREL_QUIT_AFTER=f"{seconds:.3f}", TAVREL_AUDIO=self.out)

    def run(self):
        return measure(self.argv, self.cwd, self.env)


class OpenMpt:
    name = "openmpt123"

    def __init__(self, mod, work):
        self.out = os.path.join(work, "openmpt.wav")
        self.argv = ["openmpt123", "--batch", "--quiet", "--subsong", "0", "--filter", "2",
                     "--samplerate", "44100", "--no-float", "--force", "-o", self.out, mod]

    def run(self):
        return measure(self.argv)


class Xmp:
    name = "xmp"

    def __init__(self, mod, work):
        self.out = os.path.join(work, "xmp.wav")
        self.argv = ["xmp", "-q", "-f", "44100", "-i", "linear", "-o", self.out, mod]

    def run(self):
        return measure(self.argv)


def mods_in(paths):
    found = []
    for path in paths:
        if os.path.isdir(path):
            found += sorted(os.path.join(path, f) for f in os.listdir(path)
                            if f.lower().endswith(".mod"))
        elif os.path.isfile(path):
            found.append(path)
        else:
            print(f"no such file or folder: {path}", file=sys.stderr)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="*", help="more folders of MODs, or MOD files")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build folder holding bin/ (default: build)")
    parser.add_argument("--runs", type=int, default=5, help="measured rounds (default 5)")
    parser.add_argument("--seconds", type=float, default=None,
                        help="song length for the test player when openmpt123 cannot say")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)

    paths = ([CORPUS] if os.path.isdir(CORPUS) else []) + args.paths
    mods = mods_in(paths)
    if not mods:
        print("no MOD files to measure", file=sys.stderr)
        return 1
    peers = [tool for tool in ("openmpt123", "xmp") if shutil.which(tool)]
    for tool in ("openmpt123", "xmp"):
        if tool not in peers:
            print(f"{tool} is not installed: measuring without it")

    rows = []
    with tempfile.TemporaryDirectory(prefix="tavrel-compare-") as work:
        build_launcher(work)
        for mod in mods:
            seconds = args.seconds or openmpt_seconds(mod) or 60.0
            players = [Tavrel(args.build, mod, work, seconds)]
            if "openmpt123" in peers:
                players.append(OpenMpt(mod, work))
            if "xmp" in peers:
                players.append(Xmp(mod, work))
            times = {p.name: [] for p in players}
            rss = {p.name: 0 for p in players}
            for round_number in range(args.runs + 1):
                for p in players:
                    # Each player writes a new file: replacing or truncating the last run's
                    # would charge freeing its pages (and, for a rename, writing the new
                    # one back) to whoever comes next.
                    if os.path.exists(p.out):
                        os.remove(p.out)
                    cpu, peak = p.run()
                    if round_number == 0:
                        continue  # warm-up: caches, page cache, the dynamic loader
                    times[p.name].append(cpu)
                    rss[p.name] = max(rss[p.name], peak)
            result = {}
            for p in players:
                cpu = statistics.median(times[p.name])
                audio = wav_seconds(p.out)
                result[p.name] = (cpu, audio, rss[p.name])
            rows.append((os.path.basename(mod), players[0].how, result))

    names = ["tavrel"] + [p for p in ("openmpt123", "xmp") if p in peers]
    print(f"Tavrel renders with: {rows[0][1]}; median of {args.runs} runs after a warm-up")
    header = f"{'file':22} {'player':11} {'CPU s':>8} {'audio s':>8} {'audio/CPU':>10} " \
             f"{'tavrel/peer':>11} {'per audio s':>11} {'peak RSS':>9}"
    print(header)
    print("-" * len(header))
    for name, _, result in rows:
        t_cpu, t_audio, _ = result["tavrel"]
        for player in names:
            cpu, audio, peak = result[player]
            speed = audio / cpu if cpu > 0 else float("inf")
            if player == "tavrel":
                ratio = normalised = ""
            else:
                ratio = f"{t_cpu / cpu:.3f}" if cpu > 0 else "-"
                normalised = (f"{(t_cpu / t_audio) / (cpu / audio):.3f}"
                              if cpu > 0 and t_audio > 0 else "-")
            print(f"{name:22} {player:11} {cpu:8.4f} {audio:8.2f} {speed:10.0f} "
                  f"{ratio:>11} {normalised:>11} {peak / 1024:7.1f}MB")
    print("tavrel/peer: Tavrel's CPU time over the peer's; per audio s: the same for CPU time "
          "per second of audio made")
    return 0


if __name__ == "__main__":
    sys.exit(main())
