#!/usr/bin/env bash
# Ctrl-C ends a run whose board waits for gdb to connect (and one whose
# board gdb left halted), with the summary, as it ends any other run.
#   gdb_wait_interrupt_test.sh LINKSIM IMAGE_DIR
set -euo pipefail
linksim=$1
images=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"; [[ -n ${sim_pid:-} ]] && kill -9 "$sim_pid" 2>/dev/null || true' EXIT
port=$((20000 + ($$ + 7) % 20000))

fail() { echo "gdb wait test: $*"; echo "--- linksim"; cat "$work/sim.err"; exit 1; }

# A job started from a script ignores SIGINT unless it says otherwise; linksim
# must install its own handler, so the signal is sent as a terminal would.
"$linksim" --for 10s --pace fast --gdb corvel=$port corvel="$images/corvel.hex" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q "gdb server for corvel" "$work/sim.err" && break; sleep 0.1; done
grep -q "gdb server for corvel" "$work/sim.err" || fail "no gdb server announced"
sleep 0.3
kill -INT "$sim_pid"
for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sim_pid" 2>/dev/null; then fail "still waiting for gdb 5 s after SIGINT"; fi
status=0
wait "$sim_pid" || status=$?
sim_pid=
((status == 0)) || fail "exit status $status after SIGINT (0 expected, as for any interrupted run)"
grep -q "corvel" <(sed -n '/^$/,$p' "$work/sim.err") || fail "no summary after SIGINT"
echo "gdb wait test: SIGINT ends a run waiting for gdb, exit 0, with the summary"
