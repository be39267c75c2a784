# SPDX-License-Identifier: MIT
# i386 ELF through the host compiler's -m32 (gcc-multilib, g++-multilib).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Test programs run natively where the machine executes i386 programs. Where it cannot (see
# cmake/runs-i386.sh) they run under qemu-user, as the other Linux cross targets do, on the
# host's own i386 libraries; -cpu max gives the emulated processor SSE2 and AVX2, so that the
# cipher's wide paths are tested there too.
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../runs-i386.sh
  RESULT_VARIABLE idea_runs_i386)
if(idea_runs_i386 EQUAL 1)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-i386 -cpu max)
endif()
