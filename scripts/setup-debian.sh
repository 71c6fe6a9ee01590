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
# The Debian packages: file and dpkg-shlibdeps (dpkg-dev) let cpack compute
# their dependencies; lintian checks them.
packages+=(
  file dpkg-dev lintian
)
echo "setup-debian: adding the armhf architecture, updating the package lists"
dpkg --add-architecture armhf
apt-get update -qq
echo "setup-debian: installing ${#packages[@]} packages and what they need" \
  "(a few minutes on a fresh system)"
# One line per package unpacked and set up; apt-get's own status decides.
apt-get install -y -q --no-install-recommends "${packages[@]}" |
  { grep --line-buffered -E '^(Unpacking|Setting up) ' | sed -u 's/^/  /' || true; }
echo "setup-debian: done"
