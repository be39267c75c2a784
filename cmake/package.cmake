# SPDX-License-Identifier: MIT
# Release archives with CPack (`cpack` in a build folder, or `cmake --build B --target package`):
# the Windows builds give a .zip, the x86-64 build a .tar.gz and three .deb packages, the i386
# build a .tar.gz. The archives hold every component (module, dev, tool, examples), stripped;
# the .deb packages are stripped too, their debug information in -dbgsym packages beside them.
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
    # What only Debian's packages carry (each package's copyright file and changelog, lintian's
    # overrides, the example in the -dev package's own folder, the man page's paths under /usr,
    # the Multi-Arch field) is added by cmake/debian/ while CPack makes them, never by an install
    # or to the archives. These variables reach those scripts through CPackConfig.cmake.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
      ${PROJECT_BINARY_DIR}/package/changelog @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/idea-wxd.lintian-overrides
      ${PROJECT_BINARY_DIR}/package/idea-wxd.lintian-overrides @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/generator.cmake)
    set(CPACK_IDEA_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
    set(CPACK_IDEA_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)
    set(CPACK_IDEA_DOCDIR ${CMAKE_INSTALL_DOCDIR})
    set(CPACK_IDEA_MODULEDIR ${IDEA_INSTALL_MODULEDIR})
    set(CPACK_IDEA_MAN_PAGE ${PROJECT_SOURCE_DIR}/docs/wxdhost.1.in)
    set(CPACK_IDEA_VERSION ${PROJECT_VERSION})
    set(CPACK_IDEA_OBJCOPY ${CMAKE_OBJCOPY})
    set(components module dev)
    if(TARGET wxdhost)
      list(APPEND components tool)
    endif()
    # Component, package name and Multi-Arch field: the module and the -dev files lie in the
    # multiarch library folder and are the same bytes elsewhere, so that the packages of two
    # architectures install side by side; the tool serves any architecture's user.
    set(CPACK_IDEA_DEBIAN_PACKAGES "")
    foreach(component IN LISTS components)
      list(APPEND CPACK_IDEA_DEBIAN_PACKAGES ${component} ${IDEA_DEBIAN_PACKAGE_${component}})
    endforeach()
    set(CPACK_IDEA_MULTIARCH_module same)
    set(CPACK_IDEA_MULTIARCH_dev same)
    set(CPACK_IDEA_MULTIARCH_tool foreign)

    # One .deb per group of components; the example host goes with the development files.
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SOURCE ${IDEA_DEBIAN_SOURCE})
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${IDEA_PACKAGE_MAINTAINER})
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    # Dependencies from dpkg-shlibdeps: those of wxdhost; the module imports nothing.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The debug information split off into -dbgsym packages (.ddeb), as Debian's own builds do;
    # the .deb packages get the rest stripped (cmake/debian/generator.cmake).
    set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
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
