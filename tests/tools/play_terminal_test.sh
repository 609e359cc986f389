#!/usr/bin/env bash
# tavrel-play on a real terminal: an interactive shell in a tmux pane runs it in real time
# without sound on two modules of the test's own. The status line shows; pause stands the
# song still; f, b and the arrows move between positions and the time shown is the time
# the song reaches each; the volume keys move in dB; the channel keys mute, s and a
# channel's key solo, ! undoes both; i lists the instruments and h the keys; Ctrl-Z gives
# the shell its terminal back and after fg the keys act again without Enter and the song
# goes on where it stopped; the next file keeps the volume and the loop; the subsong keys
# move between the tunes of a song; a narrow pane keeps the time and drops the rest, the
# name first; Esc quits with status 0; and the terminal's settings are as they were.
#
# Every step writes a fresh marker into the pane and then waits only for what comes after
# it, so no step can pass on what an earlier one left on the screen.
#
#   play_terminal_test.sh TAVREL_PLAY PLAY_FIXTURES
# Exits 77 (skipped) without tmux.
set -u
player=$1
fixtures=$2
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }

work=$(mktemp -d)
socket="tavrel-play-test-$$"
cleanup() {
  tmux -L "$socket" kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
"$fixtures" "$work" || { echo "FAIL: the test modules were not written"; exit 1; }

pane() { tmux -L "$socket" capture-pane -p -J -S - -t play; }
fail() {
  echo "FAIL: $*"
  echo "--- pane:"
  pane 2>/dev/null | grep -v '^$' | tail -40
  exit 1
}

tmux -L "$socket" -f /dev/null new-session -d -s play -x 160 -y 24 -c "$work" \
  "env PS1='$ ' bash --norc --noprofile -i" || fail "tmux did not start"
tty=$(tmux -L "$socket" display -p -t play '#{pane_tty}')
# The shell's prompt first: a marker written while the shell is still starting can end up on
# the prompt's line.
for _ in $(seq 1 100); do
  pane | grep -q '^\$' && break
  sleep 0.05
done
keys() { tmux -L "$socket" send-keys -t play "$@"; }

step=0
# Begins a step: a marker line of its own on the pane.
mark() {
  step=$((step + 1))
  printf '\n@@ step %d @@\n' "$step" >"$tty"
}
# What the pane shows after the current step's marker.
# (The marker may follow the prompt on its line.)
since_mark() { pane | sed -n "/@@ step $step @@\$/,\$p" | tail -n +2; }
# Waits until the text after the marker matches $1 (an extended regular expression).
wait_for() {
  local pattern=$1 what=$2
  for _ in $(seq 1 100); do
    if since_mark | grep -Eq -- "$pattern"; then return 0; fi
    sleep 0.05
  done
  fail "step $step: $what"
}
# The last status line since the marker.
status_line() { since_mark | grep -E 'pos [0-9]{3}/[0-9]{3}' | tail -1; }
# A key, then what it must bring.
press() {
  local what=$1 pattern=$2
  shift 2
  mark
  keys "$@"
  wait_for "$pattern" "$what"
}
# The song time a status line shows, in seconds.
shown_seconds() { grep -Eo '\| [0-9]+:[0-9]{2}/' | tr -d '| /' | awk -F: '{ print $1 * 60 + $2 }'; }
raw_mode() {
  stty -a -F "$tty" | grep -Eq '(^| )-icanon( |$)' && stty -a -F "$tty" | grep -Eq '(^| )-echo( |$)'
}

# A script, so that the shell does not go on to the next command when Ctrl-Z stops the
# player: the script and the player stop and go on together.
{
  echo 'stty -g >before'
  echo "TAVREL_AUDIO=none LANG=C '$player' long.uni tunes.uni"
  echo 'echo "EXIT=$?"'
  echo 'stty -g >after'
} >"$work/run.sh"
mark
keys "bash run.sh" Enter
wait_for 'Playing long.uni \(1/2\): "Long song", Tavrel test, 4 channels, 0:31' "the song is announced"
wait_for 'Long song \| pos 000/004 pat 000 row [0-9]{2} \| speed 6 tempo 125 \| 0:0[0-9]/0:31 \| vol 0dB \[.{4}\]' \
  "the status line shows name, position, pattern, row, speed, tempo, times, volume and meters"
# While it plays, keys come one at a time without echo: there is something to restore.
raw_mode || fail "the terminal is not in key-at-a-time mode while playing"

press "space shows the paused marker" 'PAUSED' ' '
first=$(status_line)
sleep 0.5
[ "$(status_line)" = "$first" ] || fail "the status line moves while paused"
press "space again takes the marker away" 'pos [0-9]{3}/[0-9]{3} .*\| vol 0dB \[' ' '
status_line | grep -q PAUSED && fail "space again takes the marker away"

# Position 1 begins at 7.72 s, position 2 at 15.40 s: the time shown jumps with the song.
press "f moves to the next position and its time" 'pos 001/004 .*\| 0:0[78]/0:31' f
press "the right arrow moves on and shows that time" 'pos 002/004 .*\| 0:1[56]/0:31' Right
press "the left arrow moves back and shows that time" 'pos 001/004 .*\| 0:0[78]/0:31' Left
press "b moves back to the start and its time" 'pos 000/004 .*\| 0:0[01]/0:31' b

press "- turns the volume down by 1 dB" 'vol -1dB \[' -
press "+ turns it up again" 'vol 0dB \[' +
press "-- makes it 2 dB softer" 'vol -2dB \[' - -
press "l turns the loop on, without an end to show" '\| 0:[0-9]{2}/--:-- \| vol -2dB loop \[' l

# The meters: _ for a muted channel.
press "1 mutes the first channel" '\[_[^_]{3}\]$' 1
press "2 mutes the second" '\[__[^_]{2}\]$' 2
press "s 3 plays the third alone" '\[__[^_]_\]$' s 3
press "s 3 again ends the solo, the mutes stay" '\[__[^_]{2}\]$' s 3
press "! unmutes every channel" '\[[^_]{4}\]$' '!'
press "i lists the instruments and samples" '^  1 +8-bit, 64 frames, loop 0-64, volume 64, 8363 Hz' i
since_mark | grep -q '^Instruments and samples:$' || fail "the list has its heading"
press "h shows the keys" '^Keys: space pause' h

# Ctrl-Z: the shell takes over; fg: keys act at once, and the song has not run on.
mark
keys C-z
wait_for 'Stopped' "Ctrl-Z stops the player"
stopped_at=$(pane | grep -E 'pos [0-9]{3}/[0-9]{3}' | tail -1 | shown_seconds)
sleep 3
mark
keys "fg" Enter
wait_for 'pos [0-9]{3}/004' "fg brings the player back"
sleep 0.3
raw_mode || fail "after fg the terminal is not in key-at-a-time mode again"
resumed_at=$(status_line | shown_seconds)
[ "$resumed_at" -le $((stopped_at + 1)) ] ||
  fail "the song ran on while stopped: $stopped_at s at the stop, $resumed_at s after fg"
press "after fg a key acts without Enter" 'pos 001/004' f

press "n moves to the next file, with the volume and the loop kept" \
  'tunes.uni \(2/2\): "Three tunes".*subsong 1 of 3' n
wait_for 'sub 1/3 \| pos [0-9]{3}/005 .*\| vol -2dB loop \[' "the volume and the loop stay"
press "> moves to the next subsong" 'Playing subsong 2 of 3: position 1, looping, one pass 0:02' '>'
wait_for 'sub 2/3 \| pos 001/005' "the status line shows the second subsong"
press "< moves back to the first" 'sub 1/3 \| pos [0-9]{3}/005' '<'

# Narrow panes: the name goes first and the time stays to the last. A line drawn before
# the player saw the new width may come after the marker too, and the pane wraps it on
# narrowing: the last row since the marker that holds a whole status line counts.
narrow() {
  local width=$1 pattern=$2 line=""
  mark
  tmux -L "$socket" resize-window -t play -x "$width"
  for _ in $(seq 1 100); do
    line=$(tmux -L "$socket" capture-pane -p -S - -t play | sed -n "/^@@ step $step @@\$/,\$p" |
      grep -E '(^| )pos [0-9]{3}/[0-9]{3}.*[0-9]+:[0-9]{2}/' | sed 's/ *$//' |
      awk -v w="$width" 'length($0) < w' | tail -1)
    [ -n "$line" ] && break
    sleep 0.05
  done
  [ -n "$line" ] || fail "no status line fits in $width columns"
  echo "$line" | grep -Eq -- "$pattern" || fail "at $width columns: '$line'"
}
# At 60 the meters stay, the name, the pattern and the pace have gone; at 30 the position
# and the time are left.
narrow 60 '^sub 1/3 \| pos [0-9]{3}/005 \| 0:[0-9]{2}/--:-- \| vol -2dB loop \[.{4}\]$'
narrow 30 '^pos [0-9]{3}/005 \| 0:[0-9]{2}/--:--$'

press "Esc quits with status 0" '^EXIT=0$' Escape
for _ in $(seq 1 100); do
  [ -s "$work/after" ] && break
  sleep 0.05
done
[ -s "$work/before" ] && [ -s "$work/after" ] || fail "the terminal settings were not recorded"
cmp -s "$work/before" "$work/after" || fail "the terminal is not restored"
echo "PASS"
