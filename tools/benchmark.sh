#!/usr/bin/env bash
# Prints the simulator's speed figures (not a test: machines are shared and
# noisy, so compare figures taken in one run).
#   - the core alone: million instructions per second on a load/store loop,
#     beside qemu-mipsel on the same loop
#   - Halvyn alone with and without fast-forward, and two links: simulated
#     seconds per wall-clock second
#   - Ctrl-C: how long a run takes to stop (summary written) and to end
#     after SIGINT
#   - the demo with and without --pcap and --vcd (a 1-s window): wall time
#     and the files' sizes
#   - scaling: 100, 1,000, 3,000 and 10,000 boards (N-1 Halvyn transmitters
#     and one Corvel) on 1, 4, 8 and 15 threads: wall time, simulated seconds
#     per wall second, memory per board, cost per board, speed-up, and the
#     targets as measured
#   - the ground station on a 20 MB console stream with and without its
#     GeoJSON and KML logs
#   - snapshots: bytes per board, and the time to save, write and load one,
#     for 100 and 1,000 boards (tests/sim/bench/snapshot_bench.cpp)
#   - serial traffic: 99 telemetry nodes with the built-in GPS against 99
#     Halvyns, wall time and heap allocations per simulated second
#     (tools/events-benchmark.sh)
#   - the time a reverse-stepi takes in gdb with the run kept every 10, 100 and 1,000 ms
#     (tools/reverse-benchmark.sh)
# BENCH_BIN=DIR measures the programs in DIR instead (e.g. a copy of another
# branch's build/bin, to compare two builds side by side in one session).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bin}  # the optimised build (host preset): a sanitizer build would be several times slower
images=build/images
[[ -x $bin/linksim ]] || { echo "benchmark: $bin/linksim is missing: run make bench" >&2; exit 1; }
[[ -f $images/halvyn.hex ]] || { echo "benchmark: $images/halvyn.hex is missing: run make target" >&2; exit 1; }

if [[ -x $bin/core_bench ]]; then
  "$bin/core_bench"
fi

# Simulated seconds per wall-clock second of one linksim run.
rate() {
  local label=$1 seconds=$2
  shift 2
  local start end
  start=$(date +%s.%N)
  "$bin/linksim" --for "${seconds}s" --pace fast "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v l="$label" -v s="$seconds" -v a="$start" -v b="$end" \
    'BEGIN { w = b - a; printf "%s: %d simulated s in %.2f wall s = %.1f simulated s per wall s\n", l, s, w, s / w }'
}

rate "halvyn alone, fast-forward" "${HALVYN_SECONDS:-600}" halvyn="$images/halvyn.hex"
rate "halvyn alone, without fast-forward" "${SLOW_SECONDS:-60}" --no-fast-forward halvyn="$images/halvyn.hex"
rate "halvyn + corvel" "${LINK_SECONDS:-600}" halvyn="$images/halvyn.hex" corvel="$images/corvel.hex"
rate "telemetry link (veltrane + corvel + gps)" "${LINK_SECONDS:-600}" \
  --gps veltrane=flight:48.1173,11.5167,545,5,1500,120,6 --altimeter veltrane=gps \
  veltrane="$images/veltrane-telemetry.hex" corvel="$images/corvel.hex"
# Ctrl-C: wall time from SIGINT until the run has stopped (its summary
# written) and until the process has ended (the boards' memory freed), in
# milliseconds, the median of a few: a link, 100 and 1,000 boards, and
# Corvel's console watched by a pattern with nested repetition (decided by
# RE2 in linear time).
stop_ms() {
  local label=$1
  shift
  local k stopped=() ended=() err
  err=$(mktemp)
  for k in 1 2 3 4 5; do
    "$bin/linksim" "$@" --for 1h --pace fast >/dev/null 2>"$err" &
    local pid=$!
    sleep "${STOP_AFTER:-3}"
    local start mid end
    start=$(date +%s%N)
    kill -INT "$pid"
    while ! grep -q ' s simulated, ' "$err" && kill -0 "$pid" 2>/dev/null; do sleep 0.001; done
    mid=$(date +%s%N)
    wait "$pid" || true
    end=$(date +%s%N)
    stopped+=($(((mid - start) / 1000000)))
    ended+=($(((end - start) / 1000000)))
  done
  rm -f "$err"
  local s e
  s=$(printf '%s\n' "${stopped[@]}" | sort -n | sed -n 3p)
  e=$(printf '%s\n' "${ended[@]}" | sort -n | sed -n 3p)
  echo "Ctrl-C, $label: stopped with its summary after $s ms, ended after $e ms (medians of 5)"
}
echo
stop_ms "halvyn + corvel" halvyn="$images/halvyn.hex" corvel="$images/corvel.hex"
stop_ms "100 boards" $(for ((i = 1; i < 100; i++)); do echo "halvyn$i=$images/halvyn.hex"; done) corvel="$images/corvel.hex"
stop_ms "1,000 boards" $(for ((i = 1; i < 1000; i++)); do echo "halvyn$i=$images/halvyn.hex"; done) corvel="$images/corvel.hex"
pattern_dir=$(mktemp -d)
cat >"$pattern_dir/nested.toml" <<TOML
duration = "1h"
[[board]]
name = "halvyn"
image = "$PWD/$images/halvyn.hex"
[[board]]
name = "corvel"
image = "$PWD/$images/corvel.hex"
[[expect]]
board = "corvel"
console_never_matches = "([A-Z\$]+)+#"
TOML
stop_ms "console_never_matches \"([A-Z\$]+)+#\" on corvel" run "$pattern_dir/nested.toml"
rm -rf "$pattern_dir"
# The demo's 10 minutes with and without the captures for outside tools:
# the air for Wireshark, and Veltrane's wires for a VCD in a 1-s window.
capture_seconds=${CAPTURE_SECONDS:-600}
capture_dir=$(mktemp -d)
demo_rate() {
  local start end
  start=$(date +%s.%N)
  "$bin/linksim" run scenarios/demo.toml --for "${capture_seconds}s" --pace fast --quiet "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
plain=$(demo_rate)
captured=$(demo_rate --pcap "$capture_dir/air.pcapng" --vcd "$capture_dir/wires.vcd" --vcd-signals 'veltrane.*' \
  --vcd-from 300s --vcd-until 301s)
awk -v p="$plain" -v c="$captured" -v s="$capture_seconds" \
  -v pcap="$(stat -c %s "$capture_dir/air.pcapng")" -v vcd="$(stat -c %s "$capture_dir/wires.vcd")" 'BEGIN {
  printf "demo, %d simulated s: %.2f wall s; with --pcap and --vcd (veltrane, 300 s to 301 s): %.2f wall s (%+.1f %%); capture %d bytes, VCD %d bytes\n", s, p, c, 100 * (c - p) / p, pcap, vcd }'
