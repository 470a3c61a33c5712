#!/usr/bin/env bash
# gdb-multiarch in batch mode against the real Corvel image, the way a user
# debugs a board: a write watchpoint on a variable, monitor commands, Ctrl-C
# while the board runs, and attaching to (and detaching from) a run that did
# not wait for gdb, whose console must be the same as without the debugger.
#   gdb_debugger_test.sh LINKSIM IMAGE_DIR
set -euo pipefail
linksim=$1
images=$(cd "$2" && pwd)
command -v gdb-multiarch >/dev/null || { echo "gdb test: gdb-multiarch is missing (tools/setup.sh installs it)"; exit 1; }
work=$(mktemp -d)
sim_pid=
gdb_pid=
trap 'rm -rf "$work"; for p in $sim_pid $gdb_pid; do kill "$p" 2>/dev/null || true; done' EXIT
port=$((20000 + ($$ + 7) % 20000))
boards=(halvyn="$images/halvyn.hex" corvel="$images/corvel.hex")
gdb_start=(timeout 120 gdb-multiarch -batch -nx -ex 'set architecture mips:isa32r2' -ex 'set endian little'
           -ex "file $images/corvel.elf" -ex "target remote 127.0.0.1:$port")

fail() {
    echo "gdb test: $*"
    for f in "$work"/*.out "$work"/*.err; do [[ -e $f ]] && { echo "--- $(basename "$f")"; cat "$f"; }; done
    exit 1
}
# Waits for the run's "gdb server for corvel" line.
wait_for_server() {
    for _ in $(seq 100); do grep -q "gdb server for corvel" "$1" && return 0; sleep 0.1; done
    fail "linksim did not start its gdb server"
}
# Waits until FILE has bytes: the board runs and its console receives.
wait_for_bytes() {
    for _ in $(seq 600); do [[ -s $1 ]] && return 0; sleep 0.1; done
    fail "nothing arrived in $(basename "$1")"
}
# The virtual time `monitor time` printed in FILE, as a number of nanoseconds.
virtual_ns() {
    local t
    t=$(grep -Em1 '^[0-9]+\.[0-9]{9} s$' "$1") || fail "no 'monitor time' answer in $(basename "$1")"
    t=${t% s}
    echo $((10#${t%.*} * 1000000000 + 10#${t#*.}))
}

# ---- a watchpoint and the monitor commands, in a run that waits for gdb --------------------
"$linksim" --for 5s --pace fast --gdb corvel=$port --console corvel="$work/watch.txt" "${boards[@]}" \
  2>"$work/watch-sim.err" &
sim_pid=$!
wait_for_server "$work/watch-sim.err"
# The first change of SX1276::packetIndex back to 0 is in parse_packet, after a packet
# was read out byte by byte (each read() counts it up: gdb sees those hits and goes on).
"${gdb_start[@]}" -ex 'break main' -ex 'continue' \
  -ex 'watch SX1276::packetIndex if SX1276::packetIndex == 0' -ex 'continue' -ex 'info symbol $pc' -ex 'x/i $pc-4' \
  -ex 'monitor time' -ex 'monitor help' -ex 'monitor air' -ex 'monitor launch' -ex 'delete' \
  -ex 'continue' >"$work/watch.out" 2>&1 || true
wait "$sim_pid" || fail "the watched run failed"
sim_pid=
grep -q "Hardware watchpoint 2: SX1276::packetIndex" "$work/watch.out" || fail "gdb did not set a hardware watchpoint"
grep -q "^New value = 0$" "$work/watch.out" || fail "the watchpoint did not report the new value"
grep -Eq "^SX1276::parse_packet\(int\) \+ [0-9]+ in section \.text$" "$work/watch.out" ||
  fail "the watchpoint did not stop in parse_packet, which writes the variable"
# gdb steps over the store itself: the instruction just before the pc shown is the store.
grep -Eq "^   0x[0-9a-f]+ <[^>]*parse_packet[^>]*>:"$'\t'"sw"$'\t'"zero,[0-9]+\([a-z0-9]+\)$" "$work/watch.out" ||
  fail "the instruction before the pc is not the store of packetIndex"
(($(virtual_ns "$work/watch.out") > 0)) || fail "monitor time says no time has passed"
for c in reset time air help; do
  grep -Eq "^  $c +[a-z]" "$work/watch.out" || fail "monitor help does not list $c"
done
grep -Eq '^[0-9]+\.[0-9]{9} s  halvyn  [0-9]+ bytes  .+$' "$work/watch.out" || fail "monitor air lists no packet of halvyn"
grep -q "^unknown monitor command 'launch' (commands: reset, time, air, goto, boards, snapshot, help" "$work/watch.out" ||
  fail "an unknown monitor command is not named"

# ---- Ctrl-C while the board runs --------------------------------------------------------------
# gdb waits in `continue`; a SIGINT to it (what Ctrl-C in its terminal sends) makes it send
# 0x03, and the board stops with SIGINT where it is. That is once Corvel has written more
# packets than `monitor air` keeps; then a power-on reset from gdb.
"$linksim" --for 1h --pace fast --gdb corvel=$port --console corvel="$work/interrupted.txt" "${boards[@]}" \
  2>"$work/interrupt-sim.err" &
sim_pid=$!
wait_for_server "$work/interrupt-sim.err"
# gdb itself gets the signal (timeout would pass it on to its whole group, and a second
# Ctrl-C makes gdb give up on the target); the run's end ends it in any case.
"${gdb_start[@]:2}" -ex 'continue' -ex 'info symbol $pc' -ex 'monitor time' -ex 'monitor air' \
  -ex 'monitor reset' -ex 'maintenance flush register-cache' -ex 'info registers pc' -ex 'detach' \
  >"$work/interrupt.out" 2>&1 &
gdb_pid=$!
# Each of Halvyn's packets starts with '$'.
for _ in $(seq 1200); do (($(tr -cd '$' <"$work/interrupted.txt" | wc -c) > 8)) && break; sleep 0.1; done
kill -INT "$gdb_pid" 2>/dev/null || fail "gdb ended before Ctrl-C"
wait "$gdb_pid" || true
gdb_pid=
kill "$sim_pid"
wait "$sim_pid" || true
sim_pid=
grep -q "Program received signal SIGINT, Interrupt." "$work/interrupt.out" || fail "Ctrl-C did not stop the board"
grep -Eq "^[A-Za-z_:].* in section \.text$" "$work/interrupt.out" || fail "gdb does not show where the board stopped"
(($(virtual_ns "$work/interrupt.out") > 0)) || fail "the board had not run before Ctrl-C"
(($(grep -Ec '^[0-9]+\.[0-9]{9} s  halvyn  ' "$work/interrupt.out") == 8)) ||
  fail "monitor air does not list the last 8 packets"
grep -q "^corvel: power-on reset, pc 0xbfc00000" "$work/interrupt.out" || fail "monitor reset does not say so"
grep -Eq "^pc: +0xbfc00000" "$work/interrupt.out" || fail "after monitor reset the pc is not the reset vector"

# ---- attach later: the run does not wait; gdb attaches twice and detaches ---------------------
"$linksim" --for 4s --pace fast --console corvel="$work/plain.txt" "${boards[@]}"
[[ -s $work/plain.txt ]] || fail "the console is empty"
"$linksim" --for 4s --pace realtime --gdb corvel=$port,nowait --console corvel="$work/attached.txt" "${boards[@]}" \
  2>"$work/late-sim.err" &
sim_pid=$!
wait_for_server "$work/late-sim.err"
grep -q "the run goes on; attach at any time" "$work/late-sim.err" || fail "linksim does not say the run goes on"
wait_for_bytes "$work/attached.txt"  # running, with no debugger
for n in 1 2; do
  "${gdb_start[@]}" -ex 'info symbol $pc' -ex 'monitor time' -ex 'detach' >"$work/late$n.out" 2>&1 || true
  grep -q "Inferior 1 (Remote target) detached" "$work/late$n.out" || fail "gdb did not attach and detach ($n)"
done
wait "$sim_pid" || fail "the run gdb attached to failed"
sim_pid=
(($(virtual_ns "$work/late2.out") > $(virtual_ns "$work/late1.out"))) || fail "the board did not run between the sessions"
cmp -s "$work/plain.txt" "$work/attached.txt" || fail "the console differs from the run without the debugger"
echo "gdb test: watchpoint in parse_packet, monitor time/help/air/reset, Ctrl-C, attach later twice; console unchanged"
