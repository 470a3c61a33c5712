#!/usr/bin/env bash
# The campaign runner's cost per run: a campaign of SWEEP_POINTS (200) points,
# each a 60-s balloon flight (Veltrane flying, Corvel listening in a town),
# run by `linksim sweep -j SWEEP_JOBS` (15), against SWEEP_JOBS of the same
# runs made one after another with `linksim run`. With the runs spread
# perfectly over the jobs the campaign would take POINTS / JOBS x (one run);
# what it takes beyond that, per run, is the runner's overhead (spawning,
# reading the summary and the air log, the database row). Printed, not
# checked: a shared machine makes every figure noisy.
#   BENCH_BIN=DIR: the linksim of DIR (default build/bin, the optimised build)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BENCH_BIN:-build/bin}
images=$(realpath build/images)
points=${SWEEP_POINTS:-200} jobs=${SWEEP_JOBS:-15}
[[ -x $bin/linksim ]] || { echo "sweep-benchmark: $bin/linksim is missing: run make host" >&2; exit 1; }
linksim=$(realpath "$bin/linksim")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat >"$dir/flight.toml" <<EOF
duration = "60s"
[air]
seed = 1
[[board]]
name = "veltrane"
image = "$images/veltrane-telemetry.hex"
gps = "flight:48.1173,11.5167,545,2,645,600,5,3,0"
altimeter = { celsius = 15.0 }
altimeter_follows_gps = true
[[board]]
name = "corvel"
image = "$images/corvel.hex"
position = "48.1173,11.5167,547"
[[expect]]
board = "corvel"
received_at_least = 10
until = "45s"
EOF
cat >"$dir/campaign.toml" <<EOF
scenario = "flight.toml"
[sweep]
"air.seed" = { from = 1, to = $points }
EOF

now() { date +%s.%N; }
start=$(now)
for seed in $(seq "$jobs"); do
  "$linksim" run "$dir/flight.toml" --pace fast --summary --quiet --air seed="$seed" \
    --air-log "$dir/air.jsonl" >/dev/null 2>&1 || true
done
sequential=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')

start=$(now)
"$linksim" sweep "$dir/campaign.toml" -j "$jobs" --quiet --db "$dir/c.sqlite"
campaign=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
# The same runs as the sequential ones, through the runner one at a time:
# its overhead without the parallel runs' contention for the processors.
cat >"$dir/serial.toml" <<EOF
scenario = "flight.toml"
[sweep]
"air.seed" = { from = 1, to = $jobs }
EOF
start=$(now)
"$linksim" sweep "$dir/serial.toml" -j 1 --quiet --db "$dir/s.sqlite"
serial=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
inside=$(sqlite3 "$dir/c.sqlite" 'SELECT avg(wall_s) FROM runs' 2>/dev/null || echo 0)
rows=$(sqlite3 "$dir/c.sqlite" 'SELECT count(*) FROM runs WHERE error IS NULL' 2>/dev/null || echo "?")

echo
echo "campaign runner: $points points of 60-s flights, -j $jobs, $(nproc) processors ($rows rows without error)"
awk -v p="$points" -v j="$jobs" -v s="$sequential" -v c="$campaign" -v in_run="$inside" -v one_at_once="$serial" 'BEGIN {
  one = s / j
  printf "  %d runs one after another: %.2f s, %.1f ms a run\n", j, s, one * 1000
  printf "  the campaign: %.2f s; ideal %d / %d x one run = %.2f s\n", c, p, j, p / j * one
  printf "  overhead a run against the sequential runs: %.1f ms (target: under 50 ms)\n", (c * j / p - one) * 1000
  printf "  of which outside the runs themselves (the runner: spawning, figures, row): %.1f ms\n", (c * j / p - in_run) * 1000
  printf "  the same %d runs through the runner with -j 1: %.2f s, %.1f ms a run over the sequential runs\n", j, one_at_once, (one_at_once - s) / j * 1000
}'
