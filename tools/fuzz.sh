#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz/bin for SECONDS each (default 60),
# seeded from tests/fuzz/corpus/NAME; new inputs go to build/fuzz/corpus/NAME,
# and an input that crashes is saved in build/fuzz as crash-* and named.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=build/fuzz/bin
[[ -d $bin ]] || { echo "fuzz: $bin is missing: run 'make fuzz' (it builds the fuzz preset)" >&2; exit 1; }
status=0
for target in "$bin"/fuzz_*; do
  name=${target##*/fuzz_}
  mkdir -p "build/fuzz/corpus/$name"
  echo "fuzz: $name for ${seconds} s"
  if ! (cd build/fuzz && "../../$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        "corpus/$name" "../../tests/fuzz/corpus/$name" > "fuzz-$name.log" 2>&1); then
    echo "fuzz: $name FAILED: see build/fuzz/fuzz-$name.log and the crash-* file it names" >&2
    status=1
  else
    tail -n 1 "build/fuzz/fuzz-$name.log"
  fi
done
exit $status
