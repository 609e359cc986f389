#!/bin/sh
# Replays every fuzz corpus under valgrind's memcheck, with the replay programs of a normal
# build (no sanitizers): the play and card targets' replay programs, and the loader targets'
# corpus tests.
#   fuzz/valgrind.sh [BUILD]          (BUILD defaults to build-rel)
# Exits non-zero when valgrind reports an error or a leak in any of them. Too slow for the
# test command; run it by hand after a campaign.
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-rel}
status=0
check() {
  name=$1
  shift
  if [ ! -x "$1" ]; then
    echo "valgrind.sh: no $1; build it first" >&2
    exit 2
  fi
  echo "== $name"
  valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    "$@" || status=1
}
for target in uni_play mod_play card_ports; do
  check "$target" "$build/bin/${target}_replay" "$here/fuzz/corpus/$target"
done
check uni "$build/bin/uni_corpus_test" --gtest_brief=1
check mod "$build/bin/mod_fuzz_corpus_test" --gtest_brief=1
check s3m "$build/bin/s3m_fuzz_corpus_test" --gtest_brief=1
exit $status
