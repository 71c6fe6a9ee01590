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
# The armhf cross build (boards): compiler, qemu-user to run its tests, the
# armhf test libraries from multiarch (FlatBuffers, Eigen and flatc are the
# build machine's own), and groff to check the manual page.
packages+=(
  g++-arm-linux-gnueabihf qemu-user
  libgtest-dev:armhf libgmock-dev:armhf
  groff-base
)
# The arm64 cross build (64-bit boards): the same for AArch64, and the arm64
# audio file and resampling libraries (libsndfile, libsoxr).
packages+=(
  g++-aarch64-linux-gnu
  libgtest-dev:arm64 libgmock-dev:arm64
  libsndfile1-dev:arm64 libsoxr-dev:arm64
)
dpkg --add-architecture armhf
dpkg --add-architecture arm64
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
