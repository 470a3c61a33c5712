#!/usr/bin/env bash
# make demo as a user meets it (tools/demo.sh, which make demo runs):
#  - a port that something else holds: one line that says so, exit 1, and no
#    page address printed (it would lead to the other program);
#  - on a real terminal (tmux), every packet the ground station decodes is a
#    line of its own: the altitude lines stay on the screen.
#   demo_test.sh LINKSIM GROUNDSTATION
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
linksim=$(realpath "$1")
station=$(realpath "$2")
command -v tmux >/dev/null || { echo "demo test: tmux is missing (tools/setup.sh installs it)"; exit 1; }
work=$(mktemp -d)
session=demo-test-$$
# A tmux server of this test's own: a server another test started would give
# the session its own environment, not this one's.
tmux() { command tmux -L "$session" "$@"; }
cleanup() {
    tmux kill-server 2>/dev/null || true
    [[ -n ${holder:-} ]] && kill "$holder" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "demo test: $*"; exit 1; }
export DEMO_LINKSIM=$linksim DEMO_GROUNDSTATION=$station DEMO_OUT=$work/out

# A port that another program listens on.
port=$((30000 + $$ % 20000))
python3 -c "import socket,time; s=socket.socket(); s.bind(('127.0.0.1',$port)); s.listen(); time.sleep(60)" &
holder=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
status=0
DEMO_PORT=$port timeout 30 "$root/tools/demo.sh" >"$work/taken.out" 2>"$work/taken.err" || status=$?
((status == 1)) || fail "exit status $status with port $port taken (1 expected)"
[[ $(wc -l <"$work/taken.err") -eq 1 ]] || fail "not one line on stderr: $(cat "$work/taken.err")"
grep -q "port $port is taken" "$work/taken.err" || fail "the line does not name the port: $(cat "$work/taken.err")"
if grep -q "http://" "$work/taken.out"; then fail "a page address was printed though the port is taken"; fi
kill "$holder"; wait "$holder" 2>/dev/null || true; holder=

# A short run on a terminal of 200 columns.
port=$((port + 1))
tmux new-session -d -s "$session" -x 200 -y 60 \
    "cd '$root' && DEMO_PORT=$port DEMO_FOR=14s DEMO_LINKSIM='$linksim' DEMO_GROUNDSTATION='$station' \
     DEMO_OUT='$work/out' tools/demo.sh; echo DEMO-EXIT=\$?; sleep 120"
for _ in $(seq 600); do
    tmux capture-pane -p -t "$session" | grep -q "page stays up" && break
    sleep 0.1
done
tmux send-keys -t "$session" C-c
for _ in $(seq 100); do
    tmux capture-pane -p -t "$session" | grep -q "DEMO-EXIT=" && break
    sleep 0.1
done
screen=$(tmux capture-pane -p -J -t "$session")
grep -q "DEMO-EXIT=0" <<<"$screen" || fail "the demo did not end with status 0 after Ctrl-C: $screen"
altitudes=$(grep -c 'The altitude is: ' <(tr '\r' '\n' <"$work/out/console.raw") || true)
fixes=$(grep -c 'GPS DATA: ' <(tr '\r' '\n' <"$work/out/console.raw") || true)
((altitudes >= 2 && fixes >= 2)) || fail "too few packets in 14 s: $fixes GPS, $altitudes altitude"
shown_altitudes=$(grep -c '^altimeter [0-9-]* m$' <<<"$screen" || true)
shown_fixes=$(grep -c '^gps ' <<<"$screen" || true)
((shown_altitudes == altitudes)) || fail "$altitudes altitude packets received, $shown_altitudes shown: $screen"
((shown_fixes == fixes)) || fail "$fixes GPS packets received, $shown_fixes shown: $screen"
echo "demo test: a taken port refused in one line; $fixes GPS and $altitudes altitude packets, each a line on the terminal"
