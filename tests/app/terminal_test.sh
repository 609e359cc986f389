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

wait_for() {  # wait_for FILE-OR-PATTERN: up to 10 s for text on the pane
  for _ in $(seq 100); do
    if tmux capture-pane -p -t "$session" | grep -q "$1"; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: never saw '$1' on the terminal:"
  tmux capture-pane -p -t "$session"
  exit 1
}

tmux new-session -d -s "$session" -x 120 -y 30 "bash --norc --noprofile"
tmux send-keys -t "$session" "cd $work && PS1='$ ' && stty -g > before" Enter
run="ULTRASND=220,1,1,5,5 TAVREL_AUDIO=none TAVREL_SPEED=realtime $program"

# A key: playback ends, the key waits for the shell.
tmux send-keys -t "$session" "$run; stty -g > after; read -r -n 1 -t 3 k; echo \"KEY=[\$k]\"" Enter
wait_for "Playing module.. press any key to quit"
tmux send-keys -t "$session" "x"
wait_for "KEY=\[x\]"
cmp -s "$work/before" "$work/after" || { echo "FAIL: terminal settings changed"; exit 1; }

# Ctrl-C: the program winds down as for a key and the terminal is restored.
rm -f "$work/after"
tmux send-keys -t "$session" "clear; $run; echo \"STATUS=\$?\"; stty -g > after" Enter
wait_for "Playing module.. press any key to quit"
tmux send-keys -t "$session" C-c
wait_for "STATUS=0"
for _ in $(seq 50); do [ -s "$work/after" ] && break; sleep 0.1; done
cmp -s "$work/before" "$work/after" || { echo "FAIL: terminal settings changed after Ctrl-C"; exit 1; }
tmux capture-pane -p -t "$session" | grep -v "^$"
echo "PASS: key and Ctrl-C end playback, the key stays for the shell, the terminal is restored"
