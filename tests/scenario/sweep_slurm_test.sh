#!/usr/bin/env bash
# `linksim sweep --slurm` against a real Slurm (Debian's slurm-wlm and munge)
# started here: slurmctld and slurmd listen on every address, so they run in
# network, mount and host-name namespaces of their own, with only a loopback
# device, a private /etc/hosts naming the controller 127.0.0.1 and the node
# 127.0.0.2, and their own munge key and socket. The same 24-point campaign
# run here and through the job array (four points a task) must give the same
# table; a point whose image is broken is a row with its error, run again by
# the next call.
#
#   sweep_slurm_test.sh LINKSIM IMAGE_DIR
# Exit status 77 (skipped) only where the namespaces cannot be made or Slurm
# is not installed, with a line saying why.
set -euo pipefail
linksim=$(realpath "$1") images=$(realpath "$2")

skip() { echo "SKIPPED: $*" >&2; exit 77; }
for tool in slurmctld slurmd munged sbatch squeue sqlite3 unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/setup.sh installs slurm-wlm, munge, sqlite3)"
done

if [[ ${1:-} != --inside ]] && [[ -z ${SWEEP_SLURM_INSIDE:-} ]]; then
  unshare --net --mount --uts true 2>/dev/null ||
    skip "cannot make network, mount and UTS namespaces here (needs root or user namespaces)"
  export SWEEP_SLURM_INSIDE=1
  exec unshare --net --mount --uts --fork bash "$0" "$@"
fi

