#!/usr/bin/env bash
# Prints the simulator's speed figures (not a test: machines are shared and
# noisy, so compare figures taken in one run).
#   - the core alone: million instructions per second on a load/store loop,
#     beside qemu-mipsel on the same loop
#   - the Halvyn scenario: simulated seconds per wall-clock second
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/bin
images=build/images
[[ -x $bin/linksim ]] || { echo "benchmark: $bin/linksim is missing: run make bench" >&2; exit 1; }
[[ -f $images/halvyn.hex ]] || { echo "benchmark: $images/halvyn.hex is missing: run make target" >&2; exit 1; }

if [[ -x $bin/core_bench ]]; then
  "$bin/core_bench"
fi

seconds=${HALVYN_SECONDS:-120}
start=$(date +%s.%N)
"$bin/linksim" --for "${seconds}s" --pace fast --air-log /dev/null halvyn="$images/halvyn.hex"
end=$(date +%s.%N)
awk -v s="$seconds" -v a="$start" -v b="$end" \
  'BEGIN { w = b - a; printf "halvyn scenario: %d simulated s in %.2f wall s = %.1f simulated s per wall s\n", s, w, s / w }'
