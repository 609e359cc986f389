#!/usr/bin/env bash
# Both players on a real terminal (a tmux pane), each sent SIGINT, SIGTERM and SIGHUP from
# outside while it plays in real time without sound: the terminal is in key-at-a-time mode
# while it plays and has its settings back afterwards, and the exit status is the player's
# rule (the test player: 0; tavrel-play: ended by the signal, which the shell shows as
# 128 + its number).
#
#   shutdown_terminal_test.sh TAVREL TAVREL_PLAY MODULE
# Exits 77 (skipped) without tmux.
set -u
player=$1
play=$2
module=$3
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }

work=$(mktemp -d)
socket="tavrel-shutdown-test-$$"
cleanup() {
  tmux -L "$socket" kill-server >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
cp "$module" "$work/testmod.uni"

fail() {
  echo "FAIL: $*"
  echo "--- pane:"
  tmux -L "$socket" capture-pane -p -t shutdown 2>/dev/null
  exit 1
}

# Each case prints "CASE n" first, a line no earlier case printed, and the waits look only
# below it: what an earlier case left on the screen cannot pass for this one's output.
case_number=0
this_case() {
  tmux -L "$socket" capture-pane -p -t shutdown |
    awk -v marker="CASE $case_number" 'seen { print } $0 == marker { seen = 1 }'
}

# Waits until this case shows text matching $1 (an extended regular expression), or fails.
wait_for() {
  local pattern=$1 what=$2
  for _ in $(seq 1 200); do
    if this_case | grep -Eq -- "$pattern"; then return 0; fi
    sleep 0.025
  done
  fail "$what"
}

tmux -L "$socket" -f /dev/null new-session -d -s shutdown -x 160 -y 24 -c "$work" \
  "env -u ULTRASND PS1='$ ' bash --norc --noprofile" || fail "tmux did not start"
tty=$(tmux -L "$socket" display -p -t shutdown '#{pane_tty}')
ready() { tmux -L "$socket" capture-pane -p -t shutdown | grep -q '^\$'; }
for _ in $(seq 1 200); do ready && break; sleep 0.025; done
ready || fail "the shell did not start"

# run NAME EXPECTED-STATUS SIGNAL COMMAND...: the command runs in the pane's foreground
# (it must own the terminal to change its mode), writing its process id first. A script
# runs it, not the pane's interactive shell, which would take a child's death by SIGINT for
# the user's own Ctrl-C and drop the rest of the line.
run() {
  local name=$1 expected=$2 signal=$3
  shift 3
  rm -f "$work/pid" "$work/before" "$work/after"
  case_number=$((case_number + 1))
  {
    echo "echo 'CASE $case_number'"
    echo 'stty -g > before'
    echo "sh -c 'echo \$\$ > pid; exec \"\$@\"' sh $*"
    echo 'echo "EXIT=$?"'
    echo 'stty -g > after'
  } >"$work/case.sh"
  tmux -L "$socket" send-keys -t shutdown "clear; bash case.sh" Enter
  for _ in $(seq 1 500); do [ -s "$work/pid" ] && break; sleep 0.01; done
  [ -s "$work/pid" ] || fail "$name: the program did not start"
  wait_for 'Playing' "$name: playback did not start"
  # It has tested for a key, so the terminal is in its playing mode: something to restore.
  for _ in $(seq 1 200); do
    stty -a -F "$tty" | grep -Eq '(^| )-icanon( |$)' && break
    sleep 0.01
  done
  stty -a -F "$tty" | grep -Eq '(^| )-icanon( |$)' || fail "$name: the terminal is not in key-at-a-time mode"
  kill -s "$signal" "$(cat "$work/pid")"
  wait_for 'EXIT=[0-9]+' "$name: the program did not end after $signal"
  local status
  status=$(this_case | grep -Eo 'EXIT=[0-9]+' | tail -1 | cut -d= -f2)
  [ "$status" = "$expected" ] || fail "$name: exit status $status after $signal, expected $expected"
  for _ in $(seq 1 100); do [ -s "$work/after" ] && break; sleep 0.01; done
  cmp -s "$work/before" "$work/after" || fail "$name: the terminal's settings changed after $signal"
  echo "PASS: $name, $signal: status $status, terminal restored"
}

for signal in INT TERM HUP; do
  run "tavrel" 0 "$signal" env ULTRASND=220,1,1,5,5 TAVREL_AUDIO=none TAVREL_SPEED=realtime "$player"
done
for signal in INT:130 TERM:143 HUP:129; do
  run "tavrel-play" "${signal#*:}" "${signal%:*}" env TAVREL_AUDIO=none "$play" testmod.uni
done
