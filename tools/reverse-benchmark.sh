#!/usr/bin/env bash
# What going back costs in gdb: Halvyn and Corvel, Corvel under gdb-multiarch, stopped at its
# first SX1276::read (0.4 s in), then REVERSE_STEPS (default 200) reverse-stepi, with the run
# kept in memory every 10, 100 and 1,000 ms of virtual time (REVERSE_EVERY). Per reverse-stepi:
# the wall time of the steps back, taken by gdb itself around them, over their number. Not a test: compare figures of one run. BENCH_BIN=DIR as for tools/benchmark.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bin}
images=build/images
steps=${REVERSE_STEPS:-200}
everies=${REVERSE_EVERY:-"10ms 100ms 1000ms"}
command -v gdb-multiarch >/dev/null || { echo "reverse benchmark: gdb-multiarch is missing (tools/setup.sh installs it)" >&2; exit 1; }
[[ -x $bin/linksim ]] || { echo "reverse benchmark: $bin/linksim is missing: run make host" >&2; exit 1; }
for f in halvyn corvel; do
  [[ -f $images/$f.hex && -f $images/$f.elf ]] || { echo "reverse benchmark: $images/$f.hex or .elf is missing: run make target" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"; [[ -n ${sim_pid:-} ]] && kill "$sim_pid" 2>/dev/null || true' EXIT
port=$((30000 + $$ % 20000))

# session EVERY: milliseconds a reverse-stepi took in one debugged run, timed inside gdb
# around the steps back alone.
session() {
  local every=$1
  ((port += 1))
  {
    echo 'break SX1276::read'
    echo 'continue'
    echo 'delete'
    echo 'stepi 20'
    echo "shell date +%s%N >$work/t0"
    for ((k = 0; k < steps; k++)); do echo 'reverse-stepi'; done
    echo "shell date +%s%N >$work/t1"
    echo 'kill'
  } >"$work/cmds.gdb"
  rm -f "$work/t0" "$work/t1"
  "$bin/linksim" --for 2s --pace fast --reverse-every "$every" --gdb corvel="$port" \
    halvyn="$images/halvyn.hex" corvel="$images/corvel.hex" >/dev/null 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do grep -q "gdb server for corvel" "$work/sim.err" && break; sleep 0.05; done
  timeout 600 gdb-multiarch -batch -nx -ex 'set architecture mips:isa32r2' -ex 'set endian little' \
    -ex "file $images/corvel.elf" -ex "target remote 127.0.0.1:$port" -x "$work/cmds.gdb" >"$work/gdb.out" 2>&1 || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  if [[ ! -s $work/t0 || ! -s $work/t1 ]] || ! grep -q "^0x" "$work/gdb.out"; then
    echo "reverse benchmark: the session going back did not get through its steps" >&2
    tail -5 "$work/gdb.out" >&2
    exit 1
  fi
  awk -v a="$(cat "$work/t0")" -v b="$(cat "$work/t1")" -v n="$steps" 'BEGIN { printf "%.2f", (b - a) / 1e6 / n }'
}

echo "going back in gdb ($steps reverse-stepi from Corvel's first SX1276::read, 0.4 s into the run):"
for every in $everies; do
  printf "reverse-stepi, snapshots every %-7s %8s ms each\n" "$every:" "$(session "$every")"
done
