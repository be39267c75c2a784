# SPDX-License-Identifier: MIT
# Where `cmake --install` puts things, and the package files a host's build reads: the CMake
# package IdeaWxd and the pkg-config file idea-wxd.pc. Included by the top-level CMakeLists.txt
# before any install rule. Every folder is relative to the prefix, so an installed tree still
# works when it is moved or unpacked somewhere else.

# The library folder carries the multiarch name on every prefix, not only under /usr, so that
# the x86-64 and the i386 module can share one prefix (GNUInstallDirs alone gives both "lib").
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}"
    CACHE PATH "Object code libraries (LIBDIR)")
endif()
if(NOT DEFINED CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR "share/doc/idea-wxd" CACHE PATH "Documentation root (DOCDIR)")
endif()
include(GNUInstallDirs)

# The module is loaded, never linked, so it gets a folder of its own below the libraries; on
# Windows it lies beside wxdhost.exe, where the loader and the tool look first.
if(WIN32)
  set(IDEA_INSTALL_MODULEDIR_DEFAULT ${CMAKE_INSTALL_BINDIR})
else()
  set(IDEA_INSTALL_MODULEDIR_DEFAULT ${CMAKE_INSTALL_LIBDIR}/idea-wxd)
endif()
set(IDEA_INSTALL_MODULEDIR ${IDEA_INSTALL_MODULEDIR_DEFAULT}
  CACHE PATH "Folder of the installed IDEA.wxd, relative to the prefix")
set(IDEA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/IdeaWxd)
set(IDEA_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(dir IN ITEMS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR
                     IDEA_INSTALL_MODULEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the prefix (is ${${dir}}): the installed tool "
                        "and the package files find the module relative to themselves")
  endif()
endforeach()

# idea_install_binary(TARGET DESTINATION COMPONENT): installs a program or the module. Symbols
# stay unless the install strips them (`cmake --install --strip`, CMake's convention, and CPack's
# archives): a distribution strips them itself into its debug packages.
function(idea_install_binary target destination component)
  install(TARGETS ${target}
    LIBRARY DESTINATION ${destination} COMPONENT ${component}
    RUNTIME DESTINATION ${destination} COMPONENT ${component})
endfunction()

# The documentation goes with the module, which every other component needs; LICENSE travels
# with it. Each Debian package has a folder of its own with its copyright file and changelog
# (cmake/package.cmake), the module's being the documentation's folder.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT module)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  COMPONENT module FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/include/idea_driver.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# find_package(IdeaWxd CONFIG): IdeaWxd::headers and IdeaWxd::module.
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/IdeaWxdConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/IdeaWxdConfig.cmake
  INSTALL_DESTINATION ${IDEA_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR IDEA_INSTALL_MODULEDIR)
# Hosts of another pointer width cannot load the module: the version file's own check of
# CMAKE_SIZEOF_VOID_P refuses the package to them.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/IdeaWxdConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/IdeaWxdConfig.cmake
              ${PROJECT_BINARY_DIR}/package/IdeaWxdConfigVersion.cmake
  DESTINATION ${IDEA_INSTALL_CMAKEDIR} COMPONENT dev)

# idea-wxd.pc: its prefix is found from the file's own folder (${pcfiledir}), so the `module`
# variable is the full path of the module wherever the tree was unpacked.
file(RELATIVE_PATH IDEA_PC_PREFIX_FROM_PCDIR /prefix/${IDEA_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" IDEA_PC_PREFIX_FROM_PCDIR "${IDEA_PC_PREFIX_FROM_PCDIR}")
set(IDEA_PC_LIBS "")
if(CMAKE_DL_LIBS)
  set(IDEA_PC_LIBS "-l${CMAKE_DL_LIBS}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/idea-wxd.pc.in ${PROJECT_BINARY_DIR}/package/idea-wxd.pc
  @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/idea-wxd.pc
  DESTINATION ${IDEA_INSTALL_PKGCONFIGDIR} COMPONENT dev)
