#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that the tool's binary does not depend on where the tree was built:
#   scripts/check-reproducible.sh <build-dir>
# copies the sources to another directory (inside <build-dir>, so that the
# copy lies under the same ccache base_dir, if any, as the original), builds
# only the tool there with the build's type and options, and compares it byte
# for byte with <build-dir>/fenwo-ac-03. It costs one build of the tool and
# the engine.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

copy="$build/reproducible/elsewhere/tree"
rm -rf "$build/reproducible"
mkdir -p "$copy"
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$copy"
launcher=$(cache CMAKE_CXX_COMPILER_LAUNCHER)
cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" \
  -DFENWO_WERROR="$(cache FENWO_WERROR)" -DFENWO_BUILD_TESTS=OFF -DFENWO_BUILD_BENCH=OFF \
  ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >/dev/null
cmake --build "$copy/build" -j"$jobs" --target fenwo-ac-03 >/dev/null
if ! cmp "$build/fenwo-ac-03" "$copy/build/fenwo-ac-03"; then
  echo "check-reproducible: the tool built in $copy differs from $build/fenwo-ac-03" >&2
  exit 1
fi
echo "fenwo-ac-03 is the same $(stat -c %s "$build/fenwo-ac-03") bytes built in $build and in $copy/build"
rm -rf "$build/reproducible"
