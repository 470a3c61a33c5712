#!/usr/bin/env bash
# The optimised simulator users run (build/bin/linksim) must give, byte for
# byte, what the sanitizer build the tests run (build/asan/bin/linksim)
# gives: the example scenarios' air logs, consoles and messages. A
# difference means behaviour that depends on the optimiser (undefined
# behaviour, an uninitialised read) that the tested build does not show.
set -euo pipefail
cd "$(dirname "$0")/.."
optimised=build/bin/linksim
tested=build/asan/bin/linksim
for b in "$optimised" "$tested"; do
  [[ -x $b ]] || { echo "check-optimised: $b is missing: run make host asan" >&2; exit 1; }
done

# The six runs, $JOBS at once (make test JOBS=N), else one per core.
jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "check-optimised: JOBS='$jobs' is not a number of jobs" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
running=0
for scenario in scenarios/demo.toml scenarios/faults.toml scenarios/flight.toml; do
  for b in "$optimised" "$tested"; do
    if ((running >= jobs)); then
      wait -n || status=1
      running=$((running - 1))
    fi
    name=$(basename "$scenario" .toml).$( [[ $b == "$optimised" ]] && echo optimised || echo tested)
    "$b" run "$scenario" --pace fast --air-log "$out/$name.air" >"$out/$name.console" 2>"$out/$name.err" &
    running=$((running + 1))
  done
done
for ((; running > 0; running--)); do wait -n || status=1; done
((status == 0)) || { echo "check-optimised: a run failed; its messages:" >&2; cat "$out"/*.err >&2; exit 1; }

for scenario in demo faults flight; do
  for what in air console err; do
    if ! cmp -s "$out/$scenario.optimised.$what" "$out/$scenario.tested.$what"; then
      echo "check-optimised: $optimised and $tested differ on scenarios/$scenario.toml ($what):" >&2
      diff "$out/$scenario.optimised.$what" "$out/$scenario.tested.$what" | head -6 >&2 || true
      exit 1
    fi
  done
done
echo "check-optimised: $optimised gives what the tested $tested gives (scenarios/demo.toml, faults.toml, flight.toml)"
