# 32-bit Windows (PE32, i386) through mingw-w64 (Debian g++-mingw-w64-i686). Test
# programs run on the build machine under Wine, through cmake/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(IDEA_MINGW_PREFIX i686-w64-mingw32)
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
    ${CMAKE_BINARY_DIR}/wineprefix)
