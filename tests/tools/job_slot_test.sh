#!/usr/bin/env bash
# tools/job-slot.cpp, the launcher through which make test's builds share
# JOBS slots: never more commands at once than slots, a command's status
# passed on, a killed command's slot free again, and each misuse named.
set -uo pipefail
launcher=$1
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

make_slots() {   # N: a fresh folder of N slots
    rm -rf "$work/slots"
    mkdir -p "$work/slots"
    for ((i = 0; i < $1; ++i)); do : >"$work/slots/slot.$i"; done
}

# Each job counts itself in while it runs (under a lock of its own) and
# notes how many ran at that moment.
cat >"$work/job.sh" <<'JOB'
#!/usr/bin/env bash
cd "$1"
flock count.lock bash -c 'n=$(( $(cat count) + 1 )); echo $n >count; echo $n >>seen'
sleep 0.3
flock count.lock bash -c 'echo $(( $(cat count) - 1 )) >count'
JOB
chmod +x "$work/job.sh"

for slots in 1 2 3; do
    make_slots "$slots"
    echo 0 >"$work/count"
    : >"$work/seen"
    pids=()
    for ((j = 0; j < 6; ++j)); do
        LINK_JOB_SLOTS=$work/slots "$launcher" "$work/job.sh" "$work" &
        pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p" || fail "$slots slots: a job failed"; done
    most=$(sort -n "$work/seen" | tail -n 1)
    [[ $(wc -l <"$work/seen") -eq 6 ]] || fail "$slots slots: $(wc -l <"$work/seen") of 6 jobs ran"
    ((most <= slots)) || fail "$slots slots: $most jobs ran at once"
done

# The command's exit status, with or without slots.
make_slots 2
for status in 0 1 3 77; do
    LINK_JOB_SLOTS=$work/slots "$launcher" sh -c "exit $status"
    [[ $? -eq $status ]] || fail "with slots: exit $status came back as $?"
    "$launcher" sh -c "exit $status"
    [[ $? -eq $status ]] || fail "without slots: exit $status came back as $?"
done

# A command killed outright frees its slot: the next one runs.
make_slots 1
LINK_JOB_SLOTS=$work/slots "$launcher" sleep 60 &
holder=$!
sleep 0.2
kill -KILL "$holder"
wait "$holder" 2>/dev/null
if ! timeout 10 env LINK_JOB_SLOTS="$work/slots" "$launcher" true; then
    fail "the slot of a killed command stayed taken"
fi

# Misuse: each said, status 2.
check_refused() {   # WHAT EXPECTED-TEXT COMMAND...
    local what=$1 text=$2 out status
    shift 2
    out=$("$@" 2>&1)
    status=$?
    [[ $status -eq 2 ]] || fail "$what: status $status, not 2"
    [[ $out == *"$text"* ]] || fail "$what: said '$out', not '$text'"
}
mkdir -p "$work/empty"
check_refused "no command" "usage: job-slot COMMAND" "$launcher"
check_refused "no such folder" "LINK_JOB_SLOTS=$work/none: cannot read the slots" \
    env LINK_JOB_SLOTS="$work/none" "$launcher" true
check_refused "no slot files" "holds no slot.N files" env LINK_JOB_SLOTS="$work/empty" "$launcher" true
check_refused "no such command" "cannot run no-such-command-here" "$launcher" no-such-command-here

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "job-slot: every check passed"
