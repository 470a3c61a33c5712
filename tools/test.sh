#!/usr/bin/env bash
# The steps of `make test`, at most JOBS processes at once (JOBS from the
# Makefile: `make test JOBS=N`, else every core this process may use).
#
#   1. the Debian packages and the target runtime (tools/setup.sh; the
#      runtime's build is mostly one configure after another, which slots
#      shared with the builds below would starve)
#   2. side by side: the optimised build (host), the sanitizer build (asan),
#      the images (target), the fuzz targets (fuzz).
#      Every compile and link of the four goes through tools/job-slot.cpp,
#      which lets JOBS of them run at once between them; each build's output
#      is in build/logs/NAME.log, and a build that fails is named with the
#      end of its log.
#   3. the host tests (ctest, asan), longest first; the image checks (ctest,
#      target); the optimised build checked against the tested one; the
#      example scenarios (build/bin/linksim test); the fuzz corpora replayed.
#
# Each step's wall time is printed at the end, so a slow step shows itself.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || { echo "test: JOBS='$jobs' is not a number of jobs (1 .. 9999)" >&2; exit 2; }
export JOBS=$jobs

start=$SECONDS
steps=()
step_done() {   # NAME SINCE
    steps+=("$(printf '%-28s %5d s' "$1" $((SECONDS - $2)))")
}
summary() {
    echo "test: wall time of each step (JOBS=$jobs):"
    printf '  %s\n' "${steps[@]}"
    printf '  %-28s %5d s\n' "all" $((SECONDS - start))
}

t=$SECONDS
tools/setup.sh
step_done "packages, runtime" "$t"

# ---- the job slots and their launcher -----------------------------------------
mkdir -p build/logs build/tools
launcher=$PWD/build/tools/job-slot
if [[ ! -x $launcher || tools/job-slot.cpp -nt $launcher ]]; then
    c++ -std=c++17 -O2 -Wall -Wextra -Wshadow -Werror -o "$launcher.tmp" tools/job-slot.cpp \
        || { echo "test: cannot build $launcher from tools/job-slot.cpp" >&2; exit 1; }
    mv "$launcher.tmp" "$launcher"
fi
slots=$PWD/build/.job-slots
rm -rf "$slots"
mkdir -p "$slots"
for ((i = 0; i < jobs; ++i)); do : >"$slots/slot.$i"; done
export LINK_JOB_SLOTS=$slots

# -D options that send a build's compiles and links through the launcher.
# (Each build function is one && chain: it runs in an if, where set -e does
# not stop at a failed command.)
launch=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"
        -DCMAKE_C_LINKER_LAUNCHER="$launcher" -DCMAKE_CXX_LINKER_LAUNCHER="$launcher")

build_host() {
    cmake --preset host "${launch[@]}" && cmake --build --preset host -j "$jobs"
}
build_asan() {
    cmake --preset asan "${launch[@]}" && cmake --build --preset asan -j "$jobs"
}
build_target() {
    cmake --preset target -DLINK_RUNTIME_DIR="$(tools/build-runtime.sh --dir)" "${launch[@]}" \
        && cmake --build --preset target -j "$jobs"
}
build_fuzz() {
    cmake --preset fuzz "${launch[@]}" && cmake --build --preset fuzz -j "$jobs"
}

# ---- 2: the four builds side by side ---------------------------------------------
names=(asan host target fuzz)
pids=()
t=$SECONDS
for name in "${names[@]}"; do
    (
        s=$SECONDS
        if "build_$name" >"build/logs/$name.log" 2>&1; then
            echo "test: $name build done in $((SECONDS - s)) s"
        else
            echo "test: $name build FAILED after $((SECONDS - s)) s"
            exit 1
        fi
    ) &
    pids+=($!)
done
failed=()
for k in "${!names[@]}"; do
    wait "${pids[$k]}" || failed+=("${names[$k]}")
done
for name in "${failed[@]+"${failed[@]}"}"; do
    echo "test: the $name build failed; the end of build/logs/$name.log:" >&2
    tail -n 40 "build/logs/$name.log" >&2
done
((${#failed[@]} == 0)) || { echo "test: ${#failed[@]} build(s) failed: ${failed[*]}" >&2; exit 1; }
step_done "builds (host asan target fuzz)" "$t"
unset LINK_JOB_SLOTS

# ---- 3: the tests --------------------------------------------------------------------
# ctest orders by the times it measured last (CTestCostData.txt); a fresh
# build folder starts from tests/test-costs.txt, the longest tests as last
# measured, so that they start first instead of last. (Its lines are those
# of CTestCostData.txt, "NAME RUNS SECONDS", then "---": refresh it from
# the lines of the tests over 2 s there. A name no longer there only loses
# its place in the order.)
costs=build/asan/Testing/Temporary/CTestCostData.txt
if [[ ! -f $costs ]]; then
    mkdir -p "${costs%/*}"
    cp tests/test-costs.txt "$costs"
fi

run_step() {   # NAME COMMAND...: a step that fails ends the tests, named
    local name=$1 s=$SECONDS status=0
    shift
    "$@" || status=$?
    step_done "$name" "$s"
    if ((status != 0)); then
        summary
        echo "test: $name FAILED (status $status)" >&2
        exit "$status"
    fi
}
run_step "ctest asan" ctest --preset asan -j"$jobs"
run_step "ctest target" ctest --preset target -j"$jobs"
run_step "check-optimised" tools/check-optimised.sh
run_step "linksim test scenarios/" build/bin/linksim test scenarios/ -j "$jobs" --junit build/scenarios-junit.xml
run_step "fuzz replay" tools/fuzz.sh --replay
summary
