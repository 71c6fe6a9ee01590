# Cross build for 64-bit ARM Linux boards (AArch64, Debian's arm64; e.g.
# Cortex-A53, A55, A72 or A76), with Debian's aarch64-linux-gnu compiler and
# multiarch arm64 packages:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64-toolchain.cmake
# Test programs run on the build machine under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(FENWO_ARM64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${FENWO_ARM64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FENWO_ARM64_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FENWO_ARM64_TRIPLE})

# The ARMv8-A baseline, which every 64-bit board runs: NEON (Advanced SIMD)
# is part of it, so code that has a NEON variant selects it from the
# compiler's __ARM_NEON. AArch64 has fused multiply-add in its base
# instruction set and GCC contracts a * b + c into it by default; the engine
# and its tests are compiled with -ffp-contract=off (added after these flags,
# so it holds) to keep every product and sum separately rounded.
set(FENWO_ARM64_FLAGS "-march=armv8-a")
set(CMAKE_C_FLAGS_INIT "${FENWO_ARM64_FLAGS}")
# -Wno-psabi: GCC notes ABI changes in passing some structures (GCC 9, 10);
# no older code is linked here.
set(CMAKE_CXX_FLAGS_INIT "${FENWO_ARM64_FLAGS} -Wno-psabi")

# No separate sysroot: libraries and CMake packages are found in the arm64
# multiarch directories (/usr/lib/aarch64-linux-gnu) through
# CMAKE_LIBRARY_ARCHITECTURE; headers shared by every architecture
# (FlatBuffers, Eigen, GoogleTest) and build-time programs (flatc) are the
# build machine's own.
# Installed libraries and the engine's CMake package go to the multiarch
# directory too, as GNUInstallDirs would choose natively with the /usr prefix.
set(CMAKE_INSTALL_LIBDIR lib/${FENWO_ARM64_TRIPLE} CACHE PATH "Object code libraries (LIBDIR)")

# Debian's name for the target's architecture, for the package (dpkg would
# name the build machine's).
set(FENWO_DEB_ARCHITECTURE arm64)

# The programs run under qemu-user with the cross compiler's C library: -L
# makes qemu load its dynamic loader (/usr/aarch64-linux-gnu/lib), and
# LD_LIBRARY_PATH makes that loader take libc from the same directory. Without
# it the loader follows the build machine's /etc/ld.so.cache to the multiarch
# libc6:arm64 (/lib/aarch64-linux-gnu), a different build of glibc that must
# not be mixed with this loader: a child of fork() then hangs or crashes.
find_program(FENWO_QEMU_AARCH64 qemu-aarch64)
if(FENWO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FENWO_QEMU_AARCH64} -L /usr/${FENWO_ARM64_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${FENWO_ARM64_TRIPLE}/lib)
endif()
