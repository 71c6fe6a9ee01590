#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# What a station writes to storage per hour of busy sound: one hour made of
# the shared recordings (a dog, a siren, birds, speech, an engine, rain, a
# jackhammer, a horn, a baby, piano, with silences between), run through
# fenwo-ac-stream --events --db --min-duration 1 (every class) with a start
# time, as a live station would. Prints the process's write_bytes from
# /proc/PID/io (what it sent towards the storage; pages rewritten while still
# dirty count once), the database's size and the events stored, and with
# --clips FORMAT the clips' bytes.
#
#   scripts/measure-station-writes.sh BUILD_DIR [MINUTES] [-- EXTRA STREAM OPTIONS]
#
# The run is faster than real time, so a page rewritten many times within
# the kernel's write-back delay (about 30 s) counts once here: what is
# rewritten in place (the state of now, when kept on the storage) costs a
# live station about one page per write-back interval instead, about 0.5 MB
# an hour. Kept in /run, as the station's settings do, it costs nothing.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [MINUTES] [-- OPTIONS]}
shift
minutes=60
if [ $# -gt 0 ] && [ "$1" != "--" ]; then minutes=$1; shift; fi
[ "${1:-}" = "--" ] && shift
here=$(cd "$(dirname "$0")/.." && pwd)
shared=${FENWO_SHARED_DIR:-$here/../shared}
rec=$shared/fixtures/recordings
work=$(mktemp -d "${TMPDIR:-/var/tmp}/fenwo-writes.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One pass of the mix, then as many as an hour holds.
silence() { head -c $(( $1 * 32000 )) /dev/zero; }
{
  for name in dog_bark siren bird_robin speech_yes long_engine_idling_4s rain jackhammer \
              short_car_horn_0.5s baby_cry piano background_noise; do
    cat "$rec/$name.raw"; silence 2
  done
} > "$work/pass.raw"
pass_bytes=$(stat -c %s "$work/pass.raw")
want=$(( minutes * 60 * 32000 ))
: > "$work/input.raw"
while [ "$(stat -c %s "$work/input.raw")" -lt "$want" ]; do cat "$work/pass.raw" >> "$work/input.raw"; done
truncate -s "$want" "$work/input.raw"
echo "input: $minutes min of busy sound (a pass of $(( pass_bytes / 32000 )) s repeated)"

mkdir -p "$work/clips"
python3 - "$build/fenwo-ac-stream" "$work" "$shared" "$@" <<'PY'
import os, sqlite3, subprocess, sys
stream, work, shared = sys.argv[1:4]
extra = sys.argv[4:]
args = [stream, "--events", "--min-duration", "1", "--db", f"{work}/station.db",
        "--start-time", "2026-12-01T00:00:00Z", "--threshold", "0.3",
        "--class-map", f"{shared}/fixtures/yamnet_class_map.csv", *extra,
        f"{shared}/fixtures/models/yamnet_v1.tflite", f"{work}/input.raw"]
# The records go nowhere, as the station's service sends them: the store
# holds the events.
child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
# Wait without reaping: the exited process's counters stay readable.
os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
io = dict(line.split(": ") for line in open(f"/proc/{child.pid}/io").read().splitlines())
err = child.stderr.read()
status = child.wait()
if status != 0:
    sys.exit(f"fenwo-ac-stream failed ({status}): {err}")
written = int(io["write_bytes"])
db = sum(os.path.getsize(f"{work}/{f}") for f in os.listdir(work) if f.startswith("station.db"))
clips = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(f"{work}/clips") for f in fs)
with sqlite3.connect(f"file:{work}/station.db?mode=ro", uri=True) as store:
    events = store.execute("SELECT count(*) FROM events").fetchone()[0]
print(f"events: {events}")
print(f"write_bytes: {written} ({written / 1e6:.2f} MB)")
print(f"database and its files: {db} bytes")
print(f"clips: {clips} bytes ({clips / 1e6:.2f} MB)")
PY
