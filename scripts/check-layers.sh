#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the sources under src/ include one way, from the commands down
# (src/README.md):
#   scripts/check-layers.sh [source-dir]
# Every .h, .cc and .cpp file lies in one of the stage folders below, and its
# quoted includes name its own folder or a folder lower in this order:
#   commands > run > web, store, mqtt, archive > outputs > events > model
#   > audio > base
# The four sinks do not include one another, except web, which reads the
# store's schema through store/ and knows nothing of model/. The interpreter
# is reached only through its public headers ("tensorflow/lite/..."), and
# only from model/; any other quoted include (an engine internal such as
# "graph.h") is refused.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A rank=([commands]=0 [run]=1 [web]=2 [store]=2 [mqtt]=2 [archive]=2
  [outputs]=3 [events]=4 [model]=5 [audio]=6 [base]=7)
# Includes across one level that the layout allows: "from to".
allowed_siblings=" web:store "
# Includes downward that the layout refuses all the same: "from:to". The page
# reads the store and knows nothing of the model that filled it.
refused_below=" web:model "

bad=0
checked=0
complain() {
  echo "check-layers: $1" >&2
  bad=$((bad + 1))
}

while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  path=${file#./src/}
  folder=${path%%/*}
  if [[ $path != */* || -z ${rank[$folder]+set} ]]; then
    complain "src/$path lies outside the stage folders (${!rank[*]})"
    continue
  fi
  line_number=0
  while IFS= read -r line; do
    line_number=$((line_number + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+) ]] || continue
    quote=${BASH_REMATCH[1]}
    target=${BASH_REMATCH[2]}
    close='"'
    [[ $quote == '"' ]] || close='>'
    where="src/$path:$line_number: #include $quote$target$close"
    if [[ $target == tensorflow/lite/* ]]; then
      [[ $folder == model ]] || complain "$where: only model/ reaches the interpreter"
      continue
    fi
    [[ $quote == '"' ]] || continue
    to=${target%%/*}
    if [[ $target != */* || -z ${rank[$to]+set} ]]; then
      complain "$where: not a stage folder's header (engine internals are reached through tensorflow/lite/ only)"
    elif [[ $to == "$folder" ]]; then
      :
    elif [[ $refused_below == *" $folder:$to "* ]]; then
      complain "$where: $folder/ knows nothing of $to/"
    elif ((rank[$to] > rank[$folder])); then
      :
    elif ((rank[$to] == rank[$folder])) && [[ $allowed_siblings == *" $folder:$to "* ]]; then
      :
    else
      complain "$where: $folder/ may not include $to/, which is not below it"
    fi
  done <"$file"
done < <(find ./src -type f \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$checked" -eq 0 ]; then
  echo "check-layers: no sources under $(pwd)/src" >&2
  exit 1
fi
if [ "$bad" -ne 0 ]; then
  echo "check-layers: $bad include(s) against the layout in $checked files" >&2
  exit 1
fi
echo "check-layers: the $checked files under src/ include one way"
