#!/usr/bin/env bash
# Checks what a built tree installs and packages:
#   scripts/check-packages.sh <build-dir> <debian-architecture>
# 1. cmake --install into a scratch prefix, then a small program outside the
#    tree finds the engine there with find_package(fenwo_engine), links it and
#    runs a model (through the toolchain's emulator in a cross build);
# 2. natively, the tool built with FENWO_TFLITE=system against that installed
#    engine prints the same report as the builtin build;
# 3. cpack writes the .deb, and dpkg-deb shows its architecture and that it
#    holds the tool, the manual page, the library, the headers and the CMake
#    package.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
cd "$(dirname "$0")/.."
arch=${2:?Debian architecture, e.g. amd64 or armhf}
jobs=${JOBS:-2}
shared=$(sed -n 's/^FENWO_SHARED_DIR:PATH=//p' "$build/CMakeCache.txt")
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
model="$shared/fixtures/models/yamnet_v1.tflite"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-packages ($arch): $*" >&2
  exit 1
}

echo "-- install and a consumer of the installed engine ($arch)"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S tests/install_consumer -B "$scratch/consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  -DFENWO_CONSUMER_MODEL="$model" >/dev/null
cmake --build "$scratch/consumer" -j"$jobs" >/dev/null
ctest --test-dir "$scratch/consumer" --output-on-failure

if [ -z "$toolchain" ]; then
  echo "-- the tool on an installed interpreter (FENWO_TFLITE=system)"
  cmake -S . -B "$scratch/system" -DCMAKE_BUILD_TYPE=Release -DFENWO_TFLITE=system \
    -DTFLITE_INCLUDE_DIR="$scratch/prefix/include" \
    -DTFLITE_LIBRARY="$scratch/prefix/$libdir/libfenwo_engine.a" \
    -DFENWO_BUILD_TESTS=OFF -DFENWO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$scratch/system" -j"$jobs" --target fenwo-ac-03 >/dev/null
  mkdir "$scratch/run"
  cp "$shared/fixtures/yamnet_class_map.csv" "$scratch/run/fenwo_ac_yamnet_class_map.csv"
  # The timestamps differ from run to run; everything else must not.
  report() {
    (cd "$scratch/run" && "$1" "$model" "$shared/fixtures/recordings/dog_bark.raw" 0.01) |
      sed 's/"ts" : "[^"]*"/"ts"/'
  }
  report "$build/fenwo-ac-03" >"$scratch/run/report.builtin"
  report "$scratch/system/fenwo-ac-03" >"$scratch/run/report.system"
  cmp "$scratch/run/report.builtin" "$scratch/run/report.system" ||
    fail "the tool's report differs between the builtin and the system interpreter"
  [ "$(wc -l <"$scratch/run/report.system")" -gt 2 ] || fail "the report has no entries"
fi

echo "-- Debian package ($arch)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$PWD/packages" >/dev/null)
deb=$(ls "$build"/packages/*.deb)
[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "expected one package, found: $deb"
info=$(dpkg-deb --info "$deb")
grep -qx " Architecture: $arch" <<<"$info" ||
  fail "$(basename "$deb"): architecture is not $arch: $(grep Architecture <<<"$info")"
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for path in \
    ./usr/bin/fenwo-ac-03 \
    ./usr/share/man/man1/fenwo-ac-03.1 \
    ./usr/bin/fenwo-ac-stream \
    ./usr/share/man/man1/fenwo-ac-stream.1 \
    "./usr/$libdir/libfenwo_engine.a" \
    ./usr/include/tensorflow/lite/interpreter.h \
    ./usr/include/tensorflow/lite/model.h \
    ./usr/include/tensorflow/lite/kernels/register.h \
    "./usr/$libdir/cmake/fenwo_engine/fenwo_engineConfig.cmake" \
    "./usr/$libdir/cmake/fenwo_engine/fenwo_engineTargets.cmake"; do
  grep -qx "$path" <<<"$contents" || fail "$(basename "$deb") lacks $path"
done
# The binary inside is built for the package's architecture.
dpkg-deb -x "$deb" "$scratch/deb"
case "$arch" in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  armhf) machine="ARM" ;;
  *) fail "no ELF machine known for $arch" ;;
esac
readelf -h "$scratch/deb/usr/bin/fenwo-ac-03" | grep -q "Machine: *$machine\$" ||
  fail "usr/bin/fenwo-ac-03 is not built for $arch"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, $(grep -c . <<<"$contents") entries"
