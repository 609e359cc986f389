#!/bin/sh
# Replays every fuzz corpus of the play and card targets under valgrind's memcheck, with
# the replay programs of a normal build (no sanitizers):
#   fuzz/valgrind.sh [BUILD]          (BUILD defaults to build-rel)
# Exits non-zero when valgrind reports an error or a leak in any of them. Too slow for the
# test command; run it by hand after a campaign.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-rel}
status=0
for target in uni_play mod_play card_ports; do
  program=$build/bin/${target}_replay
  if [ ! -x "$program" ]; then
    echo "valgrind.sh: no $program; build the target ${target}_replay first" >&2
    exit 2
  fi
  echo "== $target"
  valgrind --quiet --error-exitcode=1 --leak-check=full \
    "$program" "$here/fuzz/corpus/$target" || status=1
done
exit $status
