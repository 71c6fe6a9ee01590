# SPDX-License-Identifier: Apache-2.0
# What the Debian cross builds share, included by each toolchain file after
# it sets FENWO_CROSS_TRIPLE (the GNU triple), FENWO_CROSS_FLAGS (the target's
# instruction set), FENWO_DEB_ARCHITECTURE and FENWO_CROSS_QEMU (the qemu-user
# program that runs the tests).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FENWO_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FENWO_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FENWO_CROSS_TRIPLE})

# The engine and its tests add -ffp-contract=off after these flags, so fused
# multiply-add never changes a rounding. -Wno-psabi: GCC notes ABI changes in
# passing some structures between its versions; no older code is linked here.
set(CMAKE_C_FLAGS_INIT "${FENWO_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${FENWO_CROSS_FLAGS} -Wno-psabi")

# No separate sysroot: libraries and CMake packages are found in the target's
# multiarch directories (/usr/lib/<triple>) through CMAKE_LIBRARY_ARCHITECTURE;
# headers shared by every architecture (FlatBuffers, Eigen, GoogleTest) and
# build-time programs (flatc) are the build machine's own. Installed libraries
# and the engine's CMake package go to the multiarch directory too, as
# GNUInstallDirs would choose natively with the /usr prefix.
set(CMAKE_INSTALL_LIBDIR lib/${FENWO_CROSS_TRIPLE} CACHE PATH "Object code libraries (LIBDIR)")

# The programs run under qemu-user with the cross compiler's C library: -L
# makes qemu load its dynamic loader (/usr/<triple>/lib), and LD_LIBRARY_PATH
# makes that loader take libc from the same directory. Without it the loader
# follows the build machine's /etc/ld.so.cache to the multiarch libc6 of the
# target (/lib/<triple>), a different build of glibc that must not be mixed
# with this loader: a child of fork() then crashes or hangs.
find_program(FENWO_CROSS_QEMU_PROGRAM ${FENWO_CROSS_QEMU})
if(FENWO_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FENWO_CROSS_QEMU_PROGRAM} -L /usr/${FENWO_CROSS_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${FENWO_CROSS_TRIPLE}/lib)
endif()
