#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# The archive job script (contrib/slurm/classify-archive.sbatch) on a real,
# single-node Slurm: munged, slurmctld and slurmd started on localhost at
# free ports with a generated key and slurm.conf, all under a temporary
# directory and stopped at the end. The script is submitted as it is, as a
# 3-task array over the fixture recordings, then its merge job with
# `sbatch --wait`; the merged records must equal one run over the same list.
#
#   slurm_test.sh --stream BIN --script SBATCH --fixtures DIR [--cross]
#
# Exits 77 (skipped), saying why, when it cannot run here: not root, Slurm or
# munge not installed, a cross build (its programs run under an emulator, and
# the daemons are the build machine's), or the daemons do not come up.
set -uo pipefail

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

stream= script= fixtures= cross=0
while [ $# -gt 0 ]; do
  case $1 in
    --stream) stream=$2; shift 2 ;;
    --script) script=$2; shift 2 ;;
    --fixtures) fixtures=$2; shift 2 ;;
    --cross) cross=1; shift ;;
    *) fail "unknown argument $1" ;;
  esac
done
[ -n "$stream" ] && [ -n "$script" ] && [ -n "$fixtures" ] ||
  fail "usage: slurm_test.sh --stream BIN --script SBATCH --fixtures DIR [--cross]"

[ "$cross" = 0 ] || skip "a cross build: Slurm runs the build machine's programs, natively only"
[ "$(id -u)" = 0 ] || skip "not root: slurmd must start jobs as their users"
for program in munged slurmctld slurmd sbatch squeue sinfo python3; do
  command -v "$program" > /dev/null ||
    skip "$program not found (scripts/setup-debian.sh installs slurm-wlm and munge)"
done
[ -d "$fixtures/recordings" ] || skip "the shared fixtures are not in $fixtures"

tmp=$(mktemp -d /tmp/fenwo-slurm.XXXXXX) || fail "no temporary directory"
chmod 0755 "$tmp"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Logs of the daemons, shown when they fail.
show_logs() {
  local log
  for log in "$tmp"/log/*; do
    echo "--- $log" >&2
    tail -n 20 "$log" >&2
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir -p "$tmp"/{munge,log,state,spool,work,out}
chmod 0700 "$tmp/munge"

# munge: its own key, socket, pid and seed files.
dd if=/dev/urandom of="$tmp/munge/munge.key" bs=1024 count=1 status=none
chmod 0400 "$tmp/munge/munge.key"
socket=$tmp/munge/munge.socket
munged --foreground --force --key-file="$tmp/munge/munge.key" --socket="$socket" \
  --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/munge/munge.seed" \
  --log-file="$tmp/log/munged.log" > "$tmp/log/munged.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { show_logs; skip "munged did not start"; }

ctld_port=$(free_port)
slurmd_port=$(free_port)
while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(free_port); done
cpus=$(nproc)
export SLURM_CONF=$tmp/slurm.conf
cat > "$SLURM_CONF" << CONF
ClusterName=fenwotest
SlurmctldHost=localhost
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
# A merge whose shards failed is cancelled rather than left waiting.
DependencyParameters=kill_invalid_depend
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
MinJobAge=300
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -D -i -f "$SLURM_CONF" > "$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N localhost -f "$SLURM_CONF" > "$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
state=
for _ in $(seq 100); do
  state=$(sinfo -h -n localhost -o %T 2> /dev/null)
  [ "$state" = idle ] && break
  sleep 0.2
done
[ "$state" = idle ] || { show_logs; skip "Slurm did not start here (node state: '${state:-none}')"; }

# The job: the fixture folder's recordings as its list, one single run of
# the same list to compare with.
cd "$tmp/work" || fail "no work directory"
cp "$fixtures/yamnet_class_map.csv" fenwo_ac_yamnet_class_map.csv
find "$fixtures/recordings" -name '*.raw' | LC_ALL=C sort > recordings.list
export FENWO_LIST=$tmp/work/recordings.list FENWO_MODEL=$fixtures/models/yamnet_v1.tflite
export FENWO_OUT=$tmp/out FENWO_STREAM=$stream

array=$(sbatch --parsable --array=0-2 --cpus-per-task=1 "$script") ||
  { show_logs; fail "sbatch of the array job failed"; }
echo "array job $array submitted"
squeue
# Bounded: a job that never starts must not hang the test.
timeout 600 sbatch --wait --array=0 --cpus-per-task=1 --dependency="afterok:${array%%;*}" \
  "$script" merge ||
  { show_logs; cat fenwo-archive-*.log >&2; fail "the merge job failed"; }

for k in 0 1 2; do
  [ -s "$tmp/out/shard-$k-of-3.jsonl" ] || fail "shard $k/3 wrote nothing"
done
"$stream" --files-from recordings.list "$FENWO_MODEL" > single.jsonl ||
  fail "the single run failed"
if ! cmp "$tmp/out/merged.jsonl" single.jsonl; then
  diff "$tmp/out/merged.jsonl" single.jsonl | head -n 20 >&2
  fail "the merged shards differ from the single run"
fi
echo "3 shards under Slurm, merged: $(wc -l < single.jsonl) records, as one run gives"
