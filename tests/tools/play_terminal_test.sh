#!/usr/bin/env bash
# tavrel-play on a real terminal: a tmux pane runs it on two files in real time without
# sound; the status line shows, space shows the paused marker and takes it away again, the
# position, volume, loop, help and next-file keys act, Esc quits with status 0, and the
# terminal's settings are as they were before.
#
#   play_terminal_test.sh TAVREL_PLAY MODULE
# Exits 77 (skipped) without tmux.
set -u
player=$1
module=$2
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }

work=$(mktemp -d)
socket="tavrel-play-test-$$"
cleanup() {
  tmux -L "$socket" kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- pane:"
  tmux -L "$socket" capture-pane -p -t play 2>/dev/null
  exit 1
}

# The pane: record the terminal's settings, play, record them again.
cat >"$work/run.sh" <<EOF
stty -a >"$work/before"
TAVREL_AUDIO=none LANG=C.UTF-8 "$player" "$module" "$module"
echo "EXIT=\$?"
stty -a >"$work/after"
sleep 60
EOF
tmux -L "$socket" -f /dev/null new-session -d -s play -x 160 -y 24 "bash $work/run.sh" ||
  fail "tmux did not start"

# Waits until the pane shows text matching $1 (an extended regular expression), or fails.
wait_for() {
  local pattern=$1 what=$2
  for _ in $(seq 1 100); do
    if tmux -L "$socket" capture-pane -p -t play | grep -Eq -- "$pattern"; then return 0; fi
    sleep 0.05
  done
  fail "$what"
}
# The status line as the pane shows it now.
status_line() { tmux -L "$socket" capture-pane -p -t play | grep -E 'pos [0-9]{3}/[0-9]{3}' | tail -1; }

wait_for 'Playing .*testmod.*\(1/2\)' "the song is announced"
wait_for 'pos 000/[0-9]{3} pat [0-9]{3} row [0-9]{2} \| speed [0-9]+ tempo [0-9]+ \| 0:0[0-9]/[0-9]+:[0-9]{2} \| vol 100%' \
  "the status line shows position, pattern, row, speed, tempo and times"
status_line | grep -q '\[' || fail "the status line has its meters"
# While it plays, keys come one at a time without echo: there is something to restore.
tty=$(tmux -L "$socket" display -p -t play '#{pane_tty}')
stty -a -F "$tty" | grep -Eq '(^| )-icanon( |$)' || fail "the terminal is not in key-at-a-time mode"
stty -a -F "$tty" | grep -Eq '(^| )-echo( |$)' || fail "keys are echoed while playing"

tmux -L "$socket" send-keys -t play ' '
wait_for 'PAUSED' "space shows the paused marker"
# Paused, the song stands still.
first=$(status_line)
sleep 0.5
[ "$(status_line)" = "$first" ] || fail "the status line moves while paused"

tmux -L "$socket" send-keys -t play ' '
for _ in $(seq 1 100); do
  status_line | grep -q PAUSED || break
  sleep 0.05
done
status_line | grep -q PAUSED && fail "space again takes the marker away"

keys() { tmux -L "$socket" send-keys -t play "$@"; }
keys f
wait_for 'pos 001/' "f moves to the next position"
keys Right
wait_for 'pos 002/' "the right arrow moves to the next position"
keys Left
wait_for 'pos 001/' "the left arrow moves to the previous position"
keys b
wait_for 'pos 000/' "b moves to the previous position"
keys -
wait_for 'vol 95%' "- turns the volume down"
keys +
wait_for 'vol 100%' "+ turns it up"
keys l
wait_for 'vol 100% loop' "l turns the loop on"
keys h
wait_for '^Keys: space pause' "h shows the keys"
keys n
wait_for 'Playing .*\(2/2\)' "n moves to the next file"
keys Escape
wait_for '^EXIT=0$' "Esc quits with status 0"
for _ in $(seq 1 100); do
  [ -s "$work/after" ] && break
  sleep 0.05
done
[ -s "$work/before" ] && [ -s "$work/after" ] || fail "the terminal settings were not recorded"
diff "$work/before" "$work/after" >/dev/null || fail "the terminal is not restored: $(diff "$work/before" "$work/after")"
echo "PASS"
