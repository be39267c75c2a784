# SPDX-License-Identifier: MIT
# 64-bit Windows (PE32+, x86-64) through mingw-w64 (Debian g++-mingw-w64-x86-64), tests
# under Wine's 64-bit loader (Debian wine64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(IDEA_MINGW_PREFIX x86_64-w64-mingw32)
set(IDEA_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
