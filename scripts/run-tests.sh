#!/usr/bin/env bash
# Builds and runs every test: the native build (warnings as errors), then the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then each
# fuzzer for a bounded time, then the armhf cross build under qemu-arm and the
# arm64 one under qemu-aarch64; last, the install and the Debian packages of
# the three architectures, and a second build of the tool elsewhere that must
# give the same bytes. Each configuration has a build directory of its own
# (build-native, build-asan, build-fuzz, build-armhf, build-arm64), so a
# second run rebuilds only what changed; build/ is left to the user.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

echo "== native build and tests"
cmake -S . -B build-native -DCMAKE_BUILD_TYPE=Release -DFENWO_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-native -j"$jobs"
ctest --test-dir build-native --output-on-failure -j"$jobs"

echo "== sanitizer build and tests (ASan, UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENWO_SANITIZE=ON \
  -DFENWO_BUILD_BENCH=OFF -DFENWO_WERROR=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== fuzzers (model, raw audio, class map, web requests), ${FUZZ_SECONDS:-60} s each"
start=$SECONDS
bash scripts/run-fuzz.sh "${FUZZ_SECONDS:-60}"
echo "-- fuzz stage: $((SECONDS - start)) s"

# A cross build (Debian architecture, emulator) and its whole suite under qemu.
cross_stage() {
  local arch=$1 emulator=$2
  echo "== $arch cross build and tests under $emulator"
  start=$SECONDS
  cmake -S . -B "build-$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/$arch-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DFENWO_BUILD_BENCH=OFF -DFENWO_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
  cmake --build "build-$arch" -j"$jobs"
  ctest --test-dir "build-$arch" --output-on-failure -j"$jobs"
  echo "-- $arch stage: $((SECONDS - start)) s"
}
cross_stage armhf qemu-arm
cross_stage arm64 qemu-aarch64

echo "== install and Debian packages (amd64, armhf, arm64)"
start=$SECONDS
bash scripts/check-packages.sh build-native amd64
bash scripts/check-packages.sh build-armhf armhf
bash scripts/check-packages.sh build-arm64 arm64
echo "-- package stage: $((SECONDS - start)) s"

echo "== the same tool binary from a copy of the tree in another directory"
start=$SECONDS
bash scripts/check-reproducible.sh build-native
echo "-- reproducibility stage: $((SECONDS - start)) s"
