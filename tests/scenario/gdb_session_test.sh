#!/usr/bin/env bash
# gdb-multiarch in batch mode against the running Corvel image: break at
# main, continue, step, read a register and a variable, continue. The run's
# console must be the same as without the debugger.
#   gdb_session_test.sh LINKSIM IMAGE_DIR
set -euo pipefail
linksim=$1
images=$(cd "$2" && pwd)  # the scenario file resolves paths from its own folder
command -v gdb-multiarch >/dev/null || { echo "gdb test: gdb-multiarch is missing (tools/setup.sh installs it)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"; [[ -n ${sim_pid:-} ]] && kill "$sim_pid" 2>/dev/null || true' EXIT
port=$((20000 + $$ % 20000))
boards=(halvyn="$images/halvyn.hex" corvel="$images/corvel.hex")

"$linksim" --for 5s --pace fast --console corvel="$work/plain.txt" "${boards[@]}"
# The debugged run comes from a scenario file, which names the gdb port.
cat >"$work/debug.toml" <<TOML
duration = "5s"
pace = "fast"
[[board]]
name = "halvyn"
image = "$images/halvyn.hex"
[[board]]
name = "corvel"
image = "$images/corvel.hex"
console = "$work/debugged.txt"
gdb = $port
TOML
"$linksim" run "$work/debug.toml" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 50); do grep -q "gdb server for corvel" "$work/sim.err" && break; sleep 0.1; done

timeout 120 gdb-multiarch -batch -nx \
  -ex 'set architecture mips:isa32r2' -ex 'set endian little' \
  -ex "file $images/corvel.elf" -ex "target remote 127.0.0.1:$port" \
  -ex 'break main' -ex 'continue' -ex 'stepi' -ex 'info registers pc' \
  -ex 'print SX1276::impHeaderMode' -ex 'continue' >"$work/gdb.out" 2>&1 || true
wait "$sim_pid"
sim_pid=

fail() { echo "gdb test: $*"; echo "--- gdb"; cat "$work/gdb.out"; echo "--- linksim"; cat "$work/sim.err"; exit 1; }
grep -q "Breakpoint 1, main ()" "$work/gdb.out" || fail "gdb did not stop at main"
grep -Eq "^pc: +0x9d0" "$work/gdb.out" || fail "no pc in program flash after stepi"
grep -q '^\$1 = 0$' "$work/gdb.out" || fail "the variable did not read 0"
cmp -s "$work/plain.txt" "$work/debugged.txt" || fail "the console differs from the run without the debugger"
[[ -s $work/plain.txt ]] || fail "the console is empty"
echo "gdb test: break, continue, stepi, registers and a variable read; console unchanged"
