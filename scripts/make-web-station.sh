#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a station's data from a real run, for the page's pictures and its
# Lighthouse check: the shared fixture recordings, joined by silences into a
# few moments of 15 December 2026 (UTC), classified by fenwo-ac-stream into
# DIR/station.db with their clips in DIR/clips.
#   scripts/make-web-station.sh BUILD-DIR DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
dir=$2
case $build in /*) ;; *) build=$PWD/$build ;; esac
shared=$(sed -n 's/^FENWO_SHARED_DIR:PATH=//p' "$build/CMakeCache.txt")
fixtures="$shared/fixtures"
stream=$build/fenwo-ac-stream
mkdir -p "$dir"
silence() { head -c $(($1 * 32000)) /dev/zero; }
recording() { cat "$fixtures/recordings/$1.raw"; }

moment() {
  local time=$1
  shift
  for name in "$@"; do
    recording "$name"
    silence 2
  done >"$dir/moment.raw"
  (cd "$dir" && TZ=UTC "$stream" --events --clips clips --db station.db --min-duration 0.5 \
    --threshold 0.5 --exclude Silence --class-map "$fixtures/yamnet_class_map.csv" --start-time "$time" \
    "$fixtures/models/yamnet_v1.tflite" moment.raw >/dev/null)
}
moment 2026-12-15T05:42:10Z bird_robin bird_robin rain
moment 2026-12-15T07:15:30Z speech_yes dog_bark speech_yes
moment 2026-12-15T08:03:00Z jackhammer long_engine_idling_4s
moment 2026-12-15T12:30:45Z piano speech_yes baby_cry
moment 2026-12-15T17:48:20Z dog_bark dog_bark siren
moment 2026-12-15T21:05:00Z rain piano
rm -f "$dir/moment.raw"
