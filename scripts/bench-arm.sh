#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Counts the instructions the engine executes on the board's architecture,
# under the emulator, for both fixture models: the whole tool on dog_bark,
# and, from bench/engine_runner, AllocateTensors alone, start-up with a first
# Invoke, and one steady Invoke. Counts are deterministic, unlike times.
#
#   usage: scripts/bench-arm.sh BUILD_DIR [COUNTER]
#
# BUILD_DIR is a cross build (e.g. build-armhf, see the README); COUNTER the
# program that runs a binary of that architecture and prints
# "guest_insns N" on standard error at its exit (default:
# ../shared/tools/arm-insns, for armhf). SHARED_DIR overrides ../shared.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [COUNTER]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shared=${SHARED_DIR:-$root/../shared}
counter=${2:-$shared/tools/arm-insns}
runner=$build/bench/engine_runner
tool=$build/fenwo-ac-03
for f in "$runner" "$tool" "$counter"; do
  [ -x "$f" ] || { echo "$0: $f is missing (build the project first)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$shared/fixtures/yamnet_class_map.csv" "$work/fenwo_ac_yamnet_class_map.csv"

# Prints the instruction count of one run (its output is discarded).
count() {
  local err
  err=$(cd "$work" && "$counter" "$@" 2>&1 >/dev/null) || {
    echo "$0: failed: $*" >&2
    echo "$err" >&2
    exit 1
  }
  sed -n 's/^guest_insns \([0-9]*\)$/\1/p' <<<"$err" | tail -n 1
}

mega() { awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }

steady_runs=5
printf '%-10s %16s %16s %16s %16s\n' model "steady Invoke" AllocateTensors \
  "start+1 Invoke" "whole tool"
for name in yamnet_v1 yamnet_v2; do
  model=$shared/fixtures/models/$name.tflite
  built=$(count "$runner" "$model" build)
  allocated=$(count "$runner" "$model" allocate)
  one=$(count "$runner" "$model" invoke 1)
  more=$(count "$runner" "$model" invoke $((steady_runs + 1)))
  whole=$(count "$tool" "$model" "$shared/fixtures/recordings/dog_bark.raw" 0.2)
  printf '%-10s %16s %16s %16s %16s\n' "$name" \
    "$(mega $(((more - one) / steady_runs)))" "$(mega $((allocated - built)))" \
    "$(mega "$one")" "$(mega "$whole")"
done
