#!/usr/bin/env bash
# The fuzz targets of build/fuzz/bin (the fuzz preset), three ways:
#
#   tools/fuzz.sh [SECONDS]   each target for SECONDS (default 60), seeded from
#                             tests/fuzz/corpus/NAME; new inputs go to
#                             build/fuzz/corpus/NAME, an input that crashes is
#                             saved in build/fuzz as crash-* and named
#   tools/fuzz.sh --replay    each target once over its saved corpus, nothing
#                             new tried (make test): a failure, or a target
#                             that no longer builds, fails
#   tools/fuzz.sh --merge     what the runs found (build/fuzz/corpus/NAME)
#                             added to tests/fuzz/corpus/NAME, only the
#                             inputs that reach something the saved ones do not
#
# Each prints per target the instrumented points its inputs reached, of all
# the points in the code it links (libFuzzer's cov: and its counter total).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/fuzz/bin
mode=run
seconds=60
case ${1:-} in
  --replay) mode=replay ;;
  --merge) mode=merge ;;
  '') ;;
  *[!0-9]*)
    echo "fuzz: usage: tools/fuzz.sh [SECONDS | --replay | --merge]" >&2
    exit 2
    ;;
  *) seconds=$1 ;;
esac
targets=("$bin"/fuzz_*)
[[ -x ${targets[0]} ]] || { echo "fuzz: no targets in $bin: run 'make fuzz' (it builds the fuzz preset)" >&2; exit 1; }

# "NAME: N inputs, X of Y points reached" from a libFuzzer log.
coverage() {
  local total reached inputs
  total=$(sed -n 's/^INFO: Loaded 1 modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$2" | head -n 1)
  reached=$(grep -o 'cov: [0-9]*' "$2" | tail -n 1 | cut -d' ' -f2)
  inputs=$(grep -o 'corp: [0-9]*' "$2" | tail -n 1 | cut -d' ' -f2)
  echo "fuzz: $1: ${inputs:-?} inputs, ${reached:-?} of ${total:-?} points reached"
}

status=0
mkdir -p build/fuzz
for target in "${targets[@]}"; do
  name=${target##*/fuzz_}
  saved=tests/fuzz/corpus/$name
  log=build/fuzz/fuzz-$name.log
  [[ -d $saved ]] || { echo "fuzz: $name has no saved corpus ($saved)" >&2; status=1; continue; }
  case $mode in
    replay)
      if ! "$target" -runs=0 -timeout=30 -rss_limit_mb=2048 "$saved" > "$log" 2>&1; then
        echo "fuzz: $name FAILED on its saved corpus: see $log" >&2
        status=1
        continue
      fi
      ;;
    merge)
      [[ -d build/fuzz/corpus/$name ]] || continue
      if ! "$target" -merge=1 -timeout=30 -rss_limit_mb=2048 "$saved" "build/fuzz/corpus/$name" > "$log" 2>&1; then
        echo "fuzz: $name: the merge FAILED: see $log" >&2
        status=1
        continue
      fi
      ;;
    run)
      mkdir -p "build/fuzz/corpus/$name"
      echo "fuzz: $name for ${seconds} s"
      if ! (cd build/fuzz && "../../$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
            -print_final_stats=1 "corpus/$name" "../../$saved" > "fuzz-$name.log" 2>&1); then
        echo "fuzz: $name FAILED: see $log and the crash-* file it names" >&2
        status=1
        continue
      fi
      ;;
  esac
  coverage "$name" "$log"
done
exit $status
