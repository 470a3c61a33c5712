#!/usr/bin/env bash
# gdb-multiarch going back in a run of Halvyn and Corvel, Corvel debugged:
# - 1,000 reverse-stepi from 1,000 stepi past a breakpoint give back, one by one, the pc and
#   registers the steps gave;
# - every board's state (monitor boards: time, pc, a digest of the whole board) at a moment
#   reached going back equals that of a run that only went forward to it;
# - reverse-continue stops at the watchpoint hit before, with the value it had then;
# - monitor goto back and on and back gives the same boards at the same time;
# - the console written equals that of the run without a debugger: nothing twice;
# - monitor snapshot writes a snapshot a run without a debugger goes on from;
# - attached to a run under way, going back works from the moment gdb attached.
#   gdb_reverse_test.sh LINKSIM IMAGE_DIR
set -euo pipefail
linksim=$1
images=$(cd "$2" && pwd)
command -v gdb-multiarch >/dev/null || { echo "gdb reverse test: gdb-multiarch is missing (tools/setup.sh installs it)"; exit 1; }
work=$(mktemp -d)
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"; [[ -n ${sim_pid:-} ]] && kill "$sim_pid" 2>/dev/null || true' EXIT
boards=(halvyn="$images/halvyn.hex" corvel="$images/corvel.hex")
"$linksim" --for 3s --pace fast --console corvel="$work/plain.txt" "${boards[@]}"
[[ -s $work/plain.txt ]] || { echo "gdb reverse test: the run without a debugger printed nothing"; exit 1; }

