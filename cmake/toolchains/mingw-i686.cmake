# SPDX-License-Identifier: MIT
# 32-bit Windows (PE32, i386) through mingw-w64 (Debian g++-mingw-w64-i686), tests under
# Wine's 32-bit loader.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(IDEA_MINGW_PREFIX i686-w64-mingw32)
set(IDEA_WINE_ARCH win32)
# The status of wine-run.sh on a machine that cannot execute i386 programs, Wine's 32-bit
# loader among them: the tests it runs are then skipped, not failed.
set(IDEA_EMULATOR_SKIP_CODE 77)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
