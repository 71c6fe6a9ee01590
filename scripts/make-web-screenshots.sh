#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Remakes the README's pictures of the page (docs/web-now.png,
# docs/web-events.png, docs/web-day.png, docs/web-class.png) from a real run
# (scripts/make-web-station.sh), served by fenwo-ac-web on a free loopback
# port and shot by a headless Chromium at a phone's width (390 px).
#   scripts/make-web-screenshots.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scratch=$(mktemp -d)
web_pid=
cleanup() {
  [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
web=$PWD/$build/fenwo-ac-web
bash scripts/make-web-station.sh "$build" "$scratch"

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
shoot web-class.png /class/0
