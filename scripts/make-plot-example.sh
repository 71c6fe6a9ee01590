#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Remakes docs/stream-plot-example.png, the picture shown in the README:
# fenwo-ac-stream --plot over recordings joined from the shared fixtures,
# rendered to PNG with rsvg-convert.
#   scripts/make-plot-example.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shared=$(sed -n 's/^FENWO_SHARED_DIR:PATH=//p' "$build/CMakeCache.txt")
fixtures="$shared/fixtures"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for name in dog_bark speech_yes digital_silence siren bird_robin rain; do
  cat "$fixtures/recordings/$name.raw"
done >"$scratch/example.raw"
(cd "$scratch" && "$OLDPWD/$build/fenwo-ac-stream" --class-map "$fixtures/yamnet_class_map.csv" \
  --plot example.svg --plot-classes 8 "$fixtures/models/yamnet_v1.tflite" example.raw >/dev/null)
rsvg-convert "$scratch/example.svg" -o docs/stream-plot-example.png
echo "docs/stream-plot-example.png: $(stat -c %s docs/stream-plot-example.png) bytes"