# debug_session NAME PORT GDB_COMMANDS_FILE: one linksim run with Corvel under gdb.
debug_session() {
    local name=$1 port=$2 script=$3
    cat >"$work/$name.toml" <<TOML
duration = "3s"
pace = "fast"
[[board]]
name = "halvyn"
image = "$images/halvyn.hex"
[[board]]
name = "corvel"
image = "$images/corvel.hex"
console = "$work/$name.console"
gdb = $port
TOML
    "$linksim" run "$work/$name.toml" 2>"$work/$name.err" &
    sim_pid=$!
    for _ in $(seq 50); do grep -q "gdb server for corvel" "$work/$name.err" && break; sleep 0.1; done
    timeout 300 gdb-multiarch -batch -nx -ex 'set architecture mips:isa32r2' -ex 'set endian little' \
        -ex 'set pagination off' -ex "file $images/corvel.elf" -ex "target remote 127.0.0.1:$port" \
        -x "$script" >"$work/$name.gdb" 2>&1 || true
    wait "$sim_pid" || true
    sim_pid=
}
fail() {
    echo "gdb reverse test: $*"
    for f in "$work"/back.gdb "$work"/fwd.gdb; do echo "--- $f"; grep -v '^[FR] ' "$f" | tail -40; done
    for f in "$work"/*.err; do echo "--- $f"; tail -5 "$f"; done
    exit 1
}

cat >"$work/regs.gdb" <<'GDB'
define regsF
  printf "F %d pc=%x sp=%x ra=%x v0=%x v1=%x a0=%x a1=%x a2=%x a3=%x t0=%x t1=%x t2=%x t3=%x t4=%x t5=%x t6=%x t7=%x t8=%x t9=%x s0=%x s1=%x s2=%x s3=%x s4=%x s5=%x s6=%x s7=%x s8=%x hi=%x lo=%x\n", $arg0, $pc, $sp, $ra, $v0, $v1, $a0, $a1, $a2, $a3, $t0, $t1, $t2, $t3, $t4, $t5, $t6, $t7, $t8, $t9, $s0, $s1, $s2, $s3, $s4, $s5, $s6, $s7, $s8, $hi, $lo
end
define regsR
  printf "R %d pc=%x sp=%x ra=%x v0=%x v1=%x a0=%x a1=%x a2=%x a3=%x t0=%x t1=%x t2=%x t3=%x t4=%x t5=%x t6=%x t7=%x t8=%x t9=%x s0=%x s1=%x s2=%x s3=%x s4=%x s5=%x s6=%x s7=%x s8=%x hi=%x lo=%x\n", $arg0, $pc, $sp, $ra, $v0, $v1, $a0, $a1, $a2, $a3, $t0, $t1, $t2, $t3, $t4, $t5, $t6, $t7, $t8, $t9, $s0, $s1, $s2, $s3, $s4, $s5, $s6, $s7, $s8, $hi, $lo
end
GDB
port=$((20000 + $$ % 20000))

# The session that goes back.
cat "$work/regs.gdb" >"$work/back.cmd"
cat >>"$work/back.cmd" <<'GDB'
break SX1276::read
continue
delete
set $i = 0
regsF $i
while $i < 1000
  stepi
  set $i = $i + 1
  regsF $i
end
while $i > 600
  reverse-stepi
  set $i = $i - 1
  regsR $i
end
echo BOARDS-600\n
monitor boards
while $i > 0
  reverse-stepi
  set $i = $i - 1
  regsR $i
end
echo BOARDS-0\n
monitor boards
watch SX1276::packetIndex
continue
printf "HIT 1 value=%d\n", SX1276::packetIndex
monitor time
continue
printf "HIT 2 value=%d\n", SX1276::packetIndex
monitor time
continue
printf "HIT 3 value=%d\n", SX1276::packetIndex
monitor time
reverse-continue
printf "BACK value=%d\n", SX1276::packetIndex
monitor time
delete
monitor goto 0.2
echo GOTO-A\n
monitor boards
monitor goto 1.5
monitor goto 0.2
echo GOTO-B\n
monitor boards
continue
GDB
debug_session back "$port" "$work/back.cmd"

# The session that only goes forward, to the same moments.
cat "$work/regs.gdb" >"$work/fwd.cmd"
cat >>"$work/fwd.cmd" <<'GDB'
break SX1276::read
continue
delete
echo BOARDS-0\n
monitor boards
set $i = 0
while $i < 600
  stepi
  set $i = $i + 1
end
echo BOARDS-600\n
monitor boards
continue
GDB
debug_session fwd $((port + 1)) "$work/fwd.cmd"

# monitor snapshot: a snapshot file of the whole run from gdb, which a run without a debugger
# goes on from to the same console.
printf '%s\n' 'break SX1276::read' 'continue' 'monitor snapshot' 'delete' 'continue' >"$work/snap.cmd"
snap_port=$((port + 2))
"$linksim" --for 3s --pace fast --gdb corvel=$snap_port --snapshot-to "$work/snaps" \
    --console corvel="$work/snap.console" "${boards[@]}" 2>"$work/snap.err" &
sim_pid=$!
for _ in $(seq 50); do grep -q "gdb server for corvel" "$work/snap.err" && break; sleep 0.1; done
timeout 120 gdb-multiarch -batch -nx -ex 'set architecture mips:isa32r2' -ex 'set endian little' \
    -ex "file $images/corvel.elf" -ex "target remote 127.0.0.1:$snap_port" -x "$work/snap.cmd" >"$work/snap.gdb" 2>&1 || true
wait "$sim_pid" || true
sim_pid=
grep -q "^a snapshot of the run at " "$work/snap.gdb" || fail "monitor snapshot did not answer: $(tail -3 "$work/snap.gdb")"
snap=$(ls "$work"/snaps/snap-*.lsnap 2>/dev/null | head -1)
[[ -n $snap ]] || fail "monitor snapshot wrote no file"
"$linksim" --for 3s --pace fast --from "$snap" --append --console corvel="$work/snap.console" "${boards[@]}" \
    2>"$work/resumed.err" || fail "the run from gdb's snapshot failed: $(tail -3 "$work/resumed.err")"
cmp -s "$work/plain.txt" "$work/snap.console" || fail "the run from gdb's snapshot printed another console"

# Attached to a run under way: the history starts there, and going back works from then.
late_port=$((port + 3))
"$linksim" --for 60s --pace realtime --gdb corvel=$late_port,nowait "${boards[@]}" >/dev/null 2>"$work/late.err" &
sim_pid=$!
for _ in $(seq 50); do grep -q "gdb server for corvel" "$work/late.err" && break; sleep 0.1; done
sleep 0.5
timeout 120 gdb-multiarch -batch -nx -ex 'set architecture mips:isa32r2' -ex 'set endian little' \
    -ex "file $images/corvel.elf" -ex "target remote 127.0.0.1:$late_port" -ex 'printf "L0 %x %x\n", $pc, $sp' \
    -ex stepi -ex 'printf "L1 %x %x\n", $pc, $sp' -ex stepi -ex reverse-stepi -ex 'printf "M1 %x %x\n", $pc, $sp' \
    -ex reverse-stepi -ex 'printf "M0 %x %x\n", $pc, $sp' -ex kill >"$work/late.gdb" 2>&1 || true
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=
l0=$(sed -n 's/^L0 //p' "$work/late.gdb") l1=$(sed -n 's/^L1 //p' "$work/late.gdb")
[[ -n $l0 && $l0 == "$(sed -n 's/^M0 //p' "$work/late.gdb")" && $l1 == "$(sed -n 's/^M1 //p' "$work/late.gdb")" ]] ||
    fail "going back after attaching to a run under way: $(grep -E '^[LM][01] |E01' "$work/late.gdb" | tr '\n' ' ')"

out=$work/back.gdb
grep -q "^F 1000 " "$out" || fail "the 1,000 steps did not all happen"
grep -q "^R 0 " "$out" || fail "the 1,000 steps back did not all happen"
# Each step back gives the registers the step forward to the same count gave.
diff <(grep '^F ' "$out" | sed 's/^F //' | sort -n | head -1000) \
     <(grep '^R ' "$out" | sed 's/^R //' | sort -n) >"$work/steps.diff" ||
    fail "going back gave other registers than going forward: $(head -4 "$work/steps.diff")"
boards_at() { sed -n "/^$2\$/,/^corvel /p" "$1" | grep -E '^(halvyn|corvel) '; }
[[ $(boards_at "$out" BOARDS-0 | wc -l) == 2 ]] || fail "monitor boards did not list both boards"
[[ "$(boards_at "$out" BOARDS-0)" == "$(boards_at "$work/fwd.gdb" BOARDS-0)" ]] ||
    fail "going back to the breakpoint, the boards are not as the forward run left them there"
[[ "$(boards_at "$out" BOARDS-600)" == "$(boards_at "$work/fwd.gdb" BOARDS-600)" ]] ||
    fail "going back to step 600, the boards are not as the forward run left them there"
[[ "$(boards_at "$out" GOTO-A)" == "$(boards_at "$out" GOTO-B)" ]] || fail "monitor goto 0.2 twice gave other boards"
grep -q "^corvel .* 0.200000000 s " <(boards_at "$out" GOTO-A) || fail "monitor goto 0.2 did not put corvel at 0.2 s"
# reverse-continue: back to the hit before the third one, the value as the second hit left it.
v2=$(sed -n 's/^HIT 2 value=//p' "$out")
vb=$(sed -n 's/^BACK value=//p' "$out")
[[ -n $v2 && $v2 == "$vb" ]] || fail "reverse-continue did not stop with the second hit's value ($v2 / $vb)"
times=($(grep -E '^[0-9]+\.[0-9]+ s$' "$out" | cut -d' ' -f1))
[[ ${#times[@]} -ge 4 ]] || fail "monitor time did not answer"
awk -v h2="${times[1]}" -v h3="${times[2]}" -v b="${times[3]}" 'BEGIN { exit !(h2 < b && b < h3) }' ||
    fail "reverse-continue stopped at ${times[3]} s, not between the second and the third hit (${times[1]}, ${times[2]})"
cmp -s "$work/plain.txt" "$work/back.console" || fail "the console of the run that went back differs from the run without a debugger"
cmp -s "$work/plain.txt" "$work/fwd.console" || fail "the console of the forward debugged run differs"
echo "gdb reverse test: 1,000 steps back as forward, every board as a forward run at two moments, reverse-continue to the hit before, goto back and on, console unchanged, monitor snapshot resumed, going back after attaching late"
