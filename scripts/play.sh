#!/usr/bin/env bash
# Plays the default module: installs what is missing, builds, and runs the test player
# build/bin/tavrel in build/bin, where the build has written testmod.uni. The card is
# announced to the program as a Gravis UltraSound's installer did, through ULTRASND.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tavrel_install_missing

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

export ULTRASND="${ULTRASND:-220,1,1,5,5}"
if [ -z "${TAVREL_AUDIO:-}" ]; then
  echo "(No sound? Write a WAV instead: TAVREL_AUDIO=\$PWD/out.wav bash scripts/play.sh)" >&2
fi
cd build/bin
exec ./tavrel
