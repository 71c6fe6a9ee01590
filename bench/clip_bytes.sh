#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The clips' bytes per hour of audio on a busy mix of the fixture recordings
# (each file three times over, the whole cycled to about six minutes), for
# each clip format, and what one WAV file per event (no sharing) would take
# for the same events: the 44-byte header and 2 bytes a sample of each
# event's own part (its pads, cut at --clip-max).
#   bench/clip_bytes.sh BUILD_DIR [SHARED_DIR]
set -euo pipefail
build=${1:?usage: bench/clip_bytes.sh BUILD_DIR [SHARED_DIR]}
shared=${2:-../shared}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cycle="$work/cycle.raw"
: >"$cycle"
for file in "$shared"/fixtures/recordings/*.raw; do
  for _ in 1 2 3; do cat "$file" >>"$cycle"; done
done
for _ in $(seq 8); do cat "$cycle"; done >"$work/busy.raw"
seconds=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) // 2 / 16000)" "$work/busy.raw")
echo "audio: $seconds s"
for format in wav flac ogg; do
  "$build/fenwo-ac-stream" --events --clips "$work/$format" --clip-format "$format" --min-duration 1 \
    --class-map "$shared/fixtures/yamnet_class_map.csv" "$shared/fixtures/models/yamnet_v1.tflite" \
    "$work/busy.raw" >"$work/$format.jsonl"
  python3 - "$work/$format" "$work/$format.jsonl" "$seconds" "$format" <<'PY'
import json, os, sys
directory, records, seconds, fmt = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
events = [json.loads(line) for line in open(records) if '"closed"' in line]
clips = sum(os.path.getsize(os.path.join(directory, f)) for f in os.listdir(directory) if not f.endswith(".png"))
pictures = [f for f in os.listdir(directory) if f.endswith(".png")]
picture_bytes = sum(os.path.getsize(os.path.join(directory, f)) for f in pictures)
per_hour = 3600 / seconds
if fmt == "wav":
    total = seconds * 16000
    own = 0
    for e in events:
        start = max(0.0, e["start"] - 1.0)
        end = min(total / 16000, min(e["end"], e["start"] + 30.0) + 1.0)
        own += 44 + 2 * round((end - start) * 16000)
    print(f"one WAV per event: {len(events)} files, {own * per_hour / 1e6:.1f} MB/h")
print(f"{fmt} shared: {len(set(e['clip'] for e in events))} files for {len(events)} events, "
      f"{clips * per_hour / 1e6:.1f} MB/h; pictures {len(pictures)}, {picture_bytes * per_hour / 1e6:.2f} MB/h")
PY
done
