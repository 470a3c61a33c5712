#!/usr/bin/env bash
# Prints the simulator's speed figures (not a test: machines are shared and
# noisy, so compare figures taken in one run).
#   - the core alone: million instructions per second on a load/store loop,
#     beside qemu-mipsel on the same loop
#   - Halvyn alone with and without fast-forward, and two links: simulated
#     seconds per wall-clock second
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
