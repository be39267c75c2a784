# SPDX-License-Identifier: MIT
# Windows through mingw-w64, included by the toolchain files that set
# CMAKE_SYSTEM_PROCESSOR, IDEA_MINGW_PREFIX and IDEA_WINE_ARCH first. Test programs run
# on the build machine under Wine, through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${IDEA_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${IDEA_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${IDEA_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${IDEA_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${IDEA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs carry their whole runtime, so Wine needs no mingw DLL on its path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Every test program goes through Wine, with a prefix inside the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine-run.sh
    ${IDEA_WINE_ARCH} ${CMAKE_BINARY_DIR}/wineprefix)
