# SPDX-License-Identifier: MIT
# 64-bit ARM Linux (ELF), clang and Debian's arm64 cross sysroot; tests under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(IDEA_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-clang-cross.cmake)
