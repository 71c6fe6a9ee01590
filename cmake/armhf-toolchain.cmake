# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM Linux boards with the hard-float ABI (ARMv7-A,
# NEON, VFPv4), with Debian's arm-linux-gnueabihf compiler and multiarch
# armhf packages:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# Test programs run on the build machine under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(FENWO_CROSS_TRIPLE arm-linux-gnueabihf)
# The target's instruction set is fixed here, at build time: code that has a
# NEON variant selects it from the compiler's __ARM_NEON. VFPv4 brings fused
# multiply-add, which GCC would use for a * b + c by default.
set(FENWO_CROSS_FLAGS "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard")
# Debian's name for the target's architecture, for the package (dpkg would
# name the build machine's).
set(FENWO_DEB_ARCHITECTURE armhf)
set(FENWO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
