#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a build's tests with CTest and then says why each skipped test was
# skipped (CTest itself shows a skip's reason only in its log):
#   scripts/ctest-run.sh <build-dir> [ctest options ...]
# Failures show their output (--output-on-failure); the exit status is
# CTest's.
set -uo pipefail
build=${1:?build directory}
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir "$build" --output-on-failure "$@" | tee "$log"
status=${PIPESTATUS[0]}

# "  12 - name (Skipped)" in CTest's list of tests that did not run; the
# reason is the test's own output in Testing/Temporary/LastTest.log: its
# "SKIPPED: reason" line where it prints one (a script may dump logs before
# it), else its first line that is not GoogleTest's frame.
sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | while IFS= read -r name; do
  reason=$(awk -v name="$name" '
    index($0, "\"" name "\" start time:") == 1 { inside = 1; next }
    inside && /^<end of output>$/ { exit }
    inside && started && /^SKIPPED: / { said = substr($0, 10); exit }
    inside && started && first == "" && !/^\[/ && !/^Running main\(\)/ &&
      !/^Note: Google Test filter/ && !/: Skipped$/ && NF { first = $0 }
    inside && /^-+$/ { started = 1 }
    END { print (said != "" ? said : first) }
  ' "$build/Testing/Temporary/LastTest.log")
  echo "skipped: $name: ${reason:-(no reason given)}"
done
exit "$status"
