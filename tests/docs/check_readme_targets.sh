#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's first command builds every program the README then runs: each
# `build/PROGRAM` the README names is among the `--target`s of its set-up line
# (the one that runs scripts/setup-debian.sh --tool), and each of those
# targets is a program this build made.
#   check_readme_targets.sh <README.md> <build-dir>
set -euo pipefail
readme=$1
build=$2
setup=$(grep -m1 -E 'scripts/setup-debian\.sh --tool .*cmake --build' "$readme") ||
  { echo "no set-up line (scripts/setup-debian.sh --tool ... cmake --build) in $readme" >&2; exit 1; }
targets=$(sed -n 's/.*--target \([^&]*\)&&.*/\1/p' <<<"$setup" | tr ' ' '\n' | sed '/^$/d' | sort -u)
[ -n "$targets" ] || { echo "the set-up line names no --target: $setup" >&2; exit 1; }
used=$(grep -oE '(^|[^[:alnum:]_./-])build/fenwo-ac-[a-z0-9-]+' "$readme" |
  sed 's#.*build/##' | sort -u)
failed=0
for program in $used; do
  if ! grep -qx -- "$program" <<<"$targets"; then
    echo "the README runs build/$program, which its first command does not build" >&2
    failed=1
  fi
done
for target in $targets; do
  if [ ! -x "$build/$target" ]; then
    echo "the README's first command builds '$target', which is no program of this build" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "the first command builds:" $targets
exit "$failed"
