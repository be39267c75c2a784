# SPDX-License-Identifier: MIT
# Release archives with CPack (`cpack` in a build folder, or `cmake --build B --target package`):
# the Windows build gives a .zip, the x86-64 build a .tar.gz and a .deb, the i386 build a
# .tar.gz. Each holds every component (module, tool, examples), stripped.

set(CPACK_PACKAGE_NAME idea-wxd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "idea-wxd developers")
set(CPACK_PACKAGE_CONTACT "idea-wxd developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "IDEA/CBC cipher driver module IDEA.wxd, its header and the host tool wxdhost")
set(CPACK_PACKAGE_DESCRIPTION
  "IDEA.wxd is a self-contained module that host encryption programs load to encrypt and\
 decrypt buffers with IDEA in CBC mode. The package holds the module, the header for host\
 authors, the CMake and pkg-config package files, an example host and the tool wxdhost.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ${IDEA_INSTALL_STRIP})
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(IDEA_PACKAGE_SYSTEM win32)
  else()
    set(IDEA_PACKAGE_SYSTEM win64)
  endif()
  set(CPACK_GENERATOR ZIP)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" IDEA_PACKAGE_SYSTEM)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(IDEA_PACKAGE_SYSTEM linux-i386)
  endif()
  set(CPACK_GENERATOR TGZ)
  # The .deb only for the build machine's own architecture: an -m32 build links the multilib
  # runtime (lib32*), which no i386 Debian system has.
  if(NOT CMAKE_CROSSCOMPILING)
    list(APPEND CPACK_GENERATOR DEB)
  endif()
endif()
set(CPACK_SYSTEM_NAME ${IDEA_PACKAGE_SYSTEM})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${IDEA_PACKAGE_SYSTEM})

# The .deb installs under /usr; its dependencies are what dpkg-shlibdeps finds in wxdhost (the
# module itself imports nothing).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build/")

# Kept for the tests: include(CPack) leaves these two variables at the source package's values.
set(IDEA_PACKAGE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(IDEA_PACKAGE_GENERATORS ${CPACK_GENERATOR})
include(CPack)
cpack_add_component(module DISPLAY_NAME "Module and header"
  DESCRIPTION "IDEA.wxd, idea_driver.h, the CMake and pkg-config package files, README, LICENSE")
cpack_add_component(tool DISPLAY_NAME "wxdhost" DESCRIPTION "The host tool" DEPENDS module)
cpack_add_component(examples DISPLAY_NAME "Examples" DESCRIPTION "An example host in C")
