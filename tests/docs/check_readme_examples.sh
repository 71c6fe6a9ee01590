#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every example of the README marked "<!-- README example: NAME -->": the
# console block that follows holds one "$ command" line and the output it must
# print, byte for byte but for the tool's timestamps.
#   check_readme_examples.sh <README.md> <build-dir> <shared-dir>
# The commands are written to run from the repository's root, where the first
# command leaves the build in build/ and the fixtures are in ../shared; here
# those two names are replaced by the build and fixtures being tested, and the
# commands run in a scratch directory holding the class map.
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)
shared=$3
if [ ! -d "$shared/fixtures" ]; then
  echo "shared fixtures not found in $shared/fixtures: skipped"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$shared/fixtures/yamnet_class_map.csv" "$scratch/fenwo_ac_yamnet_class_map.csv"

# "name<TAB>line" for every line of each marked block.
awk '
  /^<!-- README example: .* -->$/ { name = $4; want = 1; next }
  want && /^```/ { if (inside) { inside = 0; want = 0 } else inside = 1; next }
  inside { print name "\t" $0 }
' "$readme" >"$scratch/blocks"
names=$(cut -f1 "$scratch/blocks" | uniq)
[ -n "$names" ] || { echo "no marked examples in $readme" >&2; exit 1; }
normalise() { sed -e 's/"ts" : "[^"]*"/"ts" : "TIME"/g' -e 's/"time":"[^"]*"/"time":"TIME"/g'; }
failed=0
for name in $names; do
  grep -P "^\Q$name\E\t" "$scratch/blocks" | cut -f2- >"$scratch/$name.block"
  command=$(sed -n '1s/^\$ //p' "$scratch/$name.block")
  tail -n +2 "$scratch/$name.block" | normalise >"$scratch/$name.expected"
  command=$(sed -e "s#\(^\|[ |]\)build/#\1$build/#g" -e "s#\.\./shared#$shared#g" <<<"$command")
  (cd "$scratch" && bash -c "$command") | normalise >"$scratch/$name.actual"
  if cmp -s "$scratch/$name.expected" "$scratch/$name.actual"; then
    echo "README example '$name': as shown"
  else
    echo "README example '$name' prints otherwise than the README shows:" >&2
    diff "$scratch/$name.expected" "$scratch/$name.actual" >&2 || true
    failed=1
  fi
done
exit "$failed"
