#!/usr/bin/env bash
# The test player on a real terminal (tmux): a key press ends playback and stays in the
# terminal's input for the shell; Ctrl-C ends it in order too; the terminal's settings are
# as they were before. Skips when tmux is missing.
set -u
program="$1"
module_dir="$2"
if ! command -v tmux >/dev/null; then
  echo "SKIP: tmux is not installed"
  exit 0
fi
work=$(mktemp -d)
session="tavrel-terminal-$$"
trap 'tmux kill-session -t "$session" 2>/dev/null; rm -rf "$work"' EXIT
cp "$module_dir/testmod.uni" "$work/"

# Each step's command prints "STEP n" first, a line no earlier step printed, and a wait
# looks only below it: text an earlier run left on the screen cannot pass for this one's.
step=0
run_step() {  # run_step COMMAND: types COMMAND into the pane's shell as step n+1
  step=$((step + 1))
  tmux send-keys -t "$session" "clear; printf 'STEP %s\\n' $step; $1" Enter
}
this_step() {  # what the pane shows below this step's marker
  tmux capture-pane -p -t "$session" | awk -v marker="STEP $step" 'seen { print } $0 == marker { seen = 1 }'
}
wait_for() {  # wait_for PATTERN: up to 10 s for text of this step on the pane
  for _ in $(seq 100); do
    if this_step | grep -q "$1"; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: step $step never showed '$1' on the terminal:"
  tmux capture-pane -p -t "$session"
  exit 1
}

tmux new-session -d -s "$session" -x 120 -y 30 "bash --norc --noprofile"
tmux send-keys -t "$session" "cd $work && PS1='$ ' && stty -g > before" Enter
run="ULTRASND=220,1,1,5,5 TAVREL_AUDIO=none TAVREL_SPEED=realtime $program"

# A key: playback ends, the key waits for the shell.
run_step "$run; stty -g > after; read -r -n 1 -t 3 k; echo \"KEY=[\$k]\""
wait_for "Playing module.. press any key to quit"
tmux send-keys -t "$session" "x"
wait_for "KEY=\[x\]"
cmp -s "$work/before" "$work/after" || { echo "FAIL: terminal settings changed"; exit 1; }

# Ctrl-C: the program winds down as for a key and the terminal is restored.
rm -f "$work/after"
run_step "$run; echo \"STATUS=\$?\"; stty -g > after"
wait_for "Playing module.. press any key to quit"
tmux send-keys -t "$session" C-c
wait_for "STATUS=0"
for _ in $(seq 50); do [ -s "$work/after" ] && break; sleep 0.1; done
cmp -s "$work/before" "$work/after" || { echo "FAIL: terminal settings changed after Ctrl-C"; exit 1; }
tmux capture-pane -p -t "$session" | grep -v "^$"
echo "PASS: key and Ctrl-C end playback, the key stays for the shell, the terminal is restored"
