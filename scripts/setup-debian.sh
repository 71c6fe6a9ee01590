#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and testing need on Debian 12 (run as root):
#   scripts/setup-debian.sh           everything scripts/run-tests.sh needs
#   scripts/setup-debian.sh --tool    only what building and running the tool
#                                     needs (the README's first run)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
tool_packages=(
  cmake make g++
  libflatbuffers-dev flatbuffers-compiler
  libeigen3-dev
  libgtest-dev libgmock-dev
  libsndfile1-dev libsoxr-dev libcli11-dev nlohmann-json3-dev libasound2-dev libpng-dev
  libmosquitto-dev libsqlite3-dev libcpp-httplib-dev libssl-dev
)
packages=(
  "${tool_packages[@]}"
  pkg-config libbenchmark-dev
  clang-14 libclang-rt-14-dev
)
# The stream command's tests: sox makes their recordings, Python and
# rsvg-convert check its pictures (its libraries are in tool_packages: both
# commands are configured together).
packages+=(
  sox python3 librsvg2-bin
)
# The MQTT stage's tests start a mosquitto broker, make its certificates with
# openssl and its password file with mosquitto_passwd (mosquitto-clients for
# looking at a broker by hand). The event store and the web command: SQLite,
# cpp-httplib (Debian ships it as a shared library built with OpenSSL, so its
# headers need OpenSSL's), the sqlite3 shell for people and tests, and
# Chromium for the browser test, npm for the page's Lighthouse check (it
# installs Lighthouse itself into a cache directory; without npm the check is
# skipped). Jinja renders the Home Assistant discovery's
# template against the published payloads, as the hub does.
packages+=(
  mosquitto mosquitto-clients openssl python3-jinja2
  libsqlite3-dev sqlite3 libcpp-httplib-dev libssl-dev chromium
)
# npm only where none is there: a Node.js from elsewhere (NodeSource's, say)
# brings its own npm and conflicts with Debian's.
command -v npm >/dev/null || packages+=(npm)
# The armhf cross build (boards): compiler, qemu-user to run its tests, the
# armhf test libraries from multiarch (FlatBuffers, Eigen and flatc are the
# build machine's own), and groff to check the manual page.
packages+=(
  g++-arm-linux-gnueabihf qemu-user
  libgtest-dev:armhf libgmock-dev:armhf
  libsndfile1-dev:armhf libsoxr-dev:armhf libasound2-dev:armhf libmosquitto-dev:armhf
  libpng-dev:armhf
  libsqlite3-dev:armhf libcpp-httplib-dev:armhf libssl-dev:armhf
  groff-base
)
# The arm64 cross build (64-bit boards): the same for AArch64, and the arm64
# audio file and resampling libraries (libsndfile, libsoxr).
packages+=(
  g++-aarch64-linux-gnu
  libgtest-dev:arm64 libgmock-dev:arm64
  libsndfile1-dev:arm64 libsoxr-dev:arm64 libasound2-dev:arm64 libmosquitto-dev:arm64
  libpng-dev:arm64
  libsqlite3-dev:arm64 libcpp-httplib-dev:arm64 libssl-dev:arm64
)
# The archive job script's test starts a single-node Slurm of its own:
# slurmctld, slurmd and the commands (slurm-wlm), and munged for its
# credentials.
packages+=(
  slurm-wlm munge
)
# The station's services: libsystemd for readiness and the watchdog
# (sd_notify), natively and for both boards; systemd-analyze (systemd) checks
# the units; the container test boots a Debian 12 root made by debootstrap
# under systemd-nspawn (systemd-container).
packages+=(
  libsystemd-dev libsystemd-dev:armhf libsystemd-dev:arm64
  systemd systemd-container debootstrap
)
# The Debian packages: file and dpkg-shlibdeps (dpkg-dev) let cpack compute
# their dependencies; lintian checks them.
packages+=(
  file dpkg-dev lintian
)

if [ "${1:-}" = --tool ]; then
  packages=("${tool_packages[@]}")
else
  echo "setup-debian: adding the armhf and arm64 architectures"
  dpkg --add-architecture armhf
  dpkg --add-architecture arm64
fi
echo "setup-debian: updating the package lists"
apt-get update -qq
echo "setup-debian: installing ${#packages[@]} packages and what they need" \
  "(a few minutes on a fresh system)"
# One line per package, as it is set up; apt-get's own status decides.
apt-get install -y -q --no-install-recommends "${packages[@]}" |
  { grep --line-buffered -E '^Setting up ' | sed -u 's/^/  /' || true; }
if [ "${1:-}" = --tool ]; then
  echo "setup-debian: done. Configuring will note that Python3, rsvg-convert (the" \
    "stream.plot test) and Google Benchmark are not found: expected with --tool, they" \
    "serve only the tests and benchmarks."
else
  echo "setup-debian: done"
fi
