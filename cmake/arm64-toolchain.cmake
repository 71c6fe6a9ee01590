# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM Linux boards (AArch64, Debian's arm64; e.g.
# Cortex-A53, A55, A72 or A76), with Debian's aarch64-linux-gnu compiler and
# multiarch arm64 packages:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake
# Test programs run on the build machine under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FENWO_CROSS_TRIPLE aarch64-linux-gnu)
# The ARMv8-A baseline, which every 64-bit board runs: NEON (Advanced SIMD)
# is part of it, so code that has a NEON variant selects it from the
# compiler's __ARM_NEON. AArch64 has fused multiply-add in its base
# instruction set and GCC contracts a * b + c into it by default.
set(FENWO_CROSS_FLAGS "-march=armv8-a")
# Debian's name for the target's architecture, for the package.
set(FENWO_DEB_ARCHITECTURE arm64)
set(FENWO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
