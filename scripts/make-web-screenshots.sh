#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Remakes the README's pictures of the page (docs/web-now.png,
# docs/web-events.png, docs/web-day.png) from a real run: the shared fixture
# recordings, joined by silences into a few moments of one day, classified
# into a store with their clips, then served by fenwo-ac-web on a free
# loopback port and shot by a headless Chromium at a phone's width.
#   scripts/make-web-screenshots.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shared=$(sed -n 's/^FENWO_SHARED_DIR:PATH=//p' "$build/CMakeCache.txt")
fixtures="$shared/fixtures"
scratch=$(mktemp -d)
web_pid=
cleanup() {
  [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
stream=$PWD/$build/fenwo-ac-stream
web=$PWD/$build/fenwo-ac-web
silence() { head -c $(($1 * 32000)) /dev/zero; }
recording() { cat "$fixtures/recordings/$1.raw"; }

# Moments of 15 December 2026 (UTC), each a few recordings apart.
moment() {
  local time=$1
  shift
  for name in "$@"; do
    recording "$name"
    silence 2
  done >"$scratch/moment.raw"
  (cd "$scratch" && TZ=UTC "$stream" --events --clips clips --db station.db --min-duration 0.5 \
    --threshold 0.5 --exclude Silence --class-map "$fixtures/yamnet_class_map.csv" --start-time "$time" \
    "$fixtures/models/yamnet_v1.tflite" moment.raw >/dev/null)
}
moment 2026-12-15T05:42:10Z bird_robin bird_robin rain
moment 2026-12-15T07:15:30Z speech_yes dog_bark speech_yes
moment 2026-12-15T08:03:00Z jackhammer long_engine_idling_4s
moment 2026-12-15T12:30:45Z piano speech_yes baby_cry
moment 2026-12-15T17:48:20Z dog_bark dog_bark siren
moment 2026-12-15T21:05:00Z rain piano

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TZ=UTC "$web" --db "$scratch/station.db" --clips "$scratch/clips" --listen "127.0.0.1:$port" \
  >"$scratch/web.log" 2>&1 &
web_pid=$!
for _ in $(seq 50); do
  grep -q listening "$scratch/web.log" && break
  sleep 0.1
done
shoot() {
  TZ=UTC chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$scratch/profile" --hide-scrollbars --window-size=390,844 \
    --virtual-time-budget=3000 --screenshot="$PWD/docs/$1" "http://127.0.0.1:$port$2" \
    >/dev/null 2>&1
  echo "docs/$1: $(stat -c %s "docs/$1") bytes"
}
shoot web-now.png /now
shoot web-events.png /events
shoot web-day.png "/day?day=2026-12-15"
