#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks what a built tree installs and packages:
#   scripts/check-packages.sh <build-dir> <debian-architecture>
# 1. cmake --install into a scratch prefix, then a small program outside the
#    tree finds the engine there with find_package(fenwo_engine), links it and
#    runs a model (through the toolchain's emulator in a cross build);
# 2. natively, the tool built with FENWO_TFLITE=system against that installed
#    engine passes the tool's own tests and prints the same report as the
#    builtin build;
# 3. cpack writes the packages, fenwo-ac-03 (the programs, manual pages),
#    libfenwo-engine-dev (library, headers, CMake package), fenwo-ac-station
#    (the services, their settings file) and, with the fixtures,
#    fenwo-ac-model-yamnet (a model, its class map); dpkg-deb shows
#    their architecture, dependencies and contents, and lintian finds no error
#    and no warning that packaging/*.lintian-overrides does not explain, and
#    no hardening tag; the programs' ELF headers show PIE, RELRO, BIND_NOW,
#    the stack protector and fortified calls.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
cd "$(dirname "$0")/.."
arch=${2:?Debian architecture, e.g. amd64, armhf or arm64}
jobs=${JOBS:-2}
shared=$(sed -n 's/^FENWO_SHARED_DIR:PATH=//p' "$build/CMakeCache.txt")
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
# A build configured again with a relative toolchain keeps it relative (to the
# source tree); the builds below run elsewhere.
[ -z "$toolchain" ] || [[ $toolchain == /* ]] || toolchain="$PWD/$toolchain"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
model="$shared/fixtures/models/yamnet_v1.tflite"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-packages ($arch): $*" >&2
  exit 1
}

echo "-- install and a consumer of the installed engine ($arch)"
# The programs and the engine; the station's files go to /etc and are seen
# in its package below.
for component in runtime dev; do
  cmake --install "$build" --prefix "$scratch/prefix" --component "$component" >/dev/null
done
cmake -S tests/install_consumer -B "$scratch/consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  -DFENWO_CONSUMER_MODEL="$model" >/dev/null
cmake --build "$scratch/consumer" -j"$jobs" >/dev/null
ctest --test-dir "$scratch/consumer" --output-on-failure

if [ -z "$toolchain" ]; then
  echo "-- the tool and its tests on an installed interpreter (FENWO_TFLITE=system)"
  cmake -S . -B "$scratch/system" -DCMAKE_BUILD_TYPE=Release -DFENWO_TFLITE=system \
    -DTFLITE_INCLUDE_DIR="$scratch/prefix/include" \
    -DTFLITE_LIBRARY="$scratch/prefix/$libdir/libfenwo_engine.a" \
    -DFENWO_SHARED_DIR="$shared" -DFENWO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$scratch/system" -j"$jobs" >/dev/null
  # CTest's whole summary (its pass line, the tests skipped and why), not
  # its progress.
  bash scripts/ctest-run.sh "$scratch/system" -j"$jobs" >"$scratch/system.log" ||
    { cat "$scratch/system.log"; fail "the tool's tests failed on the installed interpreter"; }
  sed -n '/tests passed/,$p' "$scratch/system.log"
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

echo "-- Debian packages ($arch)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$PWD/packages" >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
runtime="$build/packages/fenwo-ac-03_${version}_$arch.deb"
dev="$build/packages/libfenwo-engine-dev_${version}_$arch.deb"
for deb in "$runtime" "$dev"; do
  [ -f "$deb" ] || fail "cpack did not write $(basename "$deb"): $(ls "$build/packages")"
done
# The station's services and settings, and the model from the fixtures:
# the same for every architecture.
station="$build/packages/fenwo-ac-station_${version}_all.deb"
model_deb="$build/packages/fenwo-ac-model-yamnet_${version}_all.deb"
[ -f "$station" ] || fail "cpack did not write $(basename "$station"): $(ls "$build/packages")"
expected=3
[ -f "$shared/fixtures/models/yamnet_v2.tflite" ] && expected=4
[ "$(ls "$build"/packages/*.deb | wc -l)" -eq "$expected" ] ||
  fail "expected $expected packages, found: $(ls "$build/packages")"

# Each package: its architecture, then every path it must hold.
check_contents() {
  local deb=$1
  shift
  local info contents path want=$arch
  info=$(dpkg-deb --info "$deb")
  [ "$deb" = "$station" ] || [ "$deb" = "$model_deb" ] && want=all
  grep -qx " Architecture: $want" <<<"$info" ||
    fail "$(basename "$deb"): architecture is not $want: $(grep Architecture <<<"$info")"
  contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
  for path in "$@"; do
    grep -qx "$path" <<<"$contents" || fail "$(basename "$deb") lacks $path"
  done
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, $(grep -c . <<<"$contents") entries"
}
check_contents "$runtime" \
  ./usr/bin/fenwo-ac-03 \
  ./usr/share/man/man1/fenwo-ac-03.1.gz \
  ./usr/bin/fenwo-ac-stream \
  ./usr/share/man/man1/fenwo-ac-stream.1.gz \
  ./usr/bin/fenwo-ac-web \
  ./usr/share/man/man1/fenwo-ac-web.1.gz \
  ./usr/share/doc/fenwo-ac-03/copyright \
  ./usr/share/doc/fenwo-ac-03/changelog.gz
check_contents "$dev" \
  "./usr/$libdir/libfenwo_engine.a" \
  ./usr/include/tensorflow/lite/interpreter.h \
  ./usr/include/tensorflow/lite/model.h \
  ./usr/include/tensorflow/lite/kernels/register.h \
  "./usr/$libdir/cmake/fenwo_engine/fenwo_engineConfig.cmake" \
  "./usr/$libdir/cmake/fenwo_engine/fenwo_engineTargets.cmake" \
  ./usr/share/doc/libfenwo-engine-dev/copyright \
  ./usr/share/doc/libfenwo-engine-dev/changelog.gz
check_contents "$station" \
  ./usr/lib/systemd/system/fenwo-ac-station.service \
  ./usr/lib/systemd/system/fenwo-ac-web.service \
  ./etc/fenwo-ac/station.conf \
  ./usr/share/doc/fenwo-ac-station/copyright \
  ./usr/share/doc/fenwo-ac-station/changelog.gz
[ "$(dpkg-deb --ctrl-tarfile "$station" | tar -xO ./conffiles)" = /etc/fenwo-ac/station.conf ] ||
  fail "fenwo-ac-station: /etc/fenwo-ac/station.conf is not a conffile"
grep -q "^fenwo-ac-03 (>= $version)\$" <<<"$(dpkg-deb --field "$station" Depends)" ||
  fail "fenwo-ac-station does not depend on fenwo-ac-03: $(dpkg-deb --field "$station" Depends)"
lintian_debs=("$runtime" "$dev" "$station")
if [ -f "$shared/fixtures/models/yamnet_v2.tflite" ]; then
  check_contents "$model_deb" \
    ./usr/share/fenwo-ac/models/yamnet.tflite \
    ./usr/share/fenwo-ac/yamnet_class_map.csv \
    ./usr/share/doc/fenwo-ac-model-yamnet/copyright
  lintian_debs+=("$model_deb")
fi
# The programs need the C and C++ runtimes (the stream command its decoder,
# resampler, alsa-lib and libpng, the web command SQLite and cpp-httplib), found by
# dpkg-shlibdeps for the
# package's architecture; the static library and headers need nothing.
depends=$(dpkg-deb --field "$runtime" Depends)
echo "fenwo-ac-03 Depends: $depends"
for lib in libc6 libstdc++6 libsndfile1 libsoxr0 libasound2 libpng16-16 libsqlite3-0 libcpp-httplib0.11; do
  grep -q "\b$lib (>= " <<<"$depends" || fail "fenwo-ac-03 does not depend on $lib: $depends"
done
# The stream tells systemd it is ready (the station's Type=notify unit);
# libsystemd0's symbols file gives no version.
grep -Eq "(^|, )libsystemd0( |,|$)" <<<"$depends" ||
  fail "fenwo-ac-03 does not depend on libsystemd0: $depends"
[ -z "$(dpkg-deb --field "$dev" Depends)" ] || fail "libfenwo-engine-dev has dependencies"

# The binary inside is built for the package's architecture.
dpkg-deb -x "$runtime" "$scratch/deb"
case "$arch" in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  armhf) machine="ARM" ;;
  arm64) machine="AArch64" ;;
  *) fail "no ELF machine known for $arch" ;;
esac
readelf -h "$scratch/deb/usr/bin/fenwo-ac-03" | grep -q "Machine: *$machine\$" ||
  fail "usr/bin/fenwo-ac-03 is not built for $arch"

# The programs are hardened as Debian's own are (checksec-style, from the ELF
# headers, so that it works for every architecture): position-independent
# (type DYN), a read-only relocation segment (GNU_RELRO) bound at start-up
# (BIND_NOW), the stack protector's failure handler and fortified C library
# calls (*_chk) among the dynamic symbols.
echo "-- hardening ($arch)"
for program in fenwo-ac-03 fenwo-ac-stream; do
  elf="$scratch/deb/usr/bin/$program"
  header=$(readelf -h "$elf")
  segments=$(readelf -lW "$elf")
  dynamic=$(readelf -dW "$elf")
  symbols=$(readelf --dyn-syms -W "$elf")
  grep -q 'Type: *DYN' <<<"$header" || fail "$program is not a position-independent executable"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$program has no GNU_RELRO segment"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$program is not BIND_NOW"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
  fortified=$(grep -oE '\b__[a-z0-9_]+_chk\b' <<<"$symbols" | sort -u | tr '\n' ' ')
  [ -n "$fortified" ] || fail "$program calls no fortified functions"
  echo "$program: PIE, RELRO, BIND_NOW, stack protector; fortified: $fortified"
done

# Errors and warnings fail; informational tags are counted, and no hardening
# tag may be among them.
echo "-- lintian ($arch)"
status=0
lintian --fail-on error,warning --display-info "${lintian_debs[@]}" >"$scratch/lintian" 2>&1 ||
  status=$?
grep -v -e '^running with root privileges' -e '^I: ' "$scratch/lintian" || true
grep '^I: ' "$scratch/lintian" | awk '{sub(":", "", $2); print $2, $3}' | sort | uniq -c |
  awk '{print "I: " $2 ": " $3 " (" $1 "x, informational)"}' || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (exit $status)"
if grep -q 'hardening-' "$scratch/lintian"; then
  fail "lintian finds the programs not hardened: $(grep 'hardening-' "$scratch/lintian" | tr '\n' ' ')"
fi
echo "lintian: no errors or warnings"
