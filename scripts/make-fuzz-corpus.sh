#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes seed corpora for the fuzzers from the shared fixtures:
#   scripts/make-fuzz-corpus.sh <shared-dir> <output-dir>
# model/: the small one-operator models and the two whole models cut short;
# raw_audio/: short pieces of a few recordings; class_map/: the class map,
# whole and its first lines. The kept corpus in fuzz/corpus/ is added too.
set -euo pipefail
shared=${1:?shared dir}
out=${2:?output dir}
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out/model" "$out/raw_audio" "$out/class_map" "$out/audio_file" "$out/start_time" "$out/web_request"
find "$shared/fixtures/golden/ops" -name '*.tflite' -size -64k -exec cp {} "$out/model/" \;
for m in yamnet_v1 yamnet_v2; do
  for n in 64 4096 65536; do
    head -c "$n" "$shared/fixtures/models/$m.tflite" >"$out/model/${m}_head$n"
  done
done
for r in dog_bark speech_yes odd_length_speech_no empty; do
  head -c 2001 "$shared/fixtures/recordings/$r.raw" >"$out/raw_audio/$r"
done
# audio_file/: short WAV (16 and 8 kHz, stereo), FLAC and Ogg files, and a WAV
# whose sizes were never written.
r="$shared/fixtures/recordings/dog_bark.raw"
raw=(-t raw -r 16000 -e signed -b 16 -c 1)
sox -D "${raw[@]}" "$r" "$out/audio_file/mono.wav" trim 0 0.1
sox -D "${raw[@]}" "$r" -r 8000 -c 2 "$out/audio_file/stereo8k.wav" trim 0 0.1
sox -D "${raw[@]}" "$r" "$out/audio_file/short.flac" trim 0 0.2
sox -D "${raw[@]}" "$r" "$out/audio_file/short.ogg" trim 0 0.2
python3 - "$out/audio_file/mono.wav" "$out/audio_file/unfinished.wav" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[4:8] = b"\xff\xff\xff\xff"
at = data.find(b"data")
data[at + 4:at + 8] = b"\0\0\0\0"
open(sys.argv[2], "wb").write(data)
PY
head -c 1001 "$r" >"$out/audio_file/raw"
printf '2026-12-15T06:12:03.412+01:00' >"$out/start_time/iso"
printf '2026-12-15 06:12:03Z' >"$out/start_time/iso_utc"
printf 'SITE3_20261215_061200.wav' >"$out/start_time/name"
cp "$shared/fixtures/yamnet_class_map.csv" "$out/class_map/full.csv"
head -n 20 "$shared/fixtures/yamnet_class_map.csv" >"$out/class_map/head.csv"
for kind in model raw_audio class_map audio_file start_time web_request; do
  if [ -d "$here/fuzz/corpus/$kind" ]; then cp "$here/fuzz/corpus/$kind/"* "$out/$kind/" 2>/dev/null || true; fi
done
