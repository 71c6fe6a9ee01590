#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  cmake make g++ pkg-config
  libflatbuffers-dev flatbuffers-compiler
  libeigen3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
)
# The stream command: decoding, resampling, options and JSON; sox makes its
# test recordings, Python and rsvg-convert check its pictures.
packages+=(
  libsndfile1-dev libsoxr-dev libcli11-dev nlohmann-json3-dev sox
  python3 librsvg2-bin
)
# The armhf cross build (boards): compiler, qemu-user to run its tests, the
# armhf test libraries from multiarch (FlatBuffers, Eigen and flatc are the
# build machine's own), and groff to check the manual page.
packages+=(
  g++-arm-linux-gnueabihf qemu-user
  libgtest-dev:armhf libgmock-dev:armhf
  libsndfile1-dev:armhf libsoxr-dev:armhf
  groff-base
)
dpkg --add-architecture armhf
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
