#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with clang 14 and runs each for a bounded time
# on seed corpora made from the shared fixtures:
#   scripts/run-fuzz.sh [seconds-per-fuzzer]      (default 60)
# A crash, sanitizer report, timeout or memory blow-up fails the script and
# leaves the input that caused it in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shared=${FENWO_SHARED_DIR:-$(cd .. && pwd)/shared}
jobs=${JOBS:-2}

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFENWO_BUILD_FUZZERS=ON -DFENWO_BUILD_TESTS=OFF -DFENWO_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"

work=build-fuzz/corpus-work
rm -rf "$work"
bash scripts/make-fuzz-corpus.sh "$shared" "$work"
mkdir -p build-fuzz/findings
# One fuzzer's run: its summary lines in build-fuzz/NAME.log, its exit status
# in build-fuzz/NAME.status.
fuzz_one() {
  local name=$1 extra=() suppressions status
  # Whole models are large; mutating their first 64 KiB reaches every table
  # reader and the kernels through the one-operator seeds.
  [ "$name" = model ] && extra=(-max_len=65536)
  suppressions=fuzz/$name.lsan
  [ -f "$suppressions" ] || suppressions=/dev/null
  LSAN_OPTIONS=suppressions=$suppressions build-fuzz/fuzz/${name}_fuzzer "$work/$name" "${extra[@]}" -max_total_time="$seconds" \
    -timeout=25 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/${name}- 2>&1 | grep -E '^#|stat::|ERROR|SUMMARY|Done' | tail -8 \
    >"build-fuzz/$name.log" && status=0 || status=${PIPESTATUS[0]}
  echo "$status" >"build-fuzz/$name.status"
}

# The fuzzers run JOBS at a time, each on one core; their summaries are
# printed in order once all have run.
names=(model raw_audio class_map audio_file start_time web_request)
running=0
for name in "${names[@]}"; do
  rm -f "build-fuzz/$name.status"
  fuzz_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=()
for name in "${names[@]}"; do
  echo "== fuzzing $name for ${seconds}s"
  cat "build-fuzz/$name.log"
  status=$(cat "build-fuzz/$name.status" 2>/dev/null || echo "no status")
  if [ "$status" != 0 ]; then
    echo "fuzzer $name found a fault (exit $status); see build-fuzz/findings/"
    failed+=("$name")
  fi
done
[ "${#failed[@]}" -eq 0 ]