rm -rf "$capture_dir"

# Scaling: N-1 Halvyn transmitters and one Corvel, from 100 to 10,000 boards,
# on one thread and on 4, 8 and 15 (at most one per core). For each: wall
# time, simulated seconds per wall second, the largest resident set, memory
# per board (what each board beyond the first adds to the largest resident
# set of a 1-board run, so the program's own share is left out), the cost per
# board (wall milliseconds per board per simulated second: flat when the
# simulator scales) and the speed-up over one thread. The large sizes run a
# shorter simulated time (SCALE_BIG_SECONDS) so that make bench stays
# reasonable; the cost per board is per simulated second either way.
# SCALE_BOARDS and SCALE_THREADS choose other sizes and thread counts.
[[ -x /usr/bin/time ]] || { echo "benchmark: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }
seconds=${SCALE_SECONDS:-10}
big_seconds=${SCALE_BIG_SECONDS:-3}
big_from=${SCALE_BIG_FROM:-3000}
cores=$(nproc)
# A build from before --threads (BENCH_BIN) runs its boards on one thread.
threaded=0
[[ $("$bin/linksim" --help) == *--threads* ]] && threaded=1
scale_args() {
  local n=$1 i
  for ((i = 1; i < n; i++)); do echo "halvyn$i=$images/halvyn.hex"; done
  echo "corvel=$images/corvel.hex"
}
# wall seconds and max RSS KB of one run: n boards, t threads, s simulated s
scale_run() {
  local n=$1 t=$2 s=$3 out option=()
  out=$(mktemp)
  ((threaded)) && option=(--threads "$t")
  /usr/bin/time -f '%e %M' -o "$out" "$bin/linksim" --for "${s}s" --pace fast "${option[@]}" \
    $(scale_args "$n") >/dev/null
  tail -1 "$out"
  rm -f "$out"
}
table=$(mktemp)
read -r _ base_kb < <(scale_run 1 1 "$seconds")
echo
echo "scaling: N-1 halvyn + 1 corvel, fast-forward, $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg);"
echo "  ${seconds} simulated s below $big_from boards, ${big_seconds} s from $big_from (SCALE_BIG_SECONDS)"
printf '%7s %7s %6s %8s %9s %9s %8s %12s %9s\n' boards threads "sim s" "wall s" "sim s/s" "RSS MB" "MB/board" \
  "ms/board/s" "speed-up"
for n in ${SCALE_BOARDS:-100 1000 3000 10000}; do
  s=$seconds
  ((n >= big_from)) && s=$big_seconds
  one=""
  for t in ${SCALE_THREADS:-1 4 8 15}; do
    ((t > cores)) && continue
    ((threaded)) || ((t == 1)) || continue
    read -r wall kb < <(scale_run "$n" "$t" "$s")
    [[ -z $one ]] && one=$wall
    echo "$n $t $s $wall $kb" >>"$table"
    awk -v n="$n" -v t="$t" -v w="$wall" -v s="$s" -v kb="$kb" -v b="$base_kb" -v one="$one" 'BEGIN {
      printf "%7d %7d %6g %8.2f %9.2f %9.1f %8.3f %12.3f %8.2fx\n", n, t, s, w, s / w, kb / 1024,
        (kb - b) / 1024 / (n - 1), 1000 * w / n / s, one / w }'
  done
