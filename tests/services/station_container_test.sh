#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The station's packages in a booted Debian 12 under systemd-nspawn: both
# services come up on a capture device fed from a recording, the page serves
# its events, a killed stream is restarted with the store intact, a stopped
# one records its run's end, and after a reboot both are back with the
# earlier events.
#   station_container_test.sh BUILD_DIR FIXTURES_DIR CACHE_DIR
# The container's root is made once by debootstrap and kept as a tarball in
# CACHE_DIR. The checks run inside, as a unit that writes its findings into a
# directory bound from outside. Exits 77 (skipped), saying why, where the
# machine cannot boot a container.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
fixtures=${2:?fixtures directory}
cache=${3:?cache directory}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "station container: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (systemd-container)"
command -v cpack >/dev/null || skip "cpack is not installed"
[ -d "$fixtures/models" ] || skip "no fixtures in $fixtures"
help=$("$build/fenwo-ac-stream" --help)
grep -q -- '--device' <<<"$help" || skip "this fenwo-ac-stream has no --device"

root_tar="$cache/debian12-station-root.tar"
if [ ! -f "$root_tar" ]; then
  command -v debootstrap >/dev/null || skip "no cached root in $cache and no debootstrap"
  echo "-- making the container's root (debootstrap, once; kept in $root_tar)"
  mkdir -p "$cache"
  tmp_root="$cache/root.$$"
  # systemd to boot; the libraries the packages depend on (there is no
  # network inside); curl and sqlite3 for the checks.
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,libsndfile1,libsoxr0,libpng16-16,libsqlite3-0,libcpp-httplib0.11,libmosquitto1,libasound2,libsystemd0,sqlite3,curl \
    bookworm "$tmp_root" >"$cache/debootstrap.log" 2>&1 ||
    { rm -rf "$tmp_root"; skip "debootstrap failed (see $cache/debootstrap.log)"; }
  tar -C "$tmp_root" -cf "$root_tar.tmp" . && mv "$root_tar.tmp" "$root_tar"
  rm -rf "$tmp_root"
fi

scratch=$(mktemp -d /var/tmp/fenwo-station.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
mkdir -p "$root" "$scratch/check" "$scratch/packages"
echo "-- packages"
(cd "$build" && cpack -G DEB -B "$scratch/packages" >/dev/null) || fail "cpack failed"
debs=()
for name in fenwo-ac-03 fenwo-ac-station fenwo-ac-model-yamnet; do
  deb=$(ls "$scratch"/packages/${name}_*.deb 2>/dev/null | head -1)
  [ -n "$deb" ] || fail "cpack wrote no $name package: $(ls "$scratch/packages")"
  debs+=("$deb")
done

echo "-- the container: packages, a capture device fed from a recording, the checks"
tar -C "$root" -xf "$root_tar"
cp "${debs[@]}" "$root/tmp/"
# A root cached before the stream drew its clips' pictures lacks libpng: the
# host's package of it (from apt's cache) goes in with ours.
if ! chroot "$root" dpkg -s libpng16-16 >/dev/null 2>&1; then
  png_deb=$(ls /var/cache/apt/archives/libpng16-16_*_"$(dpkg --print-architecture)".deb 2>/dev/null | head -1)
  [ -n "$png_deb" ] || skip "the cached root lacks libpng16-16 and apt's cache has no package of it (remove $root_tar to make the root again)"
  cp "$png_deb" "$root/tmp/"
fi
chroot "$root" sh -c 'dpkg -i /tmp/*.deb' >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "the packages do not install"; }
rm -f "$root"/tmp/*.deb
# The sound card: ALSA's file plugin reads its samples from a FIFO that a
# unit fills with a bark and three seconds of silence, over and over, a
# second at a time, about as fast as a card would.
mkdir -p "$root/usr/local/share/fenwo-ac-test"
cp "$fixtures/recordings/dog_bark.raw" "$fixtures/recordings/digital_silence.raw" \
  "$root/usr/local/share/fenwo-ac-test/"
cat >"$root/etc/asound.conf" <<'EOF'
pcm.!default {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "/run/fenwo-ac-test/feed"
  format "raw"
}
EOF
cat >"$root/etc/systemd/system/fenwo-ac-test-feed.service" <<'EOF'
[Unit]
Description=test recording into the capture device's FIFO
Before=fenwo-ac-station.service
[Service]
RuntimeDirectory=fenwo-ac-test
RuntimeDirectoryPreserve=yes
ExecStartPre=-/usr/bin/mkfifo -m 0644 /run/fenwo-ac-test/feed
WorkingDirectory=/usr/local/share/fenwo-ac-test
ExecStart=/bin/sh -c 'while :; do (while cat dog_bark.raw && sleep 0.97 && cat digital_silence.raw && sleep 0.97 && cat digital_silence.raw && sleep 0.97 && cat digital_silence.raw && sleep 0.97; do :; done) >/run/fenwo-ac-test/feed; done'
[Install]
WantedBy=multi-user.target
EOF
cat >"$root/etc/systemd/system/fenwo-ac-test-check.service" <<'EOF'
[Unit]
Description=checks of the station, written to /check
After=fenwo-ac-station.service fenwo-ac-web.service
[Service]
Type=oneshot
ExecStart=/usr/local/bin/fenwo-ac-test-check
StandardOutput=append:/check/log
StandardError=append:/check/log
[Install]
WantedBy=multi-user.target
EOF
install -m 0755 "$here/station_container_check.sh" "$root/usr/local/bin/fenwo-ac-test-check"
chroot "$root" systemctl enable fenwo-ac-station fenwo-ac-web fenwo-ac-test-feed \
  fenwo-ac-test-check >/dev/null 2>&1 || fail "systemctl enable failed"
echo "station-test" >"$root/etc/hostname"

boot() {
  local name=$1
  echo "-- boot: $name"
  local status=0
  timeout 300 systemd-nspawn --register=no --keep-unit -q -b -D "$root" \
    --bind="$scratch/check:/check" >"$scratch/console-$name.log" 2>&1 </dev/null || status=$?
  if [ "$status" -eq 124 ]; then
    tail -30 "$scratch/console-$name.log"
    cat "$scratch/check/log" 2>/dev/null || true
    fail "the container did not finish its checks in 300 s ($name)"
  fi
}
boot first
boot second
cat "$scratch/check/results" 2>/dev/null || true
grep -q '^FAIL' "$scratch/check/results" 2>/dev/null && {
  echo "-- the checks' log"
  cat "$scratch/check/log"
  fail "checks failed"
}
grep -q '^ok second boot done' "$scratch/check/results" 2>/dev/null ||
  { cat "$scratch/check/log" 2>/dev/null; fail "the checks did not finish"; }
echo "station container: all checks passed"