# Inside the namespaces from here on.
tmp=$(mktemp -d /tmp/linksim-slurm.XXXXXX)
pids=()
cleanup() {
  local status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if ((status != 0)); then
    for log in slurmctld.log slurmd.log munged.log; do
      [[ -f $tmp/$log ]] && { echo "--- $log (last lines)"; tail -n 15 "$tmp/$log"; } >&2
    done
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ip link set lo up
# glibc's getaddrinfo(AI_ADDRCONFIG), which the daemons bind with, counts no
# address but 127.0.0.1 as "configured" on loopback: a second one makes IPv4 usable.
ip addr add 127.0.0.2/8 dev lo
hostname linksimctl
printf '127.0.0.1 localhost linksimctl\n127.0.0.2 linksimnode\n' >"$tmp/hosts"
mount --bind "$tmp/hosts" /etc/hosts

mkdir -p "$tmp/munge" "$tmp/state" "$tmp/spool/linksimnode"
chmod 755 "$tmp/munge"
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$tmp/munge/munge.key"
munged --force --key-file="$tmp/munge/munge.key" --socket="$tmp/munge/socket" \
  --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/munged.log" --seed-file="$tmp/munge/seed"
pids+=("$(cat "$tmp/munge/munged.pid")")

cat >"$tmp/slurm.conf" <<EOF
ClusterName=linksim
SlurmctldHost=linksimctl(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$tmp/munge/socket
CredType=cred/munge
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool/%n
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
SlurmdTimeout=30
NodeName=linksimnode NodeAddr=127.0.0.2 CPUs=4 State=UNKNOWN
PartitionName=debug Nodes=linksimnode Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$tmp/slurm.conf
slurmctld -D -c -f "$SLURM_CONF" >"$tmp/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N linksimnode -f "$SLURM_CONF" >"$tmp/slurmd.out" 2>&1 &
pids+=($!)
for _ in $(seq 150); do
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || fail "a Slurm daemon or munged ended"; done
  state=$(timeout 5 sinfo -h -o %T 2>/dev/null || true)
  [[ $state == idle ]] && break
  sleep 0.2
done
[[ ${state:-} == idle ]] || fail "the Slurm node did not come up (sinfo: ${state:-nothing})"

# The campaign: three distances, four seeds, two channels.
cat >"$tmp/link.toml" <<EOF
duration = "6s"
[air]
seed = 1
[[board]]
name = "halvyn"
image = "$images/halvyn.hex"
position = "48.1173,11.5167,547"
[[board]]
name = "corvel"
image = "$images/corvel.hex"
position = "48.1173,11.5187,547"
[[expect]]
board = "corvel"
received_at_least = 3
EOF
cat >"$tmp/range.toml" <<'EOF'
scenario = "link.toml"
[sweep]
"board.corvel.position" = ["48.1173,11.5177,547", "48.1173,11.5187,547", "48.1173,11.5197,547"]
"air.seed" = { from = 1, to = 4 }
channel = ["log-distance", "log-distance:sigma=6"]
EOF

table() { sqlite3 "$1" "SELECT parameters, figures, exit_status, ifnull(error, '') FROM runs ORDER BY parameters"; }

"$linksim" sweep "$tmp/range.toml" -j 4 --db "$tmp/local.sqlite" --quiet || fail "the local sweep failed"
out=$("$linksim" sweep "$tmp/range.toml" --slurm --per-task 4 --db "$tmp/slurm.sqlite" 2>&1) ||
  fail "the Slurm sweep failed: $out"
grep -q "24 points, 24 to run on Slurm" <<<"$out" || fail "not run on Slurm: $out"
grep -q "Slurm job [0-9]*, 6 tasks for 24 points" <<<"$out" || fail "no job array of 6 tasks: $out"
grep -q "24 done, 0 failed, 0 left" <<<"$out" || fail "not all done: $out"
[[ $(sqlite3 "$tmp/slurm.sqlite" 'SELECT count(*) FROM runs') == 24 ]] || fail "the Slurm table has no 24 rows"
diff <(table "$tmp/local.sqlite") <(table "$tmp/slurm.sqlite") >"$tmp/diff" ||
  fail "the Slurm table differs from the local one: $(head -c 2000 "$tmp/diff")"
out=$("$linksim" sweep "$tmp/range.toml" --slurm --db "$tmp/slurm.sqlite" 2>&1) || fail "second call: $out"
grep -q "24 points, 0 to run" <<<"$out" || fail "a second call ran points: $out"

# A broken image: its point fails on the node, and is a row saying so.
echo garbage >"$tmp/broken.hex"
cat >"$tmp/broken.toml" <<EOF
scenario = "link.toml"
[sweep]
"board.corvel.image" = ["$images/corvel.hex", "broken.hex"]
EOF
status=0
out=$("$linksim" sweep "$tmp/broken.toml" --slurm --sbatch=--partition=debug --db "$tmp/slurm.sqlite" 2>&1) || status=$?
((status == 1)) || fail "a failed point gave exit status $status: $out"
grep -q "1 done, 1 failed, 0 left" <<<"$out" || fail "the failed point is not counted: $out"
row=$(sqlite3 "$tmp/slurm.sqlite" "SELECT exit_status, error FROM runs WHERE campaign = 'broken' AND error IS NOT NULL")
[[ $row == "1|linksim stopped with exit status 1: board corvel: $tmp/broken.hex:offset 0x0: neither Intel HEX"* ]] ||
  fail "the failed point's row: '$row'"
out=$("$linksim" sweep "$tmp/broken.toml" --slurm --db "$tmp/slurm.sqlite" 2>&1) || true
grep -q "2 points, 1 to run on Slurm" <<<"$out" || fail "the failed point was not run again: $out"

# A task that ends without writing its result (its node's linksim gone):
# every point it held is a row with the error, none lost.
cp "$linksim" "$tmp/linksim"
cat >"$tmp/lost.toml" <<'EOF'
scenario = "link.toml"
[sweep]
"air.seed" = [7, 8]
EOF
out=$(SLURM_EXPORT_ENV=ALL "$tmp/linksim" sweep "$tmp/lost.toml" --slurm --sbatch=--begin=now+2 \
  --db "$tmp/lost.sqlite" 2>&1 & p=$!; sleep 0.5; rm -f "$tmp/linksim"; wait $p) || true
lost=$(sqlite3 "$tmp/lost.sqlite" "SELECT count(*) FROM runs WHERE error LIKE 'Slurm task %ended without this point''s result%'")
[[ $lost == 2 ]] || fail "the points of a task that wrote nothing are not failed rows ($lost): $out"
# Ctrl-C while the array waits in the queue: the job is cancelled, the sweep
# says so, and the table is left as it was.
cat >"$tmp/later.toml" <<'EOF'
scenario = "link.toml"
[sweep]
"air.seed" = [11, 12, 13]
EOF
"$linksim" sweep "$tmp/later.toml" --slurm --sbatch=--begin=now+600 --db "$tmp/later.sqlite" >"$tmp/later.out" 2>&1 &
p=$!
for _ in $(seq 100); do grep -q "Slurm job" "$tmp/later.out" && break; sleep 0.1; done
job=$(sed -n 's/.*Slurm job \([0-9]*\),.*/\1/p' "$tmp/later.out")
[[ -n $job ]] || fail "no job submitted: $(cat "$tmp/later.out")"
kill -INT "$p"
status=0
wait "$p" || status=$?
((status == 130)) || fail "Ctrl-C gave exit status $status: $(cat "$tmp/later.out")"
grep -q "interrupted: 0 results kept" "$tmp/later.out" || fail "not said: $(cat "$tmp/later.out")"
[[ -z $(timeout 5 squeue -h -j "$job" -t PENDING,RUNNING -o %i 2>/dev/null) ]] || fail "job $job was not cancelled"
[[ $(sqlite3 "$tmp/later.sqlite" 'SELECT count(*) FROM runs') == 0 ]] || fail "rows appeared after Ctrl-C"

echo "PASS: the Slurm job array gave the local table; failed points are rows with their error"