done
# The targets, as measured above (ratios from this one run).
awk -v cores="$cores" '
  { wall[$1 " " $2] = $4; sim[$1 " " $2] = $3; kb[$1 " " $2] = $5; if ($2 > top[$1]) top[$1] = $2 }
  function cost(n, t) { return 1000 * wall[n " " t] / n / sim[n " " t] }
  function verdict(ok) { return ok ? "met" : "NOT met" }
  END {
    if (("10000 " top[10000]) in wall) {
      k = "10000 " top[10000]; x = sim[k] / wall[k]; gb = kb[k] / 1024 / 1024
      printf "target: 10,000 boards on %d threads at >= 1x real time in <= 2 GB: %.2fx real time, %.2f GB (%.3f MB per board, bound 0.2): %s\n",
        top[10000], x, gb, kb[k] / 1024 / 10000, verdict(x >= 1 && gb <= 2)
    }
    if (("100 1" in wall) && ("10000 1" in wall)) {
      r = cost(10000, 1) / cost(100, 1)
      printf "target: cost per board at 10,000 within 1.3x of 100 on one thread: %.3f / %.3f ms = %.2fx: %s\n",
        cost(10000, 1), cost(100, 1), r, verdict(r <= 1.3)
    }
    if (("1000 " top[1000]) in wall) {
      k = "1000 " top[1000]; x = sim[k] / wall[k]
      printf "target: 1,000 boards on %d threads at >= 10x real time: %.1fx: %s\n", top[1000], x, verdict(x >= 10)
    }
  }' "$table"
rm -f "$table"

# The fixed costs of a large run, apart from its slices: 10,000 boards read
# from the command line, built, run for a microsecond and dropped, on one
# thread and on the most threads of the table (the boards are built on the
# run's threads).
fixed_n=${SCALE_FIXED_BOARDS:-10000}
fixed_top=1
for t in ${SCALE_THREADS:-1 4 8 15}; do ((t <= cores && t > fixed_top)) && fixed_top=$t; done
((threaded)) || fixed_top=1
for t in $(printf '%s\n' 1 "$fixed_top" | sort -un); do
  read -r wall kb < <(scale_run "$fixed_n" "$t" 0.000001)
  printf 'fixed costs: %d boards built, run 1 us and dropped on %d thread(s): %.2f wall s, %.1f MB\n' \
    "$fixed_n" "$t" "$wall" "$(awk -v kb="$kb" 'BEGIN { print kb / 1024 }')"
done

# The ground station on a 20 MB console stream (tools/groundstation-stream.py:
# a GPS fix and an altitude packet, over and over), read from a file as fast
# as it goes: no log, the CSV alone, and the CSV with GeoJSON and KML. Best
# wall time of GS_RUNS runs each; the ratio is what the track logs cost.
gs=$bin/groundstation
if [[ -x $gs ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  python3 tools/groundstation-stream.py "${GS_STREAM_MB:-20}" "$work/stream.console"
  best() {
    local runs=${GS_RUNS:-3} i out wall min=""
    for ((i = 0; i < runs; i++)); do
      rm -f "$work"/log.*
      out=$(mktemp)
      /usr/bin/time -f '%e' -o "$out" "$gs" --quiet "$@" "$work/stream.console" 2>/dev/null
      wall=$(tail -1 "$out")
      rm -f "$out"
      min=$(awk -v a="$wall" -v b="$min" 'BEGIN { print (b == "" || a < b) ? a : b }')
    done
    echo "$min"
  }
  echo
  echo "ground station: ${GS_STREAM_MB:-20} MB console stream, best of ${GS_RUNS:-3}"
  none=$(best)
  csv=$(best --csv "$work/log.csv")
  all=$(best --csv "$work/log.csv" --geojson "$work/log.geojson" --kml "$work/log.kml")
  sizes=$(du -m "$work"/log.csv "$work"/log.geojson "$work"/log.kml | awk '{ printf "%s %d MB  ", $2, $1 }')
  awk -v n="$none" -v c="$csv" -v a="$all" -v s="$sizes" 'BEGIN {
    printf "%-28s %8.2f s\n%-28s %8.2f s\n%-28s %8.2f s\n", "no log", n, "--csv", c, "--csv --geojson --kml", a;
    printf "with GeoJSON and KML / CSV alone: %.2f; / no log: %.2f\n", a / c, a / n;
    gsub(/[^ ]*\//, "", s); printf "logs: %s\n", s }'
fi

# Snapshots: bytes a board and the time to save, write and load one, for
# 100 and 1,000 boards (halves of Halvyns and Corvels) a simulated second in.
if [[ -x $bin/snapshot_bench ]]; then
  echo
  "$bin/snapshot_bench" "$images" 100 1000
fi

# Going back in gdb: reverse-stepi with snapshots every 10, 100 and 1,000 ms.
echo
tools/reverse-benchmark.sh

# Serial traffic: telemetry nodes with the built-in GPS beside Halvyns.
tools/events-benchmark.sh

# The campaign runner: its cost a run over bare linksim runs.
tools/sweep-benchmark.sh
