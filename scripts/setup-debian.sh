#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  cmake make g++ pkg-config
  libflatbuffers-dev flatbuffers-compiler
  libeigen3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
