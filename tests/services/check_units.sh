#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The station's two systemd units and their settings file: both programs
# read the shipped station.conf without an error of the file (each then
# stops on a missing file the command line gives), systemd-analyze verify
# finds nothing wrong in the units (their programs replaced by the built
# ones, which verify looks for), and systemd-analyze security rates each at
# 2.0 or below ("OK").
#   check_units.sh UNIT_DIR STREAM_BINARY WEB_BINARY
# Exits 77 (skipped) where systemd-analyze is absent.
set -euo pipefail
units=${1:?unit directory}
stream=${2:?fenwo-ac-stream}
web=${3:?fenwo-ac-web}
status=0
conf="$units/station.conf"
check_reads() {
  local program=$1 out code=0
  shift
  out=$("$@" 2>&1) || code=$?
  if [ "$code" -ne 1 ] || grep -q 'station.conf' <<<"$out"; then
    echo "$program does not read station.conf (exit $code): $out"
    status=1
  else
    echo "$program reads station.conf"
  fi
}
check_reads fenwo-ac-stream "$stream" --config "$conf" --class-map /nonexistent/class-map.csv
check_reads fenwo-ac-web "$web" --config "$conf" --db /nonexistent/events.db

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed (package systemd)"
  [ "$status" -eq 0 ] || exit 1
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for unit in fenwo-ac-station.service fenwo-ac-web.service; do
  sed -e "s|/usr/bin/fenwo-ac-stream|$stream|" -e "s|/usr/bin/fenwo-ac-web|$web|" \
    "$units/$unit" >"$scratch/$unit"
  # verify prints what it finds wrong and exits non-zero on errors; a
  # warning (an unknown key, a bad value) is only printed: any output fails.
  if ! out=$(systemd-analyze verify --man=no "$scratch/$unit" 2>&1) || [ -n "$out" ]; then
    echo "$unit: systemd-analyze verify:"
    echo "$out"
    status=1
  fi
  if ! out=$(systemd-analyze security --offline=yes --threshold=20 --no-pager \
    "$scratch/$unit" 2>&1); then
    echo "$out" | grep -v '^✓' || true
    echo "$unit: exposure above 2.0"
    status=1
  fi
  echo "$unit: $(grep 'Overall exposure level' <<<"$out" | sed 's/.*: //')"
done
exit "$status"
