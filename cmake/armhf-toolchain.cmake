# Cross build for 32-bit ARM Linux boards with the hard-float ABI (ARMv7-A,
# NEON, VFPv4), with Debian's arm-linux-gnueabihf compiler and multiarch
# armhf packages:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# Test programs run on the build machine under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(FENWO_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${FENWO_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FENWO_ARMHF_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FENWO_ARMHF_TRIPLE})

# The target's instruction set is fixed here, at build time: code that has a
# NEON variant selects it from the compiler's __ARM_NEON. VFPv4 brings fused
# multiply-add, which GCC would use for a * b + c by default; the engine and
# its tests are compiled with -ffp-contract=off (added after these flags, so
# it holds) to keep every product and sum separately rounded.
set(FENWO_ARMHF_FLAGS "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${FENWO_ARMHF_FLAGS}")
# -Wno-psabi: GCC notes that passing some arguments changed in GCC 7.1; no
# older code is linked here.
set(CMAKE_CXX_FLAGS_INIT "${FENWO_ARMHF_FLAGS} -Wno-psabi")

# No separate sysroot: libraries and CMake packages are found in the armhf
# multiarch directories (/usr/lib/arm-linux-gnueabihf) through
# CMAKE_LIBRARY_ARCHITECTURE; headers shared by every architecture
# (FlatBuffers, Eigen, GoogleTest) and build-time programs (flatc) are the
# build machine's own.
# Installed libraries and the engine's CMake package go to the multiarch
# directory too, as GNUInstallDirs would choose natively with the /usr prefix.
set(CMAKE_INSTALL_LIBDIR lib/${FENWO_ARMHF_TRIPLE} CACHE PATH "Object code libraries (LIBDIR)")

# Debian's name for the target's architecture, for the package (dpkg would
# name the build machine's).
set(FENWO_DEB_ARCHITECTURE armhf)

# The dynamic loader comes from the cross toolchain's C library
# (/usr/arm-linux-gnueabihf/lib). With multiarch armhf packages installed
# (libsndfile, libsoxr), the loader's default paths would find the multiarch
# C library of another Debian revision first, and the two do not mix (thread
# creation crashes): the toolchain's own library directory goes first.
# Multiarch-only libraries are still found in /usr/lib/arm-linux-gnueabihf.
find_program(FENWO_QEMU_ARM qemu-arm)
if(FENWO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FENWO_QEMU_ARM} -L /usr/${FENWO_ARMHF_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${FENWO_ARMHF_TRIPLE}/lib)
endif()
