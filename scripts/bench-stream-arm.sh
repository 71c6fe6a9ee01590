#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the station costs beyond the model, in instructions counted under
# the emulator (deterministic, unlike times). Over 60 s of busy sound (the
# fixture recordings one after another, no silence) it counts, per model:
#
#   plain     fenwo-ac-stream MODEL busy.raw (a record per window)
#   station   the same with --events --db FILE --clips DIR
#   model     bench/engine_runner MODEL invoke N: loading the model and N
#             Invokes, N being the plain run's windows
#
# and prints station / plain (what events, the store and clips add) and
# plain / model (what the stream adds beyond the model: reading, windows,
# records, the class map and the libraries' start-up). Both are meant to
# stay within 1.03. With PARTS=1 in the environment it also prints, against
# plain, each part alone: --events, then --events --db, then --events
# --clips.
#
#   usage: scripts/bench-stream-arm.sh BUILD_DIR [COUNTER [MODEL...]]
#
# BUILD_DIR is a cross build (e.g. build-arm64, see the README); COUNTER the
# program that runs a binary of that architecture and prints
# "guest_insns N" on standard error at its exit (default: scripts/arm64-insns,
# for arm64; ../shared/tools/arm-insns for armhf; an empty one takes the
# default). MODEL: the fixture models to run, yamnet_v1 by default (each
# takes a few minutes under the emulator). SHARED_DIR overrides ../shared.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [COUNTER [MODEL...]]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shared=$(cd "${SHARED_DIR:-$root/../shared}" && pwd)
counter=${2:-$root/scripts/arm64-insns}
shift $(($# < 2 ? $# : 2))
models=("$@")
[ ${#models[@]} -gt 0 ] || models=(yamnet_v1)
runner=$build/bench/engine_runner
stream=$build/fenwo-ac-stream
for f in "$runner" "$stream" "$counter"; do
  [ -x "$f" ] || { echo "$0: $f is missing (build the project first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$shared/fixtures/yamnet_class_map.csv" "$work/fenwo_ac_yamnet_class_map.csv"

# 60 s of 16 kHz 16-bit sound: the recordings that hold sound, over and
# over (no digital silence, no background noise).
busy=$work/busy.raw
bytes=$((60 * 16000 * 2))
for name in dog_bark speech_yes siren piano bird_robin baby_cry jackhammer rain \
  long_engine_idling_4s; do
  cat "$shared/fixtures/recordings/$name.raw"
done >"$work/pieces.raw"
while [ "$(stat -c %s "$busy" 2>/dev/null || echo 0)" -lt "$bytes" ]; do
  cat "$work/pieces.raw" >>"$busy"
done
truncate -s "$bytes" "$busy"

# Runs one program under the counter from the work directory, its standard
# output into the file named first; prints its instruction count.
count() {
  local out=$1 err
  shift
  err=$(cd "$work" && "$counter" "$@" 2>&1 >"$out") || {
    echo "$0: failed: $*" >&2
    echo "$err" >&2
    exit 1
  }
  sed -n 's/^guest_insns \([0-9]*\)$/\1/p' <<<"$err" | tail -n 1
}

mega() { awk -v n="$1" 'BEGIN { printf "%.1f M", n / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

printf '%-10s %8s %7s %12s %12s %12s %15s %13s\n' model windows events plain station \
  "model alone" "station/plain" "plain/model"
for name in "${models[@]}"; do
  model=$shared/fixtures/models/$name.tflite
  [ -f "$model" ] || { echo "$0: no $model" >&2; exit 1; }
  rm -rf "$work/station.db" "$work/clips"
  plain=$(count "$work/plain.jsonl" "$stream" "$model" "$busy")
  station=$(count "$work/events.jsonl" "$stream" --events --db "$work/station.db" \
    --clips "$work/clips" "$model" "$busy")
  windows=$(grep -c '"start"' "$work/plain.jsonl" || true)
  events=$(grep -c '"start"' "$work/events.jsonl" || true)
  [ "$windows" -gt 0 ] || { echo "$0: no window records from $name" >&2; exit 1; }
  alone=$(count /dev/null "$runner" "$model" invoke "$windows")
  printf '%-10s %8d %7d %12s %12s %12s %15s %13s\n' "$name" "$windows" "$events" \
    "$(mega "$plain")" "$(mega "$station")" "$(mega "$alone")" \
    "$(ratio "$station" "$plain")" "$(ratio "$plain" "$alone")"
  if [ "${PARTS:-0}" = 1 ]; then
    rm -rf "$work/station.db" "$work/clips"
    events_only=$(count /dev/null "$stream" --events "$model" "$busy")
    with_db=$(count /dev/null "$stream" --events --db "$work/station.db" "$model" "$busy")
    with_clips=$(count /dev/null "$stream" --events --clips "$work/clips" "$model" "$busy")
    printf '%-10s   --events %s (%s), --events --db %s (%s), --events --clips %s (%s)\n' \
      "" "$(mega "$events_only")" "$(ratio "$events_only" "$plain")" "$(mega "$with_db")" \
      "$(ratio "$with_db" "$plain")" "$(mega "$with_clips")" "$(ratio "$with_clips" "$plain")"
  fi
done
