#!/usr/bin/env bash
# Memory of long runs: the optimised build/bin/linksim runs each set of boards
# below with --pace fast for 1 simulated minute, 1 hour and 24 hours (one run
# of each length) and prints the peak resident set size (the kernel's maximum
# VmRSS of the process) of each run. A run whose records are bounded shows the
# same figure, within a few percent, from the first minute on.
#
#   tools/soak.sh                      # 1m 1h 24h, the four sets in parallel
#   SOAK_DURATIONS="1m 1h 6h" tools/soak.sh
#   SOAK_LINKSIM=/other/build/bin/linksim tools/soak.sh   # another build, same images
#
# Not a test: the figures depend on the machine's allocator and libraries; it
# is for comparing builds on one machine. 24 simulated hours take a few wall
# minutes per set.
set -euo pipefail
cd "$(dirname "$0")/.."
linksim=${SOAK_LINKSIM:-build/bin/linksim}
images=${SOAK_IMAGES:-build/images}
durations=${SOAK_DURATIONS:-1m 1h 24h}
[[ -x $linksim ]] || { echo "soak: $linksim is missing: run make host" >&2; exit 1; }
[[ -f $images/corvel.hex ]] || { echo "soak: $images/corvel.hex is missing: run make target" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "soak: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

# The scenario names its images relative to its own folder; a copy beside
# the images' parent keeps that true for SOAK_IMAGES elsewhere.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scenarios" "$work/build"
ln -s "$(realpath "$images")" "$work/build/images"
cp scenarios/demo.toml "$work/scenarios/demo.toml"

declare -A sets=(
  [1-telemetry-link]="run $work/scenarios/demo.toml"
  [2-corvel]="c=$images/corvel.hex"
  [3-corvel-no-altimeter]="--altimeter c=absent c=$images/corvel.hex"
  [4-tamrick]="--console t=- --console-baud t=9600 --gps t=model t=$images/tamrick.hex"
)

# One set: a run of each length, its peak RSS in MB on one line.
soak_set() {
  local name=$1 args=$2 d line="" status
  for d in $durations; do
    # shellcheck disable=SC2086  # the set's arguments are words
    if /usr/bin/time -f "%M" -o "$work/$name.$d.rss" "$linksim" $args --pace fast --for "$d" \
      >/dev/null 2>"$work/$name.$d.err"; then
      status=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/$name.$d.rss")
    else
      status="failed ($(grep -v '^Command' "$work/$name.$d.err" | tail -1))"
    fi
    line+="$status|"
  done
  echo "$line" >"$work/$name.row"
}

for name in "${!sets[@]}"; do
  soak_set "$name" "${sets[$name]}" &
done
wait

printf '%-24s' "peak RSS (MB)"
for d in $durations; do printf '%12s' "$d"; done
printf '\n'
for name in $(printf '%s\n' "${!sets[@]}" | sort); do
  printf '%-24s' "${name#*-}"
  IFS='|' read -r -a cols <"$work/$name.row"
  for c in "${cols[@]}"; do printf '%12s' "$c"; done
  printf '\n'
done
