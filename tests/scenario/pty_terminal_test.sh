#!/usr/bin/env bash
# Pelmora's console on a pseudo-terminal, with a real terminal program
# (picocom, in a detached tmux session) attached: the screen it shows must
# have the altimeter reading at its top-left corner.
#   pty_terminal_test.sh LINKSIM PELMORA_IMAGE
set -euo pipefail
linksim=$1
image=$2
for tool in tmux picocom; do
  command -v $tool >/dev/null || { echo "pty test: $tool is missing (tools/setup.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
session="linksim-pty-$$"
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  [[ -n ${sim_pid:-} ]] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$linksim" --for 20s --pace realtime --altimeter pelmora=300.5625,21 --console pelmora=pty \
  pelmora="$image" 2>"$work/stderr" &
sim_pid=$!
for _ in $(seq 50); do
  pty=$(sed -n 's/^linksim: console of pelmora on \(.*\)$/\1/p' "$work/stderr")
  [[ -n $pty ]] && break
  sleep 0.1
done
[[ -n ${pty:-} ]] || { echo "pty test: linksim printed no pseudo-terminal path"; cat "$work/stderr"; exit 1; }

tmux new-session -d -s "$session" -x 80 -y 24 "picocom -q $pty"
# The reading stays on the screen for five pauses (about 0.2 s), then the
# screen is blank until the next conversion: look until it shows.
for _ in $(seq 100); do
  tmux capture-pane -t "$session" -p > "$work/screen" 2>/dev/null || true
  if [[ $(head -n 1 "$work/screen") == 300.562500* ]]; then
    echo "pty test: the terminal shows the reading at the top-left corner:"
    head -n 2 "$work/screen"
    exit 0
  fi
  sleep 0.05
done
echo "pty test: the reading never appeared at the top-left corner; last screen:"
cat "$work/screen"
cat "$work/stderr"
exit 1
