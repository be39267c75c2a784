# SPDX-License-Identifier: MIT
# A Linux ELF target through clang --target with Debian's cross sysroot and binutils, run
# on the build machine under qemu-user. Included by the toolchain files that set
# CMAKE_SYSTEM_PROCESSOR and IDEA_CROSS_TRIPLE first. Debian's gcc cross compilers would
# do as well, but they remove gcc-multilib, which the i386 build needs.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${IDEA_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${IDEA_CROSS_TRIPLE})
# The cross binutils read and link the target's objects; the host ones may not know them.
# (clang itself finds ${IDEA_CROSS_TRIPLE}-ld beside them.)
foreach(tool AR RANLIB NM OBJDUMP READELF STRIP)
  string(TOLOWER ${tool} name)
  set(CMAKE_${tool} /usr/bin/${IDEA_CROSS_TRIPLE}-${name} CACHE FILEPATH "" FORCE)
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${IDEA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under the user-mode emulator, the target's libraries from the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${IDEA_CROSS_TRIPLE})
