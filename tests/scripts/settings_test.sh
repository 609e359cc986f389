#!/usr/bin/env bash
# What scripts/deps.sh gives play.sh and test.sh: TAVREL_JOBS (a number of jobs, every core
# when unset, anything else refused in one line), and TAVREL_AUDIO made absolute from where
# the user stands when it names a file relative to it.
#
#   settings_test.sh DEPS_SH
set -u
source "$1"
fail() { echo "FAIL: $*"; exit 1; }

[ "$(unset TAVREL_JOBS; tavrel_jobs)" = "$(nproc)" ] || fail "unset, every core"
[ "$(TAVREL_JOBS=3 tavrel_jobs)" = 3 ] || fail "TAVREL_JOBS=3"
[ "$(TAVREL_JOBS=12 tavrel_jobs)" = 12 ] || fail "TAVREL_JOBS=12"
for bad in 0 -2 two 3x 07 "" " 4" 99999; do
  if [ -z "$bad" ]; then continue; fi  # empty is unset
  message=$(TAVREL_JOBS=$bad tavrel_jobs 2>&1 >/dev/null)
  if TAVREL_JOBS=$bad tavrel_jobs >/dev/null 2>&1; then fail "TAVREL_JOBS='$bad' is taken"; fi
  [ "$(echo "$message" | wc -l)" = 1 ] && echo "$message" | grep -q "TAVREL_JOBS" ||
    fail "TAVREL_JOBS='$bad' is refused without one line naming it: $message"
done

check() {  # AUDIO FOLDER EXPECTED
  local got
  got=$(tavrel_absolute_audio "$1" "$2")
  [ "$got" = "$3" ] || fail "'$1' from $2 gives '$got', not '$3'"
}
check out.wav /home/me /home/me/out.wav
check renders/a.flac /home/me /home/me/renders/a.flac
check ../b.wav /home/me/x /home/me/x/../b.wav
check /tmp/c.wav /home/me /tmp/c.wav
check device /home/me device
check none /home/me none
echo PASS
