#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/check-layers.sh on small trees, one include each: it must pass the
# includes the layout allows and refuse the others.
#   check_layers_test.sh CHECK-SCRIPT
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected  file               include
cases=(
  'pass run/a.cpp          "events/event.h"'
  'pass commands/a.cpp     "base/wall_clock.h"'
  'pass web/a.h            "store/event_store.h"'
  'pass web/a.cpp          "events/event_json.h"'
  'pass model/a.h          "tensorflow/lite/model.h"'
  'pass model/a.h          <tensorflow/lite/interpreter.h>'
  'pass base/a.cpp         <vector>'
  'pass archive/a.cpp      "archive/b.h"'
  'fail events/a.h         "run/input_run.h"'
  'fail base/a.cpp         "audio/raw_audio.h"'
  'fail store/a.h          "web/store_reader.h"'
  'fail web/a.cpp          "model/class_selection.h"'
  'fail mqtt/a.h           "store/event_store.h"'
  'fail archive/a.h        "mqtt/mqtt_publisher.h"'
  'fail outputs/a.cpp      "tensorflow/lite/interpreter.h"'
  'fail run/a.cpp          <tensorflow/lite/model.h>'
  'fail model/a.cpp        "graph.h"'
  'fail model/a.cpp        "kernels/gemm_int8.h"'
  'fail stream/a.cpp       "base/wall_clock.h"'
  'fail a.cpp              "base/wall_clock.h"'
)
failures=0
for entry in "${cases[@]}"; do
  read -r expected file include <<<"$entry"
  rm -rf "$work/src"
  mkdir -p "$work/src/base" "$(dirname "$work/src/$file")"
  printf '// SPDX-License-Identifier: Apache-2.0\n#include <cstddef>\n' >"$work/src/base/ok.h"
  printf '// SPDX-License-Identifier: Apache-2.0\n#include %s\n' "$include" >"$work/src/$file"
  if bash "$check" "$work" >/dev/null 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$expected" ]; then
    echo "check_layers_test: src/$file including $include: expected $expected, got $got" >&2
    failures=$((failures + 1))
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "check_layers_test: $failures of ${#cases[@]} cases wrong" >&2
  exit 1
fi
echo "check_layers_test: all ${#cases[@]} cases as expected"
