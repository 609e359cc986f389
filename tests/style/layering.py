#!/usr/bin/env python3
"""Every #include in the sources against the layers' arrows.

    layering.py SOURCE_DIR

Each folder may use its own headers and those of the folders it points to, and nothing else:

    app      -> player, loader, driver, gus, timer, platform
    player   -> loader (model, track reader), driver (voice table, settings)
    gus      -> driver (sample reader, voice table), platform
    loader   -> driver (sample upload), platform
    timer, driver -> platform
    platform -> machine (vector table, port bus, clock, console)
    hostio   -> machine (the card's output, the console's keys)
    host     -> the system, machine, hostio
    tools    -> host, and what host offers; never tests/
    tests/support -> the system, machine, hostio

where the system is app, timer, platform, loader, driver, player and gus. Besides these:
app/main.cpp, the test player's power switch, starts the machine through hostio; the fuzz
targets use the system, the machine and the tests' shared fixtures; the benchmarks use
anything but the tests; the examples use only the installed interface ("tavrel/..."). The
host's libraries (SDL2, libsndfile, dlopen) are hostio's alone, GoogleTest is the
tests', Google Benchmark the benchmarks'.

Prints one line per include that breaks an arrow and exits 1; exits 0 when all hold.
"""

import os
import re
import sys

SYSTEM = {"app", "timer", "platform", "loader", "driver", "player", "gus"}

ARROWS = {
    "app": {"player", "loader", "driver", "gus", "timer", "platform"},
    "player": {"loader", "driver"},
    "gus": {"driver", "platform"},
    "loader": {"driver", "platform"},
    "timer": {"platform"},
    "driver": {"platform"},
    "platform": {"machine"},
    "machine": set(),
    "hostio": {"machine"},
    "host": SYSTEM | {"machine", "hostio"},
    "tools": {"host"} | SYSTEM | {"machine", "hostio"},
    "tests/support": SYSTEM | {"machine", "hostio"},
    "fuzz": SYSTEM | {"machine", "tests/support"},
    "bench": SYSTEM | {"machine", "hostio", "host"},
    "examples": set(),
}

# Single files with an arrow of their own, and why.
FILE_ARROWS = {
    # The test player's main() switches the emulated PC on under the DOS program.
    "app/main.cpp": {"hostio"},
}

# Headers in angle brackets that belong to one library, and the folders that may use it.
LIBRARIES = [
    (re.compile(r"^(SDL[^/]*\.h|SDL2/)"), {"hostio"}, "SDL2"),
    (re.compile(r"^sndfile\.h"), {"hostio"}, "libsndfile"),
    (re.compile(r"^dlfcn\.h"), {"hostio"}, "run-time library loading"),
    (re.compile(r"^(gtest|gmock)/"), {"tests/support"}, "GoogleTest"),
    (re.compile(r"^benchmark/"), {"bench"}, "Google Benchmark"),
]

# Top-level folders that hold no C++ of the layers.
NOT_SOURCES = {"cmake", "scripts", "tests"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def folder_of(path):
    """The layer a path below the source folder belongs to, or None."""
    parts = path.split("/")
    if parts[0] == "tests":
        return "tests/" + parts[1] if len(parts) > 2 else None
    return parts[0] if len(parts) > 1 else None


def sources(root):
    """The C++ files of the checked folders, as paths relative to `root`."""
    checked = [f for f in ARROWS if os.path.isdir(os.path.join(root, f))]
    for folder in sorted(checked):
        for directory, subfolders, files in os.walk(os.path.join(root, folder)):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def unplaced_folders(root):
    """Top-level folders with C++ in them that have no place among the layers."""
    found = []
    for name in sorted(os.listdir(root)):
        full = os.path.join(root, name)
        if (not os.path.isdir(full) or name.startswith((".", "build")) or name in ARROWS
                or name in NOT_SOURCES):
            continue
        for _, _, files in os.walk(full):
            if any(f.endswith(SOURCE_SUFFIXES) for f in files):
                found.append(name)
                break
    return found


def target_of(root, path, name):
    """The folder an include of `name` from `path` reaches, or a reason it reaches none."""
    if name.startswith(("./", "../")):
        resolved = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
        if resolved.startswith("../") or not os.path.isfile(os.path.join(root, resolved)):
            return None, "names no file of the source tree"
        return folder_of(resolved), None
    if "/" not in name:
        return None, "names no folder (write FOLDER/NAME)"
    if name.startswith("tavrel/"):
        # The installed interface, as a program outside the tree includes it.
        return "tavrel", None
    target = folder_of(name)
    if target is None or not os.path.isfile(os.path.join(root, name)):
        return None, "names no file of the source tree"
    return target, None


def check(root):
    """Every broken arrow, as printable lines."""
    problems = []
    for folder in unplaced_folders(root):
        problems.append(f"{folder}/: a folder of C++ that has no place among the layers")
    for path in sources(root):
        folder = folder_of(path)
        allowed = ARROWS[folder] | FILE_ARROWS.get(path, set()) | {folder}
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted, name = match.group(1) == '"', match.group(2)
                where = f"{path}:{number}: {name}"
                if not quoted:
                    if folder == "examples" and name.startswith("tavrel/"):
                        continue
                    for pattern, users, library in LIBRARIES:
                        if pattern.match(name) and folder not in users:
                            problems.append(f"{where}: {folder} may not use {library}")
                    continue
                target, reason = target_of(root, path, name)
                if reason:
                    problems.append(f"{where}: {reason}")
                elif target == "tavrel":
                    if folder != "examples":
                        problems.append(f"{where}: only the examples use the installed names")
                elif folder == "examples":
                    problems.append(f"{where}: the examples use only the installed interface")
                elif target not in allowed:
                    problems.append(f"{where}: no arrow from {folder} to {target}")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} includes break the layers' arrows")
        return 1
    print("every include follows the layers' arrows")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
