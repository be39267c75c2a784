# SPDX-License-Identifier: MIT
# Run by cpack after it has made the Debian packages: CPack writes no Multi-Arch field, so each
# .deb is unpacked, given its field after Architecture, and packed again.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND ${dpkg_deb} -f ${deb} Package OUTPUT_VARIABLE name
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(multiarch "")
  set(packages ${CPACK_IDEA_DEBIAN_PACKAGES})
  while(packages)
    list(POP_FRONT packages component package)
    if(package STREQUAL name)
      set(multiarch ${CPACK_IDEA_MULTIARCH_${component}})
    endif()
  endwhile()
  if(NOT multiarch)
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/multiarch-${name})
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${dpkg_deb} -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "(Architecture: [^\n]*\n)" "\\1Multi-Arch: ${multiarch}\n" control
    "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND ${dpkg_deb} --root-owner-group -b ${tree} ${deb} OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
