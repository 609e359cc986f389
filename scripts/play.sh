#!/usr/bin/env bash
# Plays the default module: installs what is missing, builds the programs in build-play/
# (a configuration of its own, so that it and test.sh's build/ never rebuild each other),
# and runs the test player build-play/bin/tavrel in build-play/bin, where the build has
# written testmod.uni. The card is announced to the program as a Gravis UltraSound's
# installer did, through ULTRASND. TAVREL_JOBS sets how many build jobs run at once.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
source scripts/deps.sh
tavrel_install_missing
jobs=$(tavrel_jobs)
# A file named relative to where the user stands lands there, not in build-play/bin.
if [ -n "${TAVREL_AUDIO:-}" ]; then
  TAVREL_AUDIO=$(tavrel_absolute_audio "$TAVREL_AUDIO" "$here")
  export TAVREL_AUDIO
fi

if [ ! -f build-play/build.ninja ]; then
  echo "Configuring build-play/ (the first time only)"
fi
cmake -S . -B build-play -G Ninja -DTAVREL_TESTS=OFF -DTAVREL_BENCH=OFF >/dev/null
echo "Building the programs in build-play/ with $jobs jobs"
cmake --build build-play -j "$jobs"

export ULTRASND="${ULTRASND:-220,1,1,5,5}"
if [ -z "${TAVREL_AUDIO:-}" ]; then
  echo "(No sound? Write a WAV instead: TAVREL_AUDIO=out.wav bash scripts/play.sh)" >&2
fi
cd build-play/bin
exec ./tavrel
