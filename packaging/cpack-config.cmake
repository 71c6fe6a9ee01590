# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it writes each package. For a cross build, tell
# dpkg-shlibdeps the package's architecture, so that it reads the programs
# with that architecture's objdump and looks in its multiarch directories
# (/usr/lib/<triplet>, filled by the :<arch> packages installed beside the
# cross compiler) for the libraries they need.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
