# SPDX-License-Identifier: MIT
# Release archives with CPack (`cpack` in a build folder, or `cmake --build B --target package`):
# the Windows builds give a .zip, the x86-64 build a .tar.gz and three .deb packages, the i386
# build a .tar.gz. The archives hold every component (module, dev, tool, examples), stripped.
# Included by the top-level CMakeLists.txt before anything is installed, for the names the tests
# read; idea_package_finish(), called after the last install rule, hands everything to CPack.

set(CPACK_PACKAGE_NAME idea-wxd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The idea-wxd developers")
# A packager puts their own name and address here; Debian's tools want both.
set(IDEA_PACKAGE_MAINTAINER "idea-wxd maintainers <maintainers@idea-wxd.example>" CACHE STRING
  "Maintainer of the .deb packages, \"Name <address>\"")
set(CPACK_PACKAGE_CONTACT ${IDEA_PACKAGE_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
# CMake's convention: an install strips only with --strip; the archives are for people.
set(CPACK_STRIP_FILES ON)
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

# Kept for the tests: include(CPack) leaves these two variables at the source package's values.
set(IDEA_PACKAGE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
set(IDEA_PACKAGE_GENERATORS ${CPACK_GENERATOR})

# The Debian packages, split as Debian splits a library: the module (idea-wxd), the files to
# build a host against it (idea-wxd-dev, with the example host) and the tool (wxdhost). Each has
# a documentation folder of its own with the machine-readable copyright file and the changelog.
set(IDEA_DEBIAN_SOURCE idea-wxd)
set(IDEA_DEBIAN_PACKAGE_module idea-wxd)
set(IDEA_DEBIAN_PACKAGE_dev idea-wxd-dev)
set(IDEA_DEBIAN_PACKAGE_tool wxdhost)
# The changelog's date is the release's, so that a rebuild gives the same package.
set(IDEA_DEBIAN_DATE "Sat, 19 Dec 2026 12:00:00 +0000")

# Wrapped for Debian's 80 columns, the first line the package's summary. (CPack would put
# CPACK_PACKAGE_DESCRIPTION_SUMMARY before each, so that is left at CPack's default.)
set(IDEA_DEBIAN_DESCRIPTION_module
  "IDEA/CBC cipher driver module for host encryption programs
IDEA.wxd is a self-contained module that host encryption programs load to
encrypt and decrypt buffers with the IDEA block cipher in CBC mode, through
seven C exports over fixed-layout records. It imports nothing, allocates
nothing and keeps no global state.")
set(IDEA_DEBIAN_DESCRIPTION_dev
  "IDEA/CBC cipher driver module - files to build hosts against it
The header idea_driver.h, the CMake package IdeaWxd and the pkg-config file
idea-wxd.pc for the authors of hosts that load the module IDEA.wxd, and a
complete example host in C.")
set(IDEA_DEBIAN_DESCRIPTION_tool
  "encrypt and decrypt files with the IDEA.wxd cipher driver module
wxdhost loads the module IDEA.wxd, checks it, and encrypts and decrypts files
with it in authenticated chunks under a key file or a passphrase. It also
shows the driver's information, runs its self-test and a conformance suite,
and measures its speed.")

macro(idea_package_finish)
  if(NOT WIN32)
    # Every package's own copyright file and compressed changelog (Debian's places, which the
    # archives and plain installs carry too).
    find_program(IDEA_GZIP gzip)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
      ${PROJECT_BINARY_DIR}/package/changelog @ONLY)
    set(changelog ${PROJECT_BINARY_DIR}/package/changelog.gz)
    if(IDEA_GZIP)
      execute_process(COMMAND ${IDEA_GZIP} -9nc ${PROJECT_BINARY_DIR}/package/changelog
        OUTPUT_FILE ${changelog} COMMAND_ERROR_IS_FATAL ANY)
    else()
      file(COPY_FILE ${PROJECT_BINARY_DIR}/package/changelog ${changelog})
    endif()
    set(components module dev)
    if(TARGET wxdhost)
      list(APPEND components tool)
    endif()
    foreach(component IN LISTS components)
      install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${changelog}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${IDEA_DEBIAN_PACKAGE_${component}}
        COMPONENT ${component})
    endforeach()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/idea-wxd.lintian-overrides
      ${PROJECT_BINARY_DIR}/package/idea-wxd.lintian-overrides @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/package/idea-wxd.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME idea-wxd COMPONENT module)

    # One .deb per group of components; the example host goes with the development files.
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SOURCE ${IDEA_DEBIAN_SOURCE})
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${IDEA_PACKAGE_MAINTAINER})
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    # Dependencies from dpkg-shlibdeps: those of wxdhost; the module imports nothing.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    foreach(component IN LISTS components)
      string(TOUPPER ${component} upper)
      set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${IDEA_DEBIAN_PACKAGE_${component}})
      set(CPACK_DEBIAN_${upper}_DESCRIPTION "${IDEA_DEBIAN_DESCRIPTION_${component}}"
       )
    endforeach()
    set(CPACK_DEBIAN_MODULE_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  endif()
  set(CPACK_SOURCE_GENERATOR TGZ)
  set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build/")
  include(CPack)
  cpack_add_component(module DISPLAY_NAME "Module"
    DESCRIPTION "IDEA.wxd, README, CHANGELOG, docs and LICENSE")
  cpack_add_component_group(dev DISPLAY_NAME "Development files")
  cpack_add_component(dev DISPLAY_NAME "Header and package files" GROUP dev
    DESCRIPTION "idea_driver.h, the CMake and pkg-config package files" DEPENDS module)
  cpack_add_component(examples DISPLAY_NAME "Examples" GROUP dev
    DESCRIPTION "An example host in C")
  if(TARGET wxdhost)
    cpack_add_component(tool DISPLAY_NAME "wxdhost"
      DESCRIPTION "The host tool, its man page and bash completion" DEPENDS module)
  endif()
endmacro()
