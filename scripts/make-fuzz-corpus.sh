#!/usr/bin/env bash
# Makes seed corpora for the fuzzers from the shared fixtures:
#   scripts/make-fuzz-corpus.sh <shared-dir> <output-dir>
# model/: the small one-operator models and the two whole models cut short;
# raw_audio/: short pieces of a few recordings; class_map/: the class map,
# whole and its first lines. The kept corpus in fuzz/corpus/ is added too.
set -euo pipefail
shared=${1:?shared dir}
out=${2:?output dir}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out/model" "$out/raw_audio" "$out/class_map" "$out/web_request"
find "$shared/fixtures/golden/ops" -name '*.tflite' -size -64k -exec cp {} "$out/model/" \;
for m in yamnet_v1 yamnet_v2; do
  for n in 64 4096 65536; do
    head -c "$n" "$shared/fixtures/models/$m.tflite" >"$out/model/${m}_head$n"
  done
done
for r in dog_bark speech_yes odd_length_speech_no empty; do
  head -c 2001 "$shared/fixtures/recordings/$r.raw" >"$out/raw_audio/$r"
done
cp "$shared/fixtures/yamnet_class_map.csv" "$out/class_map/full.csv"
head -n 20 "$shared/fixtures/yamnet_class_map.csv" >"$out/class_map/head.csv"
for kind in model raw_audio class_map web_request; do
  if [ -d "$here/fuzz/corpus/$kind" ]; then cp "$here/fuzz/corpus/$kind/"* "$out/$kind/" 2>/dev/null || true; fi
done
