#!/usr/bin/env bash
# What serial traffic costs the simulator: 99 Veltrane telemetry nodes, each
# with the built-in GPS receiver (some 750 bytes of NMEA a second into UART2),
# beside 99 Halvyn transmitters, each set with one Corvel, EVENTS_SECONDS
# (default 10) simulated seconds on one thread: best wall time of
# EVENTS_RUNS (default 3) runs, interleaved, and the ratio; then heap
# allocations per simulated second (linksim_counted: runs of 5 s and 15 s,
# EVENTS_COUNT="5 15", the difference over 10 s, so the set-up drops out). Not a test: compare
# figures of one run. BENCH_BIN=DIR as for tools/benchmark.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bin}
images=build/images
seconds=${EVENTS_SECONDS:-10}
runs=${EVENTS_RUNS:-3}
read -r count_from count_to <<<"${EVENTS_COUNT:-5 15}"
((count_to > count_from)) || { echo "events benchmark: EVENTS_COUNT='${EVENTS_COUNT:-}' is not two durations, the shorter first" >&2; exit 2; }
for f in veltrane-telemetry corvel halvyn; do
  [[ -f $images/$f.hex ]] || { echo "events benchmark: $images/$f.hex is missing: run make target" >&2; exit 1; }
done
[[ -x $bin/linksim ]] || { echo "events benchmark: $bin/linksim is missing: run make host" >&2; exit 1; }

telemetry=() halvyn=()
for ((i = 1; i <= 99; i++)); do
  telemetry+=("v$i=$images/veltrane-telemetry.hex" --gps "v$i=model:48.1$i,11.5,545")
  halvyn+=("h$i=$images/halvyn.hex")
done
wall() {  # wall seconds of one run of the boards given
  local start end
  start=$(date +%s.%N)
  "$bin/linksim" --for "${seconds}s" --pace fast --quiet --threads 1 "$@" "c=$images/corvel.hex" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
best_t="" best_h=""
for ((r = 0; r < runs; r++)); do
  t=$(wall "${telemetry[@]}")
  h=$(wall "${halvyn[@]}")
  best_t=$(awk -v a="$t" -v b="$best_t" 'BEGIN { print (b == "" || a < b) ? a : b }')
  best_h=$(awk -v a="$h" -v b="$best_h" 'BEGIN { print (b == "" || a < b) ? a : b }')
done
echo
echo "events: 99 nodes + Corvel, $seconds simulated s, one thread, best of $runs ($(uptime | sed 's/.*load/load/'))"
awk -v t="$best_t" -v h="$best_h" 'BEGIN {
  printf "%-40s %8.3f wall s\n%-40s %8.3f wall s\ntelemetry with GPS / Halvyn: %.2f\n", "veltrane-telemetry, built-in GPS", t, "halvyn", h, t / h }'

if [[ -x $bin/linksim_counted ]]; then
  count() {  # heap allocations of a run of $1 simulated seconds
    "$bin/linksim_counted" --for "$1s" --pace fast --quiet --threads 1 "${@:2}" "c=$images/corvel.hex" 2>&1 >/dev/null |
      awk '/^heap allocations:/ { print $3 }'
  }
  for set in telemetry halvyn; do
    if [[ $set == telemetry ]]; then boards=("${telemetry[@]}"); else boards=("${halvyn[@]}"); fi
    a=$(count "$count_from" "${boards[@]}")
    b=$(count "$count_to" "${boards[@]}")
    awk -v s="$set" -v a="$a" -v b="$b" -v d=$((count_to - count_from)) 'BEGIN {
      printf "%-10s heap allocations per simulated second: %d (%.0f a board)\n", s, (b - a) / d, (b - a) / d / 100 }'
  done
fi
