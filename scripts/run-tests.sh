#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the tests, stage by stage:
#   scripts/run-tests.sh            every stage, in this order
#   scripts/run-tests.sh STAGE ...  only the stages named
# Stages:
#   native    the native build (warnings as errors) and its whole suite
#   asan      the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz      each fuzzer for FUZZ_SECONDS (60) seconds
#   armhf     the armhf cross build, its suite under qemu-arm
#   arm64     the arm64 cross build, its suite under qemu-aarch64
#   packages  the install and the Debian packages of the native, armhf and
#             arm64 builds (needs those stages' build directories)
#   repro     a second build of the tool elsewhere must give the same bytes
#             (needs the native build)
# Each configuration has a build directory of its own (build-native,
# build-asan, build-fuzz, build-armhf, build-arm64), so a second run rebuilds
# only what changed; build/ is left to the user. After each suite the reasons
# of skipped tests are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
all_stages=(native asan fuzz armhf arm64 packages repro)

stage_native() {
  cmake -S . -B build-native -DCMAKE_BUILD_TYPE=Release -DFENWO_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build build-native -j"$jobs"
  bash scripts/ctest-run.sh build-native -j"$jobs"
}

stage_asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENWO_SANITIZE=ON \
    -DFENWO_BUILD_BENCH=OFF -DFENWO_WERROR=ON >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    bash scripts/ctest-run.sh build-asan -j"$jobs"
}

stage_fuzz() {
  bash scripts/run-fuzz.sh "${FUZZ_SECONDS:-60}"
}

# A cross build (Debian architecture) and its suite under qemu; further
# arguments go to CTest.
cross_stage() {
  local arch=$1
  shift
  cmake -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/$arch-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DFENWO_BUILD_BENCH=OFF -DFENWO_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "build-$arch" -j"$jobs"
  bash scripts/ctest-run.sh "build-$arch" -j"$jobs" "$@"
}
stage_armhf() { cross_stage armhf; }
# arm64 is a 64-bit Linux like the native build: what only the stations'
# long runs check (archives, devices, clips and retention, the store's and
# the broker's end-to-end runs, the web load) is the same there, and takes
# minutes under qemu. Its numbers are checked by everything else: the
# engine on both cores, the goldens, the tool, and the stream's scores and
# formats. armhf, the 32-bit board, runs the whole suite.
arm64_native_only='^(stream[.](archive|device|clips|events|plot)|store[.](retention|stream)|web[.]WebLoad|mqtt[.]MqttTest)[.]|^stream[.]plot$'
stage_arm64() { cross_stage arm64 -E "$arm64_native_only"; }

stage_packages() {
  local arch
  for arch in native armhf arm64; do
    [ -f "build-$arch/CMakeCache.txt" ] ||
      { echo "run-tests: packages needs build-$arch: run the $arch stage first" >&2; exit 1; }
  done
  bash scripts/check-packages.sh build-native amd64
  bash scripts/check-packages.sh build-armhf armhf
  bash scripts/check-packages.sh build-arm64 arm64
}

stage_repro() {
  [ -f build-native/fenwo-ac-03 ] ||
    { echo "run-tests: repro needs build-native: run the native stage first" >&2; exit 1; }
  bash scripts/check-reproducible.sh build-native
}

describe() {
  case $1 in
    native) echo "native build and tests" ;;
    asan) echo "sanitizer build and tests (ASan, UBSan)" ;;
    fuzz) echo "fuzzers (model, raw audio, class map, audio files, start times, web requests), ${FUZZ_SECONDS:-60} s each" ;;
    armhf) echo "armhf cross build and tests under qemu-arm" ;;
    arm64) echo "arm64 cross build and tests under qemu-aarch64" ;;
    packages) echo "install and Debian packages (amd64, armhf, arm64)" ;;
    repro) echo "the same tool binary from a copy of the tree in another directory" ;;
  esac
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  if ! [[ " ${all_stages[*]} " == *" $stage "* ]]; then
    echo "run-tests: no stage '$stage'; stages: ${all_stages[*]}" >&2
    exit 2
  fi
done
for stage in "${stages[@]}"; do
  echo "== $stage: $(describe "$stage")"
  start=$SECONDS
  "stage_$stage"
  echo "-- $stage stage: $((SECONDS - start)) s"
done
