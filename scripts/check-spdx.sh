#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that every source file of the project names its licence on its first
# line (the second after a "#!" line):
#   scripts/check-spdx.sh [source-dir]
# Source files: C and C++ (.c .cc .cpp .h), the FlatBuffers schema (.fbs),
# CMake (CMakeLists.txt, .cmake, .cmake.in), shell (.sh, .ci/run, scripts/
# without a suffix) and Python (.py). Build directories and the fuzzers'
# corpora are left out.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
missing=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  first=$(head -n 1 "$file")
  if [[ $first == '#!'* ]]; then
    first=$(sed -n 2p "$file")
  fi
  case "$first" in
    '// SPDX-License-Identifier: Apache-2.0' | '# SPDX-License-Identifier: Apache-2.0') ;;
    *)
      echo "check-spdx: ${file#./} lacks 'SPDX-License-Identifier: Apache-2.0' on its first line" >&2
      missing=$((missing + 1))
      ;;
  esac
done < <(find . \( -path './build*' -o -path ./.git -o -path './fuzz/corpus' \) -prune -o \
  -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.fbs' \
  -o -name CMakeLists.txt -o -name '*.cmake' -o -name '*.cmake.in' -o -name '*.sh' \
  -o -name '*.py' -o -path ./.ci/run -o \( -path './scripts/*' ! -name '*.*' \) \) -print0)
if [ "$missing" -ne 0 ]; then
  echo "check-spdx: $missing of $checked source files lack the licence line" >&2
  exit 1
fi
echo "check-spdx: all $checked source files name Apache-2.0"
