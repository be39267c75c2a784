# SPDX-License-Identifier: MIT
# IBM Z Linux (ELF, big-endian), clang and Debian's s390x cross sysroot; tests under
# qemu-s390x. The build that proves every byte order is independent of the machine's.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(IDEA_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-clang-cross.cmake)
