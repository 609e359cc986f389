#!/usr/bin/env bash
# The README's example of a render with the test player works as written: the example's
# line is taken from the README and run, by bash, from a folder laid out as the
# repository's root after a build (build/bin holding the test player and the default
# module), with none of the machine's variables set beforehand. It must leave
# build/bin/out.wav holding as many seconds as TAVREL_QUIT_AFTER says, and music in them.
#
#   readme_example_test.sh README TAVREL MODULE
set -u
readme=$1 program=$2 module=$3
fail() { echo "FAIL: $*"; exit 1; }

line=$(grep -E '^ +\(cd build/bin && .*TAVREL_AUDIO=out\.wav \./tavrel\)$' "$readme" | head -1)
[ -n "$line" ] || fail "no render example of the form '(cd build/bin && ... ./tavrel)' in $readme"
seconds=$(echo "$line" | grep -Eo 'TAVREL_QUIT_AFTER=[0-9]+' | cut -d= -f2)
[ -n "$seconds" ] || fail "the example sets no TAVREL_QUIT_AFTER: $line"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/bin"
cp "$program" "$work/build/bin/tavrel"
cp "$module" "$work/build/bin/testmod.uni"
(cd "$work" && env -u ULTRASND -u TAVREL_AUDIO -u TAVREL_SPEED -u TAVREL_QUIT_AFTER \
  -u TAVREL_GUS_PORT -u TAVREL_GUS_RAM -u TAVREL_MEMORY bash -c "$line" </dev/null) \
  >"$work/output" 2>&1 || fail "the example fails: $(cat "$work/output")"
grep -q 'Tavrel error' "$work/output" && fail "the example reports an error: $(cat "$work/output")"
[ -f "$work/build/bin/out.wav" ] || fail "the example wrote no build/bin/out.wav"
python3 - "$work/build/bin/out.wav" "$seconds" <<'PY' || fail "out.wav is not $seconds seconds of music"
import array, sys, wave
w = wave.open(sys.argv[1])
seconds = w.getnframes() / w.getframerate()
assert abs(seconds - float(sys.argv[2])) < 0.1, seconds
data = array.array('h', w.readframes(w.getnframes()))
# The song sounds all the way: the last ten seconds are not silence either.
tail = data[-10 * w.getframerate() * w.getnchannels():]
assert max(abs(v) for v in data) > 1000 and max(abs(v) for v in tail) > 1000
PY
echo "PASS: $line"
